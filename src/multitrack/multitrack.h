// The multitrack session: tracks of clips that point into shared sounds.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "core/engine.h"
#include "core/wave_peaks.h"
#include "speech/beats.h"

namespace multitrack {

// A sound clips point into, with its overview built once.
struct Source {
  audio::Buffer buf;
  wave::Peaks peaks;
  explicit Source(audio::Buffer b);
};
using SourceRef = std::shared_ptr<const Source>;

struct Keyframe {
  size_t pos = 0;       // source frame
  float factor = 1.0f;  // gain factor at that frame
};

struct Clip {
  uint64_t id = 0;
  std::string name;
  SourceRef source;
  size_t start = 0;   // timeline frame
  size_t offset = 0;  // first source frame
  size_t len = 0;     // frames
  size_t fade_in = 0, fade_out = 0;
  float gain_db = 0.0f;
  std::vector<Keyframe> keyframes;  // by source frame
  std::vector<beats::Beat> beats;   // source frames
  std::optional<float> tempo;
  size_t end() const { return start + len; }
};

struct Track {
  std::string name;
  std::vector<Clip> clips;
  float volume_db = 0.0f;
  float pan = 0.0f;  // -1 left … 1 right
  bool mute = false, solo = false;
  uint8_t colour = 0;  // palette index
};

// A selected stretch of one track's timeline.
struct Range {
  size_t track = 0;
  size_t start = 0, end = 0;
};

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(float x, float y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

struct Snapshot {
  std::string label;
  std::vector<Track> tracks;
};

// Settings of automatic ducking.
struct DuckParams {
  size_t track = 0;  // the track listened to
  float level_db = -15.0f;
  float attack_ms = 150.0f;
  float release_ms = 400.0f;
  float threshold_db = -40.0f;
  bool auto_depth = false;
  bool eased = true;
};

struct Project {
  std::vector<Track> tracks;
  size_t selected_track = 0;
  std::optional<uint64_t> current_clip;
  size_t playhead = 0;
  std::optional<Range> range;
  std::optional<size_t> mark_in, mark_out;
  double scroll = 0.0;  // first visible frame
  double frames_per_px = 400.0;
  uint32_t rate = 44100;
  uint16_t channels = 2;
  uint16_t bits = 32;
  float master_db = 0.0f;
  std::optional<std::string> path;
  uint64_t revision = 0;
  uint64_t saved_revision = 0;
  uint64_t next_clip_id = 1;
  bool fitted = false;
  bool mix_changed = true;
  bool keyframe_mode = false;
  size_t rec_start = 0;
  std::vector<Snapshot> undo_stack, redo_stack;
  // Written back by the timeline view each frame.
  std::optional<Rect> lanes;
  float lanes_top = 0, lanes_left = 0;
  float row_height = 64;
  float vscroll = 0;

  // An empty session at a rate, channel count and clip-file resolution.
  static Project empty(uint32_t rate, uint16_t channels, uint16_t bits);

  // Appends an empty track; returns its index. Leaves the selection and revision.
  size_t add_track(std::string name);
  // Appends a clip made from frames [first, end) of `buf` (converted to the session
  // rate and at most two channels) at timeline frame `at`; selects its track and
  // makes it current. Returns the clip id.
  uint64_t add_clip_part(size_t track, std::string name, const audio::Buffer& buf, size_t at,
                         size_t first, size_t end);
  uint64_t add_clip(size_t track, std::string name, const audio::Buffer& buf, size_t at);
  std::optional<std::pair<size_t, size_t>> find(uint64_t id) const;
  // The largest clip end; 0 without clips.
  size_t length() const;
  // The mixdown from frame 0 to length() as stereo frames at the session rate.
  engine::Frames mix() const;
  void set_clip_beats(uint64_t id, bool has_tempo, const std::vector<beats::Beat>& beats,
                      uint32_t beats_rate, float tempo);
  // Something a save would keep is not on disk yet.
  bool unsaved() const;
  void snapshot_as(std::string label);
  void undo();
  void redo();
  void delete_selected();
  void zoom(double factor, float anchor);
};

}  // namespace multitrack
