// Stand-ins for the MXF, MP4 PCM and timecode readers until they are built:
// every file is declined and no timecode is found.
#include "core/media.h"

namespace media {

std::string Timecode::at(double) const { return {}; }
std::string Timecode::rate_label() const { return {}; }

std::optional<Timecode> mp4_timecode(const std::string&) { return std::nullopt; }
std::optional<Timecode> sony_timecode(const std::string&) { return std::nullopt; }

namespace mxf {
Result<Media> open(const std::string&) { return err("The MXF reader is not available yet"); }
}  // namespace mxf

namespace mp4_pcm {
std::optional<Media> open(const std::string&) { return std::nullopt; }
}  // namespace mp4_pcm

}  // namespace media
