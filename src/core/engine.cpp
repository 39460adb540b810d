/*
 * Runs playback and recording from the control side: these methods set up the device streams and
 * change one shared state under its mutex, while the stream callbacks, holding their own reference
 * to that state, produce and take in samples. Playing hands over frames with a position and range,
 * opening the output first when none is open. An output stream that dies leaves its message in the
 * shared state, and a later call closes the stream and passes the message on. Replaced frames go
 * back to the caller, so a large block is not freed under the lock. The free functions at the end
 * choose devices, build stereo frames and decide which window of a long sound to hold.
 */
#include "core/engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace engine {

namespace {

// Spare recording storage kept ahead of the input callback: this many seconds
// at the input rate, so the UI thread may stall that long (a synchronous
// effect, a modal panel) before the callback has to allocate.
constexpr double SPARE_SECONDS = 30.0;

// Rounds up past the whole chunks in the reserve time and never goes below two, so even a rate of
// 0 gives a usable target.
size_t spare_target(uint32_t rate) {
  double chunks = double(rate) * SPARE_SECONDS / double(RecStore::CHUNK);
  return std::max<size_t>(2, size_t(chunks) + 1);
}

}  // namespace

Engine::~Engine() {
  // Waits for an output still being opened in the background and takes it over, so it is closed
  // here with the others.
  settle();
  in_stream.reset();
  out_stream.reset();
}

void Engine::close_dead_output() {
  std::optional<std::string> failure;
  {
    std::lock_guard lk(shared->mu);
    failure = std::move(shared->st.out_failure);
    // Moving out of an optional leaves it engaged, so without this the next call would find a
    // failure again.
    shared->st.out_failure.reset();
  }
  if (!failure) return;
  // Closed only after the lock is released, because the stream's error callback takes the same
  // mutex.
  out_stream.reset();
  err = fmt::format("Audio output unavailable: {}", *failure);
  err_from_failure_ = true;
}

// Works only from its arguments, so warm_up can run it on another thread. A stream in the result
// is already started; without one, err holds the reason, and the rate may be set even then, so
// callers test the stream first.
Engine::Opened Engine::open_output(const SharedRef& sh, const std::optional<std::string>& name) {
  Opened o;
  std::optional<platform::audio_io::Device> dev = pick(true, name);
  if (!dev) {
    o.err = "No audio output found";
    return o;
  }
  Result<platform::audio_io::Config> cfg = platform::audio_io::default_config(*dev, true);
  if (!cfg) {
    o.err = fmt::format("Audio output unavailable: {}", cfg.error());
    return o;
  }
  o.rate = cfg->rate;
  const double rate = double(cfg->rate);
  const uint16_t channels = cfg->channels;
  // The callback holds its own reference to the shared state and fixed copies of rate and
  // channels, so it reads nothing of the engine object.
  auto on_render = [sh, rate, channels](float* out, size_t count) { render(*sh, rate, channels, out, count); };
  // A stream that fails or ends by itself stops the transport, so the UI sees
  // the end instead of a transport that plays on in silence.
  auto on_error = [sh](const std::string& what) {
    std::lock_guard lk(sh->mu);
    sh->st.playing = false;
    sh->st.out_failure = what;
  };
  Result<platform::audio_io::StreamPtr> stream = platform::audio_io::open_output(*dev, *cfg, on_render, on_error);
  if (!stream) {
    o.err = fmt::format("Cannot open audio output: {}", stream.error());
    return o;
  }
  Status st = platform::audio_io::start(**stream);
  if (!st) {
    o.err = fmt::format("Audio output unavailable: {}", st.error());
    return o;
  }
  o.stream = std::move(*stream);
  return o;
}

void Engine::warm_up() {
  if (out_stream || warming_.valid()) return;
  // The state reference and device name are copied into the task, so the thread never reads
  // members that the calling thread may change.
  warming_ = std::async(std::launch::async, [sh = shared, name = out_name] { return open_output(sh, name); });
}

bool Engine::output_ready() {
  // A wait of zero seconds only asks whether the task is done, so this can be polled without
  // blocking; settle then returns at once.
  if (warming_.valid() && warming_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) settle();
  return bool(out_stream);
}

