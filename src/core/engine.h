// The playback and recording engine: plays stereo frames through the audio
// output and records mono sound from the input. It starts no thread of its own:
// the device layer's render and input callbacks share one mutex-guarded record
// with the UI thread, locked once per audio buffer.
//
// Files of this module: engine.cpp (the engine and device choice),
// engine_callbacks.cpp (the render and input callbacks, the recording store).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "platform/audio_io.h"

namespace engine {

using Frame = std::array<float, 2>;  // left, right
using Frames = std::vector<Frame>;
using FramesRef = std::shared_ptr<const Frames>;

// Recorded mono samples in fixed-size chunks. The input callback appends into
// chunks handed over in advance by the UI thread, so a long take never copies
// or reallocates inside the callback; only when the spare chunks run out does
// the callback allocate one more chunk (no copying).
struct RecStore {
  static constexpr size_t CHUNK = 16384;  // samples per chunk
  struct Chunk {
    float data[CHUNK];
    std::unique_ptr<Chunk> next;
  };

  size_t len = 0;  // samples recorded
  std::unique_ptr<Chunk> head;
  Chunk* tail = nullptr;
  size_t tail_used = 0;  // samples used in the tail chunk
  size_t chunks = 0;     // chunks holding recorded samples
  std::unique_ptr<Chunk> spare;
  size_t spare_count = 0;
  uint64_t callback_allocs = 0;  // chunks the callback had to allocate itself
  uint64_t dropped = 0;          // samples lost because memory ran out
  // Where read_from last stopped: a recorded chunk and the sample it starts at.
  const Chunk* read_chunk = nullptr;
  size_t read_base = 0;

