// The multitrack session: tracks of clips that play stretches of shared sounds,
// with its own undo history, the edits, the mixdown and auto-ducking.
//
// Files of this module: multitrack.cpp (records, history and marks),
// multitrack_edit.cpp (clip and range edits), multitrack_mix.cpp (mixdown and
// meters), multitrack_duck.cpp (auto-ducking). No GUI library is used here; how
// the timeline shows the session (scroll, zoom, drags) is its own timeline::View.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rect.h"
#include "core/audio.h"
#include "core/engine.h"
#include "platform/result.h"
#include "core/wave_peaks.h"
#include "core/beat.h"

namespace multitrack {

// Refusal of a mix whose output does not fit in memory.
inline constexpr const char* MIX_NO_MEMORY = "Not enough memory to mix the session";

// A sound clips play, at the session rate and at most two channels; never
// changed once made, so clips and undo snapshots share it.
struct Source {
  audio::Buffer buf;
  wave::Peaks peaks;
  explicit Source(audio::Buffer b);
  uint64_t len() const { return buf.len(); }
};
using SourceRef = std::shared_ptr<const Source>;


struct Keyframe {
  uint64_t pos = 0;     // source frame
  float factor = 1.0f;  // linear gain at that frame
};

// The file of a clip whose sound was missing when the session was opened (an
// unmounted drive): the clip stays, silent and drawn as missing, and a save writes
// this reference back as it was read.
struct OfflineFile {
  std::string absolute, relative;
  size_t channels = 1;
};

struct Clip {
  uint64_t id = 0;
  std::string name;
  SourceRef source;
  std::shared_ptr<const OfflineFile> offline;  // set when there is no source
  uint64_t start = 0;   // timeline frame of the first frame played
  uint64_t offset = 0;  // first source frame played
  uint64_t len = 0;     // frames played; offset + len <= source length
  uint64_t fade_in = 0, fade_out = 0;
  float gain_db = 0.0f;
  std::vector<Keyframe> keyframes;  // ascending source frames
  std::vector<beats::Beat> beats;   // source frames
  std::optional<float> tempo;
  bool mute = false;  // kept from a session file: the clip plays nothing
  uint64_t end() const { return start + len; }
};

// The volume envelope of a clip at a source frame: the first keyframe's value
// up to it, straight lines between keyframes, the last one's value after.
float envelope(const Clip& c, uint64_t p);

using Color = std::array<uint8_t, 4>;  // red, green, blue, alpha
inline constexpr std::array<Color, 8> PALETTE{{{62, 170, 118, 255},
                                               {240, 140, 70, 255},
                                               {86, 160, 240, 255},
                                               {200, 110, 210, 255},
                                               {230, 200, 80, 255},
                                               {80, 200, 200, 255},
                                               {235, 95, 110, 255},
                                               {160, 150, 240, 255}}};

struct Track {
  std::string name;
  std::vector<Clip> clips;  // in the order added; may overlap
  float volume_db = 0.0f;
  float pan = 0.0f;  // -1 left … 1 right
  Color color = PALETTE[0];
  bool mute = false, solo = false;
};

// A named point (or stretch) of the session's timeline, as session files carry it.
struct Marker {
  uint64_t pos = 0, len = 0;  // timeline frames
  std::string name;
  bool operator==(const Marker&) const = default;
};

// A selected stretch of one track's timeline, end exclusive.
struct Range {
  size_t track = 0;
  uint64_t start = 0, end = 0;
  bool operator==(const Range&) const = default;
};

// What one frame of the timeline asks of the shell.
struct Action {
  enum class Kind : uint8_t { None = 0, Seek = 1, Clip = 2, Range = 3 };
  Kind kind = Kind::None;
  uint8_t cmd = 0;     // Clip: a ClipCmd code; Range: a RangeCmd code
  uint64_t frame = 0;  // Seek: the playhead's new frame
};

struct Snapshot {
  std::string label;
  std::vector<Track> tracks;
  float master_db = 0.0f;  // the master volume goes back with the tracks
};

// Settings of auto-ducking, kept by the dialog between uses.
struct DuckParams {
  uint64_t listen_track = 0;
  float level_db = -15.0f;  // manual depth; the sign is ignored
  float attack_ms = 150.0f;
  float release_ms = 400.0f;
  float threshold_db = -40.0f;
  bool auto_level = false;
  bool smooth = true;  // eased ramps
};

using Region = std::pair<uint64_t, uint64_t>;  // timeline frames, end exclusive

inline constexpr size_t HISTORY_STEPS = 500;

// A session file's contents as this program wrote or read them: any change to
// the file since, by anything, gives another mark.
struct FileMark {
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const FileMark&) const = default;
};

struct Project {
  std::vector<Track> tracks;  // index 0 at the top
  uint32_t rate = 44100;
  uint16_t channels = 2;  // 1 = mono session
  uint16_t bits = 32;     // stored in the session file's header
  float master_db = 0.0f;
  uint64_t next_clip_id = 1;  // outside the snapshots: ids are never reused
  std::vector<Marker> markers;  // in timeline order; read and written with the session file
  std::vector<Snapshot> undo_stack, redo_stack;  // oldest first; next redo last
  uint64_t revision = 0;
  uint64_t saved_revision = 0;
  // Each session made or read has its own (copies share it): its revisions
  // start again at 0, its identity never does.
  uint64_t identity = new_identity();
  std::optional<std::string> path;
  // Read from a file that holds more than a save writes back (another
  // program's effects, routing, colours…): replacing it loses them.
  bool foreign = false;
  // The file at `path` as this program last wrote it there (or read it, having
  // written it before); none when the file is someone else's. Only such a
  // file, still unchanged, is written over without the user asking.
  std::optional<FileMark> own_file;
  bool mix_changed = true;