void Engine::settle() {
  if (!warming_.valid()) return;
  // Blocks until the opening is done and leaves the future invalid, so a second settle does
  // nothing and warm_up may start again.
  Opened o = warming_.get();
  // A warm-up that failed says nothing: the play that needs the output tries
  // again and reports what it finds then.
  if (o.stream && !out_stream) {
    out_stream = std::move(o.stream);
    out_rate = o.rate;
  }
}

bool Engine::ensure_output() {
  // A warm-up in progress is finished first, so the device is not opened twice at once.
  settle();
  if (out_stream) return true;
  Opened o = open_output(shared, out_name);
  if (!o.stream) {
    err = std::move(o.err);
    return false;
  }
  out_rate = o.rate;
  out_stream = std::move(o.stream);
  return true;
}

FramesRef Engine::play(Frames frames, uint32_t rate, size_t start, size_t end, bool looping) {
  return play(std::make_shared<const Frames>(std::move(frames)), rate, start, end, looping);
}

FramesRef Engine::play(FramesRef data, uint32_t rate, size_t start, size_t end, bool looping) {
  if (!data) data = std::make_shared<const Frames>();
  const size_t n = data->size();
  return play(std::move(data), 0, n, rate, start, end, looping);
}

// The data holds frames from base on of a sound len frames long, and len grows if the data reaches
// further: base 1000 with 500 frames and len 1200 gives 1500. The result is the frames played
// before. It is empty when the output could not be opened, but also when there were none before,
// so only err tells a failure.
FramesRef Engine::play(FramesRef data, size_t base, size_t len, uint32_t rate, size_t start, size_t end,
                       bool looping) {
  if (!data) data = std::make_shared<const Frames>();
  // Comes before the check below, so a failure reported since the last call is collected and
  // cleared too, and its stream is gone by the time the output is tested.
  close_dead_output();
  // A report of a stream failure that nobody took is moot now: the output is
  // opened again below.
  if (err_from_failure_) {
    err.reset();
    err_from_failure_ = false;
  }
  if (!out_stream && !ensure_output()) return {};
  len = std::max(len, base + data->size());
  const double n = double(len);
  FramesRef old;
  {
    std::lock_guard lk(shared->mu);
    Shared& s = shared->st;
    old = std::move(s.data);
    s.data = std::move(data);
    s.base = base;
    s.len = len;
    s.src_rate = rate;
    s.pos = double(start);
    s.loop_start = double(start);
    // An end past the sound means its end, so SIZE_MAX plays everything from start.
    s.end = std::min(n, double(end));
    s.looping = looping;
    s.speed = 1.0;
    s.playing = true;
  }
  return old;
}

FramesRef Engine::replace(Frames frames, size_t end) {
  return replace(std::make_shared<const Frames>(std::move(frames)), end);
}

// The data must be the whole new sound, since base becomes 0 and len its size. Unlike play, this
// leaves position, loop start, speed and the playing flag alone, so a running transport carries on
// in the new frames.
FramesRef Engine::replace(FramesRef data, size_t end) {
  if (!data) data = std::make_shared<const Frames>();
  const double n = double(data->size());
  FramesRef old;
  {
    std::lock_guard lk(shared->mu);
    shared->st.end = std::min(n, double(end));
    old = std::move(shared->st.data);
    shared->st.data = std::move(data);
    shared->st.base = 0;
    shared->st.len = size_t(n);
  }
  return old;
}

// Exchanges only the loaded window of the same sound: position, end and loop stay, as they count
// frames of the whole sound. Only pointers move under the lock, and the old window leaves through
// the return value.
FramesRef Engine::swap(FramesRef frames, size_t base, size_t len) {
  if (!frames) frames = std::make_shared<const Frames>();
  len = std::max(len, base + frames->size());
  std::lock_guard lk(shared->mu);
  Shared& s = shared->st;
  std::swap(s.data, frames);
  s.base = base;
  s.len = len;
  return frames;
}

// All four values are read under one lock, so they belong to the same moment when window_needed
// compares them.
Engine::Window Engine::window() const {
  std::lock_guard lk(shared->mu);
  const Shared& s = shared->st;
  return {s.base, s.data ? s.data->size() : 0, s.pos, s.speed};
}