  RecStore() = default;
  RecStore(RecStore&&) noexcept;
  RecStore& operator=(RecStore&&) noexcept;
  ~RecStore();

  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  // Appends one sample (real-time safe while spare chunks remain).
  void push(float v);
  // Moves the recorded chunks to the spare list; nothing is freed.
  void clear();
  // Adds chunks made elsewhere to the spare list.
  void add_spare(std::unique_ptr<Chunk> list, size_t count);
  // Copies the samples out, in order.
  std::vector<float> to_vector() const;
  // Appends samples [from, min(to, size())) to `out`, starting from where the
  // last read ended when it can, so reading a growing take costs only its new
  // samples.
  void read_from(size_t from, size_t to, std::vector<float>& out);
  // Moves the samples out, freeing each chunk once copied; leaves the store empty.
  std::vector<float> release();
  // Detaches the recorded chunks (the spares stay), leaving the store empty.
  RecStore take();
};

// Builds a linked list of `count` chunks (allocates; call outside the lock).
std::unique_ptr<RecStore::Chunk> make_chunks(size_t count);
// Frees a chunk list without deep recursion.
void free_chunks(std::unique_ptr<RecStore::Chunk> list);

// The stereo frames a buffer plays as: left from channel 0, right from channel
// min(channels, 2) - 1, so mono plays on both sides and channels past the second
// are not heard. Empty without channels. An hour of sound is over a gigabyte of
// frames: large buffers are interleaved on a few threads into huge pages.
Frames frames_of(const audio::Buffer& b);
// The same from `count` planes read where they are (by another thread), asking
// `go_on` (from several threads) between slices; nothing once it says no.
std::optional<Frames> frames_of(const audio::Plane* chans, size_t count, const std::function<bool()>& go_on);
// Frames [lo, hi) of a buffer (clamped to its length), played the same way.
Frames frames_in(const audio::Buffer& b, size_t lo, size_t hi);

struct Shared {
  FramesRef data = std::make_shared<const Frames>();  // what is playing
  // `data` holds frames [base, base + data->size()) of a sound `len` frames
  // long; outside them play waits, silent, until other frames are swapped in.
  size_t base = 0;
  size_t len = 0;
  RecStore rec;                                       // recorded mono samples
  double pos = 0.0;         // play position in frames of data
  double end = 0.0;         // end of the play range (exclusive)
  double loop_start = 0.0;  // where a loop restarts
  double speed = 1.0;       // negative plays backwards
  std::array<float, 2> peak{0.0f, 0.0f};  // last output buffer's largest |L|, |R|
  uint32_t src_rate = 44100;
  float volume = 1.0f;
  uint32_t rec_rate = 44100;
  float rec_level = 0.0f;  // last input buffer's largest |sample|
  bool looping = false;
  bool playing = false;
  bool recording = false;
  // The sound's length: all of `data` when no window of it was said.
  size_t sound_len() const { return std::max(len, base + (data ? data->size() : 0)); }
  // Set by a stream that failed or ended on its own; the UI thread picks it up.
  std::optional<std::string> out_failure;
};

// `Shared` with its mutex. Callers outside the engine that write fields
// directly (seek, live swap) lock `mu` for the few accesses they make.
struct SharedBox {
  std::mutex mu;
  Shared st;
};
using SharedRef = std::shared_ptr<SharedBox>;

// The render callback: fills one interleaved output buffer of `count` samples
// for a device of `channels` channels at `out_rate`. Takes the lock once.
void render(SharedBox& sh, double out_rate, uint16_t channels, float* out, size_t count);
// The same on an already locked state.
void render_locked(Shared& s, double out_rate, uint16_t channels, float* out, size_t count);
// The input callback: folds `count` interleaved samples of `channels` channels
// to mono and appends them while recording. Takes the lock once.
void input(SharedBox& sh, uint16_t channels, const float* in, size_t count);
void input_locked(Shared& s, uint16_t channels, const float* in, size_t count);

struct Engine {
  SharedRef shared = std::make_shared<SharedBox>();
  platform::audio_io::StreamPtr out_stream;
  platform::audio_io::StreamPtr in_stream;
  std::optional<std::string> err;  // last device error; the caller takes it out
  std::optional<std::string> out_name;  // none = system default
  std::optional<std::string> in_name;
  uint32_t out_rate = 44100;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Each play gives back the frames played before, to be freed by the caller.
  FramesRef play(Frames frames, uint32_t rate, size_t start, size_t end, bool looping);
  // The same with frames already shared (kept by the caller to play again).
  FramesRef play(FramesRef frames, uint32_t rate, size_t start, size_t end, bool looping);
  // The same with only frames [base, base + size) of a sound `len` frames long
  // at hand: sound starts at once, and swap() brings the rest.
  FramesRef play(FramesRef frames, size_t base, size_t len, uint32_t rate, size_t start, size_t end, bool looping);
  // All the frames of another sound, played on where it was up to `end`; gives
  // back the old ones, to be freed by the caller.
  FramesRef replace(Frames frames, size_t end);
  FramesRef replace(FramesRef frames, size_t end);
  // Other frames of the sound that plays, swapped in with the position, end, loop
  // and speed kept; gives back the old ones, to be freed by the caller.
  FramesRef swap(FramesRef frames, size_t base, size_t len);
  // The window of frames at hand (base, count) and the position, read at once.
  struct Window {
    size_t base = 0, count = 0;
    double pos = 0.0, speed = 1.0;
  };
  Window window() const;
  void stop();
  // Also notices an output stream that failed on its own: it then reports
  // "Audio output unavailable: {}" through `err` and closes the dead stream.
  bool is_playing();
  double pos() const;
  std::array<float, 2> peak() const;
  double speed() const;
  void set_speed(double s);
  void set_volume(float v);
  void set_looping(bool on);
  void set_loop_range(size_t a, size_t b);
  void set_output(std::optional<std::string> name);
  // Opens the output on a thread of its own (at start-up), so that the first play
  // starts sound at once instead of waiting for the device; the stream then stays
  // open, playing silence while nothing plays.
  void warm_up();
  // The output is open (a finished warm-up's stream taken); never waits.
  bool output_ready();
  bool start_recording();
  std::optional<audio::Buffer> stop_recording();
  // Recorded seconds and the last input level; also tops up the recording's
  // spare storage (outside the lock) so the input callback need not allocate.
  std::pair<double, float> rec_status();
  // Appends the samples recorded since sample `from` of the running take to
  // `out`; the take's rate, or nothing when no take runs. `out` grows outside
  // the lock, which is held only for the copy of those new samples.
  std::optional<uint32_t> rec_read(size_t from, std::vector<float>& out);

 private:
  struct Opened {
    platform::audio_io::StreamPtr stream;
    std::optional<std::string> err;
    uint32_t rate = 0;
  };
  static Opened open_output(const SharedRef& sh, const std::optional<std::string>& name);
  // Waits for a warm-up still opening the output and takes its stream.
  void settle();
  std::future<Opened> warming_;
  bool ensure_output();
  void close_dead_output();
  void top_up_rec();
  bool err_from_failure_ = false;
};

// The window [lo, hi) of an `n`-frame sound round frame `at`: mostly ahead of it
// in the direction of play.
std::pair<size_t, size_t> window_round(size_t at, size_t n, size_t span, bool forward);
// The window to swap in for the position of `w` in an `n`-frame sound, when the
// one at hand no longer covers what plays next.
std::optional<std::pair<size_t, size_t>> window_needed(const Engine::Window& w, size_t n, size_t span);

// Display names of the devices that support output (or input), each name once.
std::vector<std::string> device_names(bool output);
// The first device of that name and direction, else the default device.
std::optional<platform::audio_io::Device> pick(bool output, const std::optional<std::string>& name);

}  // namespace engine