  size_t selected_track = 0;
  std::optional<uint64_t> current_clip;
  std::vector<uint64_t> selected_clips;  // further clips of a multi-selection
  std::optional<std::pair<uint64_t, size_t>> selected_key;  // clip id, keyframe index
  std::optional<Range> range;
  std::optional<uint64_t> mark_in, mark_out;
  uint64_t playhead = 0;

  // An empty session at a rate, channel count and header bit depth.
  static Project empty(uint32_t rate, uint16_t channels, uint16_t bits);
  static uint64_t new_identity();
  // What the mixdown reads, without the history: to mix on another thread (the
  // clips' sources are shared, never copied).
  Project mix_copy() const;

  // ---- records and history (multitrack.cpp)
  // Appends an empty track with its palette colour; returns its index. No undo step.
  size_t add_track(std::string name);
  // A new source from `buf` (at the session rate, at most two channels) and a clip
  // at timeline frame `at` playing frames from … to of `buf` (in its own rate; an
  // empty or reversed part runs to the end). Selects the clip. No undo step.
  uint64_t add_clip_part(size_t track, std::string name, const audio::Buffer& buf, uint64_t at,
                         uint64_t from, uint64_t to);
  // The whole of `buf` as a clip.
  uint64_t add_clip(size_t track, std::string name, const audio::Buffer& buf, uint64_t at);
  // `buf` as a source of this session: conformed to its rate and at most two channels.
  SourceRef make_source(audio::Buffer buf) const;
  // add_clip_part with the source made elsewhere (source_for) from a buffer at
  // `buf_rate`.
  uint64_t add_part_over(size_t track, std::string name, SourceRef src, uint32_t buf_rate, uint64_t at,
                         uint64_t from, uint64_t to);
  // A clip at `at` playing the whole of a source other clips may share. Selects
  // the clip. No undo step.
  uint64_t add_clip_over(size_t track, std::string name, SourceRef src, uint64_t at);
  // Records an undo step before an edit of the tracks.
  void snapshot_as(std::string label);
  void undo();
  void redo();
  // A change of what a save stores that takes no undo step.
  void changed_without_undo();
  // Undo labels oldest first; redo labels next redo first.
  std::pair<std::vector<std::string>, std::vector<std::string>> history() const;
  std::optional<std::pair<size_t, size_t>> find(uint64_t id) const;
  Clip* clip(uint64_t id);
  const Clip* clip(uint64_t id) const;
  // The largest clip end; 0 without clips.
  uint64_t length() const;
  void mark_at(bool is_in, uint64_t frame);
  // Something a save would keep is not on disk yet.
  bool unsaved() const;

  // ---- edits, each one undo step (multitrack_edit.cpp)
  bool delete_range();
  bool range_to_new_clip();
  void delete_selected();
  bool split_at_playhead();
  void duplicate_selected();
  bool normalize_selected(float target_db);
  bool fade_to_playhead(bool fade_in);
  void clear_envelope();
  bool delete_selected_key();
  bool trim_left_at_playhead();
  bool trim_right_at_playhead();
  // Markers counted from the first frame of the clip's source at `markers_rate`.
  void set_clip_beats(uint64_t id, std::optional<float> tempo, const std::vector<beats::Beat>& markers,
                      uint32_t markers_rate);

  // ---- mixdown (multitrack_mix.cpp)
  // The session from frame 0 to length(), or MIX_NO_MEMORY.
  Result<engine::Frames> mix() const;
  // Timeline frames [lo, hi) of it (hi clamped to length()), asking `go_on`
  // now and then whether to go on (progress::STOPPED once it says no).
  Result<engine::Frames> mix(uint64_t lo, uint64_t hi, const std::function<bool()>& go_on) const;
  // Whether the whole mixdown would fit in the memory there is now.
  bool mix_fits() const;
  // One track alone (its own mute and solo ignored), as long as the session.
  Result<engine::Frames> mix_track(size_t track) const;
  // The level a track's meter shows at a timeline frame.
  float track_level(size_t track, uint64_t t) const;

  // ---- auto-ducking (multitrack_duck.cpp)
  // Lowers the clip where the listened track is loud, or over `region`; returns
  // the number of regions ducked (0: nothing changed, no undo step).
  size_t duck(uint64_t clip_id, const DuckParams& p, std::optional<Region> region);
  // Writes the keyframes of ducked regions at depth `depth_db`.
  void duck_regions(uint64_t clip_id, const std::vector<Region>& regions, float depth_db, const DuckParams& p);

 private:
  Result<engine::Frames> render(const std::vector<bool>& audible, uint64_t lo, uint64_t hi,
                                const std::function<bool()>& go_on) const;
  uint64_t place(size_t track, std::string name, SourceRef src, uint64_t at, uint64_t offset, uint64_t len);
};

// What Project::make_source makes of `buf` for a session at `rate`, on any
// thread: `buf` is only read.
SourceRef source_for(const audio::Buffer& buf, uint32_t rate);

// Bytes of the distinct sounds the session's clips play.
size_t sound_bytes(const Project& p);

// The session without its history (which stays with `p`), sharing its sounds:
// what a save on another thread writes while the session goes on changing.
std::shared_ptr<const Project> copy_to_save(Project& p);

// The start-up's demonstration session over the two demonstration documents'
// sounds (the melody and the bass loop, at 44100 Hz).
Project demo_session(const audio::Buffer& melody, const audio::Buffer& bass);

}  // namespace multitrack