void Engine::stop() {
  std::lock_guard lk(shared->mu);
  shared->st.playing = false;
}

bool Engine::is_playing() {
  // A query with a side effect: polling it is what closes a dead stream and brings its message
  // into err while nothing else is called.
  close_dead_output();
  std::lock_guard lk(shared->mu);
  return shared->st.playing;
}

double Engine::pos() const {
  std::lock_guard lk(shared->mu);
  return shared->st.pos;
}

std::array<float, 2> Engine::peak() const {
  std::lock_guard lk(shared->mu);
  // The stored peak keeps its last value after a stop, so a stopped transport reports silence
  // instead.
  if (!shared->st.playing) return {0.0f, 0.0f};
  return shared->st.peak;
}

double Engine::speed() const {
  std::lock_guard lk(shared->mu);
  return shared->st.speed;
}

void Engine::set_speed(double s) {
  std::lock_guard lk(shared->mu);
  shared->st.speed = s;
}

void Engine::set_volume(float v) {
  std::lock_guard lk(shared->mu);
  shared->st.volume = v;
}

void Engine::set_looping(bool on) {
  std::lock_guard lk(shared->mu);
  shared->st.looping = on;
}

void Engine::set_loop_range(size_t a, size_t b) {
  std::lock_guard lk(shared->mu);
  Shared& s = shared->st;
  // The end is limited first and the start then limited to it, so the start never lies past the
  // end. A position outside the range jumps to the start, and the end itself counts as outside:
  // with range 200 to 600, position 600 goes to 200 while 300 stays.
  s.end = std::min(double(s.sound_len()), double(b));
  s.loop_start = std::min(double(a), s.end);
  if (s.end <= s.pos || s.pos < s.loop_start) s.pos = s.loop_start;
}

void Engine::set_output(std::optional<std::string> name) {
  if (name == out_name) return;
  // Brings in a stream still being opened for the old device, so it is closed below; otherwise it
  // would land later as the output of the new name.
  settle();
  {
    std::lock_guard lk(shared->mu);
    shared->st.playing = false;
  }
  out_stream.reset();
  {
    // The closed stream's failure, if any, no longer matters.
    std::lock_guard lk(shared->mu);
    shared->st.out_failure.reset();
  }
  out_name = std::move(name);
}

// Keeps the reserve of recording chunks filled. With a target of 10, 5 spare chunks are left alone
// and 4 bring 6 more. The callback may use some between the two locks, so the reserve can end
// slightly under target.
void Engine::top_up_rec() {
  size_t have = 0;
  uint32_t rate = 0;
  {
    std::lock_guard lk(shared->mu);
    have = shared->st.rec.spare_count;
    rate = shared->st.rec_rate;
  }
  const size_t want = spare_target(rate);
  // Refill once half the reserve is used, in one batch made outside the lock.
  if (have * 2 >= want) return;
  const size_t add = want - have;
  std::unique_ptr<RecStore::Chunk> list = make_chunks(add);
  std::lock_guard lk(shared->mu);
  shared->st.rec.add_spare(std::move(list), add);
}

bool Engine::start_recording() {
  settle();  // one device opened at a time
  std::optional<platform::audio_io::Device> dev = pick(false, in_name);
  if (!dev) {
    err = "No microphone found";
    return false;
  }
  Result<platform::audio_io::Config> cfg = platform::audio_io::default_config(*dev, false);
  if (!cfg) {
    err = fmt::format("Audio input unavailable: {}", cfg.error());
    return false;
  }
  {
    // Store, rate and flag are set before the stream opens, so the first callback finds them
    // ready; the rate must also be in place for top_up_rec, which sizes the reserve by it.
    std::lock_guard lk(shared->mu);
    Shared& s = shared->st;
    s.rec.clear();
    s.rec_rate = cfg->rate;
    s.recording = true;
  }
  top_up_rec();
  SharedRef sh = shared;
  const uint16_t channels = cfg->channels;
  auto on_input = [sh, channels](const float* in, size_t count) { input(*sh, channels, in, count); };
  Result<platform::audio_io::StreamPtr> stream = platform::audio_io::open_input(*dev, *cfg, on_input, [](const std::string&) {});
  Status started = stream ? platform::audio_io::start(**stream) : Status{};
  if (!stream || !started) {
    {
      std::lock_guard lk(shared->mu);
      shared->st.recording = false;
    }
    err = fmt::format("Cannot open microphone: {}", stream ? started.error() : stream.error());
    return false;
  }
  in_stream.reset();
  in_stream = std::move(*stream);
  return true;
}

std::optional<audio::Buffer> Engine::stop_recording() {
  RecStore taken;
  uint32_t rate = 0;
  {
    // The flag falls and the store is taken under one lock, so samples and rate belong together;
    // the stream is closed after the lock is released.
    std::lock_guard lk(shared->mu);
    Shared& s = shared->st;
    if (!s.recording) return std::nullopt;
    s.recording = false;
    taken = s.rec.take();
    rate = s.rec_rate;
  }
  in_stream.reset();
  if (taken.empty()) return std::nullopt;
  audio::Buffer b;
  b.rate = rate;
  b.chans.push_back(taken.release());
  return b;
}

std::pair<double, float> Engine::rec_status() {
  size_t len = 0;
  uint32_t rate = 0;
  float level = 0.0f;
  bool recording = false;
  {
    std::lock_guard lk(shared->mu);
    const Shared& s = shared->st;
    len = s.rec.size();
    rate = s.rec_rate;
    level = s.rec_level;
    recording = s.recording;
  }
  // Recording relies on this being called regularly: after the start, only this call refills the
  // reserve.
  if (recording) top_up_rec();
  return {rate ? double(len) / double(rate) : 0.0, level};
}

std::optional<uint32_t> Engine::rec_read(size_t from, std::vector<float>& out) {
  size_t len = 0;
  {
    std::lock_guard lk(shared->mu);
    if (!shared->st.recording) return std::nullopt;
    len = shared->st.rec.size();
  }
  // Room made here, so the copy under the lock never allocates.
  const size_t want = out.size() + (len > from ? len - from : 0);
  if (want > out.capacity()) out.reserve(std::max(want, 2 * out.capacity()));
  std::lock_guard lk(shared->mu);
  Shared& s = shared->st;
  if (!s.recording) return std::nullopt;
  // Input may have arrived between the two locks, so the read is capped at the room out has; the
  // rest comes with the next call. With 1000 samples in a full out and 1500 recorded, capacity
  // becomes 2000 and at most 1000 samples are added.
  s.rec.read_from(from, from + (out.capacity() - out.size()), out);
  return s.rec_rate;
}

std::vector<std::string> device_names(bool output) {
  std::vector<std::string> names;
  Result<std::vector<platform::audio_io::Device>> devs = platform::audio_io::devices();
  if (!devs) return names;
  for (const platform::audio_io::Device& d : *devs) {
    if ((output ? d.max_out : d.max_in) == 0) continue;
    // Devices are chosen by name and pick takes the first match, so a second entry of the same
    // name could not be selected.
    if (std::find(names.begin(), names.end(), d.name) != names.end()) continue;
    names.push_back(d.name);
  }
  return names;
}

std::optional<platform::audio_io::Device> pick(bool output, const std::optional<std::string>& name) {
  if (name) {
    Result<std::vector<platform::audio_io::Device>> devs = platform::audio_io::devices();
    if (devs) {
      for (const platform::audio_io::Device& d : *devs) {
        if ((output ? d.max_out : d.max_in) > 0 && d.name == *name) return d;
      }
    }
  }
  // Also reached when the named device is gone or the listing failed, so a stale name falls back
  // to the default device.
  return platform::audio_io::default_device(output);
}

Frames frames_of(const audio::Buffer& b) {
  return frames_of(b.chans.data(), b.chans.size(), {}).value_or(Frames{});
}

Frames frames_in(const audio::Buffer& b, size_t lo, size_t hi) {
  Frames out;
  if (b.chans.empty()) return out;
  const audio::Plane& l = b.chans[0];
  // One plane gives index 0, so mono goes to both sides; with more than two planes only the first
  // two are used.
  const audio::Plane& r = b.chans[std::min<size_t>(b.chans.size(), 2) - 1];
  hi = std::min({hi, l.size(), r.size()});
  if (lo >= hi) return out;
  out.resize(hi - lo);
  for (size_t i = lo; i < hi; ++i) out[i - lo] = Frame{l[i], r[i]};
  return out;
}

// Gives nullopt only when go_on said to stop; no planes give an empty result. For a large sound
// go_on is called from several threads at once, so it must bear that.
std::optional<Frames> frames_of(const audio::Plane* chans, size_t count, const std::function<bool()>& go_on) {
  Frames out;
  if (count == 0) return out;
  const audio::Plane& l = chans[0];
  const audio::Plane& r = chans[std::min<size_t>(count, 2) - 1];
  const size_t n = std::min(l.size(), r.size());
  constexpr size_t SLICE = size_t(1) << 18;  // frames between two questions whether to go on
  std::atomic<bool> stop{false};
  auto fill = [&](size_t a, size_t e) {
    // One refusal sets the shared flag, and the other threads leave at their next slice. The parts
    // write to separate frames, so they need no lock.
    for (size_t s = a; s < e && !stop; s += SLICE) {
      if (go_on && !go_on()) {
        stop = true;
        return;
      }
      for (size_t i = s, z = std::min(s + SLICE, e); i < z; ++i) out[i] = Frame{l[i], r[i]};
    }
  };
  constexpr size_t BIG = size_t(4) << 20;  // frames: 32 MB
  if (n < BIG) {
    out.resize(n);
    fill(0, n);
    if (stop) return std::nullopt;
    return out;
  }
  // Fresh memory of this size is faulted in page by page, which costs more than
  // the copy: ask for huge pages before it is first touched.
  out.reserve(n);
  constexpr uintptr_t HUGE = uintptr_t(2) << 20;
  // The start is rounded up and the end down to 2 MB boundaries, so the advice covers only whole
  // huge pages inside this allocation: memory from 3 MB to 35 MB is advised from 4 to 34. It is a
  // hint, so its result is ignored.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(out.data()) + HUGE - 1) & ~(HUGE - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(out.data() + n) & ~(HUGE - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  out.resize(n);
  const size_t parts = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  // Each part ends where the next begins and the last ends at n, whatever the remainder: 10 frames
  // in 4 parts split at 2, 5 and 7.
  auto part = [&](size_t k) { fill(n * k / parts, n * (k + 1) / parts); };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < parts; ++k) {
    try {
      helpers.emplace_back(part, k);
    } catch (const std::system_error&) {  // no thread to be had: this one does it
      part(k);
    }
  }
  part(0);
  // The helpers refer to locals of this function, so all must be joined before any return.
  for (std::thread& t : helpers) t.join();
  if (stop) return std::nullopt;
  return out;
}

// Puts an eighth of the span behind the position and the rest ahead in the playing direction. With
// n 10000, span 800 and position 5000 this gives 4900 to 5700 forward and 4300 to 5100 backward.
// Near the end the window slides back to stay full, so 9900 forward gives 9200 to 10000; a sound
// shorter than the span is taken whole.
std::pair<size_t, size_t> window_round(size_t at, size_t n, size_t span, bool forward) {
  const size_t behind = forward ? span / 8 : span - span / 8;
  const size_t lo = std::min(at > behind ? at - behind : 0, n > span ? n - span : 0);
  return {lo, std::min(n, lo + span)};
}

// Returns nullopt while the loaded window will do: the position is inside it and more than a
// quarter span remains ahead, or the window already reaches the sound's edge on that side. With
// 4900 to 5700 loaded and span 800, playing forward asks for a new window from 5500 on, leaving
// 200 frames to play while it is made.
std::optional<std::pair<size_t, size_t>> window_needed(const Engine::Window& w, size_t n, size_t span) {
  const bool forward = w.speed >= 0;
  const double lo = double(w.base), hi = double(w.base + w.count), margin = double(span / 4);
  const bool ahead = forward ? (w.pos + margin < hi || w.base + w.count >= n) : (w.pos - margin >= lo || w.base == 0);
  if (w.pos >= lo && w.pos < hi && ahead) return std::nullopt;
  return window_round(w.pos > 0 ? size_t(w.pos) : 0, n, span, forward);
}

}  // namespace engine
