#include "core/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include "../support/fixtures.h"

// ---- Allocation counting: every operator new of the process, counted while
// `g_counting` is on (the test drives the callbacks on its own thread).

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocs{0};
void* counted(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs++;
  return std::malloc(n ? n : 1);
}
// Out of line, so the compiler does not pair an inlined free with operator new.
[[gnu::noinline]] void release(void* p) { std::free(p); }
}  // namespace

void* operator new(size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

using engine::Frame;
using engine::Frames;
using engine::Shared;

namespace {

// A ramp: left = i, right = -i, so a rendered value names its position.
Frames ramp(size_t n) {
  Frames f(n);
  for (size_t i = 0; i < n; i++) f[i] = {float(i), -float(i)};
  return f;
}

Shared playing_state(Frames f, double pos, double end) {
  Shared s;
  s.data = std::make_shared<const Frames>(std::move(f));
  s.pos = pos;
  s.end = end;
  s.playing = true;
  return s;
}

// Renders `frames` frames of `ch` channels; the buffer starts as garbage.
std::vector<float> render_n(Shared& s, double rate, uint16_t ch, size_t frames) {
  std::vector<float> out(frames * ch, 7.0f);
  engine::render_locked(s, rate, ch, out.data(), out.size());
  return out;
}

// Left channel of a stereo buffer.
std::vector<float> left(const std::vector<float>& v) {
  std::vector<float> l;
  for (size_t i = 0; i < v.size(); i += 2) l.push_back(v[i]);
  return l;
}

}  // namespace

// ---- Render callback ----

TEST(Render, ResamplingStepAndInterpolation) {
  for (double speed : {1.0, -1.0}) {
    SCOPED_TRACE(speed);
    Shared s = playing_state(ramp(1000), 500.0, 1000.0);
    s.src_rate = 44100;
    s.speed = speed;
    std::vector<float> out = render_n(s, 48000.0, 2, 64);
    const double step = 44100.0 / 48000.0 * speed;
    EXPECT_DOUBLE_EQ(std::fabs(step), 0.91875);
    double p = 500.0;
    for (size_t k = 0; k < 64; k++) {
      // Linear interpolation of a ramp gives the position itself.
      EXPECT_NEAR(out[2 * k], p, 1e-3) << k;
      EXPECT_NEAR(out[2 * k + 1], -p, 1e-3) << k;
      p += step;
    }
    EXPECT_DOUBLE_EQ(s.pos, p);
    EXPECT_TRUE(s.playing);
  }
}

TEST(Render, ForwardEndMidBuffer) {
  Frames f(10, Frame{0.5f, -0.25f});
  Shared s = playing_state(f, 0.0, 5.0);
  s.src_rate = 48000;
  std::vector<float> out = render_n(s, 48000.0, 2, 8);
  for (size_t k = 0; k < 5; k++) EXPECT_EQ(out[2 * k], 0.5f) << k;
  for (size_t k = 5; k < 8; k++) EXPECT_EQ(out[2 * k], 0.0f) << k;
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.pos, 5.0);

  // With a fractional step pos stays at the first position at or past the end.
  Shared t = playing_state(ramp(10), 0.0, 3.0);
  t.src_rate = 44100;
  render_n(t, 48000.0, 2, 8);
  EXPECT_FALSE(t.playing);
  EXPECT_DOUBLE_EQ(t.pos, 4 * 0.91875);
  EXPECT_GE(t.pos, 3.0);
  EXPECT_LT(t.pos - 0.91875, 3.0);
}

TEST(Render, ForwardLoop) {
  Shared s = playing_state(ramp(20), 0.0, 5.0);
  s.src_rate = 48000;
  s.looping = true;
  s.loop_start = 2.0;
  EXPECT_EQ(left(render_n(s, 48000.0, 2, 8)), (std::vector<float>{0, 1, 2, 3, 4, 2, 3, 4}));
  EXPECT_TRUE(s.playing);

  // A loop start at or past the end stops instead of looping.
  Shared t = playing_state(ramp(20), 3.0, 5.0);
  t.src_rate = 48000;
  t.looping = true;
  t.loop_start = 5.0;
  EXPECT_EQ(left(render_n(t, 48000.0, 2, 4)), (std::vector<float>{3, 4, 0, 0}));
  EXPECT_FALSE(t.playing);
}

TEST(Render, BackwardPlayAndLoop) {
  // Looping backwards runs down to 0, then on from end - 1, whatever the loop start.
  Shared s = playing_state(ramp(20), 10.0, 12.0);
  s.src_rate = 48000;
  s.speed = -1.0;
  s.looping = true;
  s.loop_start = 5.0;
  EXPECT_EQ(left(render_n(s, 48000.0, 2, 13)),
            (std::vector<float>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11, 10, 9}));
  EXPECT_TRUE(s.playing);

  Shared t = playing_state(ramp(20), 2.0, 12.0);
  t.src_rate = 48000;
  t.speed = -1.0;
  EXPECT_EQ(left(render_n(t, 48000.0, 2, 4)), (std::vector<float>{2, 1, 0, 0}));
  EXPECT_FALSE(t.playing);
  EXPECT_EQ(t.pos, 0.0);
}

TEST(Render, LastFrameHeldAndBeyondDataSilent) {
  Frames f = {{1, 1}, {2, 2}, {3, 3}};
  Shared s = playing_state(f, 2.5, 10.0);  // end past the data, as a direct write could leave it
  s.src_rate = 48000;
  std::vector<float> out = render_n(s, 48000.0, 2, 2);
  EXPECT_EQ(out[0], 3.0f);  // held, not interpolated towards 0
  EXPECT_EQ(out[2], 0.0f);  // position 3.5 lies beyond the data
}

// Only frames [base, base + size) of a longer sound at hand: they play where
// they belong in it; past them play waits, silent, with the position held, and
// goes on once the frames it needs are swapped in. A window that reaches the
// sound's end plays to the end.
TEST(Render, AWindowOfTheSoundPlaysAndWaitsAtItsEdges) {
  Frames w(4);
  for (size_t i = 0; i < 4; i++) w[i] = {float(100 + i), 0.0f};  // frames 100..103 of a ramp
  Shared s = playing_state(w, 101.0, 1000.0);
  s.base = 100;
  s.len = 1000;
  s.src_rate = 48000;
  // 103 has no next frame at hand to lead towards: it waits there.
  EXPECT_EQ(left(render_n(s, 48000.0, 2, 5)), (std::vector<float>{101, 102, 0, 0, 0}));
  EXPECT_EQ(s.pos, 103.0);
  EXPECT_TRUE(s.playing);
  s.data = std::make_shared<const Frames>(ramp(1000));  // the rest arrives
  s.base = 0;
  EXPECT_EQ(left(render_n(s, 48000.0, 2, 2)), (std::vector<float>{103, 104}));

  // Before the window (a seek, or playing backwards past it) waits too.
  Shared t = playing_state(w, 50.0, 1000.0);
  t.base = 100;
  t.len = 1000;
  t.src_rate = 48000;
  EXPECT_EQ(left(render_n(t, 48000.0, 2, 2)), (std::vector<float>{0, 0}));
  EXPECT_EQ(t.pos, 50.0);
  t.pos = 102.0;
  t.speed = -1.0;
  EXPECT_EQ(left(render_n(t, 48000.0, 2, 4)), (std::vector<float>{102, 101, 100, 0}));
  EXPECT_EQ(t.pos, 99.0);

  // The window at the end of the sound plays its last frames and stops there.
  Shared e = playing_state(w, 102.0, 104.0);
  e.base = 100;
  e.len = 104;
  e.src_rate = 48000;
  EXPECT_EQ(left(render_n(e, 48000.0, 2, 3)), (std::vector<float>{102, 103, 0}));
  EXPECT_FALSE(e.playing);
}

TEST(Render, ChannelMapping) {
  Frames f(16, Frame{0.8f, 0.2f});
  {
    Shared s = playing_state(f, 0.0, 16.0);
    std::vector<float> out = render_n(s, 44100.0, 1, 4);
    for (float v : out) EXPECT_FLOAT_EQ(v, 0.5f);
  }
  {
    Shared s = playing_state(f, 0.0, 16.0);
    // Two frames of six channels and a short third frame of two samples.
    std::vector<float> out(14, 7.0f);
    engine::render_locked(s, 44100.0, 6, out.data(), out.size());
    EXPECT_EQ(out, (std::vector<float>{0.8f, 0.2f, 0, 0, 0, 0, 0.8f, 0.2f, 0, 0, 0, 0, 0.8f, 0.2f}));
    EXPECT_EQ(s.pos, 3.0);
  }
}

TEST(Render, VolumePeaksAndStopped) {
  Frames f = {{0.5f, -0.25f}, {-0.75f, 0.125f}, {0.25f, 0.0f}, {0.0f, NAN}};
  Shared s = playing_state(f, 0.0, 4.0);
  s.volume = 0.5f;
  std::vector<float> out = render_n(s, 44100.0, 2, 2);
  EXPECT_EQ(out, (std::vector<float>{0.25f, -0.125f, -0.375f, 0.0625f}));
  EXPECT_EQ(s.peak[0], 0.375f);
  EXPECT_EQ(s.peak[1], 0.125f);
  // A NaN sample does not become the peak.
  render_n(s, 44100.0, 2, 1);
  EXPECT_EQ(s.peak[0], 0.125f);
  EXPECT_EQ(s.peak[1], 0.0f);

  // Stopped: silence over whatever the buffer held, peaks 0.
  s.playing = false;
  double pos = s.pos;
  std::vector<float> quiet = render_n(s, 44100.0, 2, 4);
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(s.peak[0], 0.0f);
  EXPECT_EQ(s.pos, pos);
}

// ---- Input callback ----

TEST(Input, StereoAverageAndLevel) {
  Shared s;
  s.recording = true;
  const float in[] = {0.5f, 0.25f, -1.0f, 0.5f, 0.2f};  // last frame short
  engine::input_locked(s, 2, in, 5);
  std::vector<float> rec = s.rec.to_vector();
  EXPECT_EQ(rec, (std::vector<float>{0.375f, -0.25f, 0.1f}));
  EXPECT_EQ(s.rec_level, 0.375f);

  // Off: nothing appended, the level keeps its value.
  s.recording = false;
  engine::input_locked(s, 2, in, 4);
  EXPECT_EQ(s.rec.size(), 3u);
  EXPECT_EQ(s.rec_level, 0.375f);
}

TEST(RecStore, ChunksClearAndRelease) {
  engine::RecStore r;
  const size_t n = engine::RecStore::CHUNK * 2 + 5;
  r.add_spare(engine::make_chunks(1), 1);
  for (size_t i = 0; i < n; i++) r.push(float(i));
  EXPECT_EQ(r.callback_allocs, 2u);  // one spare used, two more made
  r.clear();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.spare_count, 3u);  // the storage is kept
  for (size_t i = 0; i < n; i++) r.push(float(i));
  EXPECT_EQ(r.callback_allocs, 2u);
  engine::RecStore t = r.take();
  EXPECT_EQ(r.size(), 0u);
  std::vector<float> v = t.release();
  ASSERT_EQ(v.size(), n);
  for (size_t i = 0; i < n; i++) ASSERT_EQ(v[i], float(i));
  EXPECT_EQ(t.size(), 0u);
}

// Ten minutes at 48 kHz in 256-frame stereo buffers, with the UI thread's
// status call about 60 times a second: every sample kept, no allocation in
// the input or render callback.
TEST(Input, LongTakeNeverAllocatesInCallback) {
  engine::Engine e;
  {
    std::lock_guard lk(e.shared->mu);
    e.shared->st.recording = true;
    e.shared->st.rec_rate = 48000;
    e.shared->st.data = std::make_shared<const Frames>(ramp(4096));
    e.shared->st.end = 4096;
    e.shared->st.looping = true;
    e.shared->st.playing = true;
  }
  e.rec_status();  // start_recording's own top-up
  const size_t buffers = 10 * 60 * 48000 / 256;
  std::vector<float> in(512), out(512);
  uint64_t idx = 0;
  size_t allocs = 0;
  for (size_t b = 0; b < buffers; b++) {
    for (size_t k = 0; k < 256; k++, idx++) {
      in[2 * k] = float(idx % 8192);
      in[2 * k + 1] = float(idx % 8192) + 1.0f;
    }
    g_allocs = 0;
    g_counting = true;
    engine::input(*e.shared, 2, in.data(), in.size());
    engine::render(*e.shared, 48000.0, 2, out.data(), out.size());
    g_counting = false;
    allocs += g_allocs;
    if (b % 3 == 0) e.rec_status();
  }
  EXPECT_EQ(allocs, 0u);
  EXPECT_EQ(e.shared->st.rec.callback_allocs, 0u);
  EXPECT_NEAR(e.rec_status().first, 600.0, 1e-9);
  std::optional<audio::Buffer> take = e.stop_recording();
  ASSERT_TRUE(take);
  ASSERT_EQ(take->chans.size(), 1u);
  ASSERT_EQ(take->len(), buffers * 256);
  EXPECT_EQ(take->rate, 48000u);
  for (size_t i = 0; i < take->len(); i++) ASSERT_EQ(take->chans[0][i], float(i % 8192) + 0.5f) << i;
}

// The UI reads the running take a frame at a time from where it stopped; what
// it gathers, and a read from any earlier sample, match the take exactly,
// across chunk edges and buffers of every size.
TEST(Input, TakeReadAsItGrowsMatchesTheTake) {
  engine::Engine e;
  {
    std::lock_guard lk(e.shared->mu);
    e.shared->st.recording = true;
    e.shared->st.rec_rate = 48000;
  }
  e.rec_status();
  const size_t C = engine::RecStore::CHUNK;
  std::vector<float> seen, in;
  float v = 0;
  for (size_t n : {1ul, 255ul, C, C + 1, 7ul, 40000ul, C - 3, 3ul}) {
    in.resize(n);
    for (float& x : in) x = v++;
    engine::input(*e.shared, 1, in.data(), in.size());
    EXPECT_EQ(e.rec_read(seen.size(), seen), 48000u);
    ASSERT_EQ(seen.size(), size_t(v));
  }
  const size_t len = seen.size();
  for (size_t from : {size_t(0), C - 1, C, C + 1, 3 * C + 5, len - 1, len, len + 10}) {
    std::vector<float> part;
    e.rec_read(from, part);
    EXPECT_EQ(part, std::vector<float>(seen.begin() + ptrdiff_t(std::min(from, len)), seen.end())) << from;
  }
  std::optional<audio::Buffer> take = e.stop_recording();
  ASSERT_TRUE(take);
  EXPECT_EQ(take->chans[0], seen);
  std::vector<float> after;
  EXPECT_FALSE(e.rec_read(0, after)) << "no take runs";
}

// ---- Engine on the null backend ----

namespace {

struct NullEngine : ::testing::Test {
  void SetUp() override {
    platform::audio_io::use_backend(platform::audio_io::Backend::Null);
    platform::audio_io::NullSetup s = platform::audio_io::null_default();
    platform::audio_io::set_null(std::move(s));
  }
  void TearDown() override { platform::audio_io::set_null(platform::audio_io::null_default()); }
};

}  // namespace

TEST_F(NullEngine, PlaysToTheEnd) {
  engine::Engine e;
  // Looped first, so that it still plays however long the checks take.
  e.play(ramp(4800), 48000, 0, 4800, true);
  EXPECT_FALSE(e.err);
  EXPECT_TRUE(e.is_playing());
  EXPECT_EQ(e.out_rate, 48000u);
  e.set_looping(false);
  ASSERT_TRUE(fixtures::wait_until([&] { return !e.is_playing(); }));
  EXPECT_EQ(e.pos(), 4800.0);
  EXPECT_FALSE(e.err);
  EXPECT_EQ(e.peak(), (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_TRUE(e.out_stream);  // stays open after the end
}

// Opened while the window comes up, the output is there at the first play: it
// plays even when the device could no longer be opened by then.
TEST_F(NullEngine, WarmUpOpensTheOutputBeforeTheFirstPlay) {
  engine::Engine e;
  e.warm_up();
  ASSERT_TRUE(fixtures::wait_until([&] { return e.output_ready(); }));
  platform::audio_io::set_null(platform::audio_io::NullSetup{});
  e.play(ramp(4800), 48000, 0, 4800, false);
  EXPECT_FALSE(e.err) << *e.err;
  ASSERT_TRUE(fixtures::wait_until([&] { return !e.is_playing(); }));
  EXPECT_EQ(e.pos(), 4800.0);

  // A warm-up that finds no device says nothing; the play that needs it does.
  engine::Engine none;
  none.warm_up();
  none.play(ramp(100), 48000, 0, 100, false);
  EXPECT_EQ(none.err, "No audio output found");
  EXPECT_FALSE(none.is_playing());
}

TEST_F(NullEngine, NoDeviceThenRetry) {
  platform::audio_io::NullSetup none;
  platform::audio_io::set_null(none);
  engine::Engine e;
  e.play(ramp(100), 44100, 0, 100, false);
  EXPECT_EQ(e.err, "No audio output found");
  EXPECT_FALSE(e.is_playing());
  EXPECT_FALSE(e.out_stream);
  EXPECT_FALSE(e.start_recording());
  EXPECT_EQ(e.err, "No microphone found");

  // A device with no output channels in its default configuration.
  platform::audio_io::NullSetup odd;
  odd.devices = {{"Mic Only", 0, 1, 48000, 256}};
  odd.default_out = 0;
  platform::audio_io::set_null(odd);
  e.err.reset();
  e.play(ramp(100), 44100, 0, 100, false);
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.err->rfind("Audio output unavailable: ", 0), 0u) << *e.err;

  platform::audio_io::set_null(platform::audio_io::null_default());
  e.err.reset();
  e.play(ramp(48000), 44100, 0, 48000, true);
  EXPECT_FALSE(e.err);
  EXPECT_TRUE(e.is_playing());
}

TEST_F(NullEngine, PlayWhilePlayingRestarts) {
  engine::Engine e;
  e.play(ramp(480000), 48000, 0, 480000, true);
  e.set_speed(2.0);
  std::weak_ptr<const Frames> first;
  {
    std::lock_guard lk(e.shared->mu);
    first = e.shared->st.data;
  }
  e.play(ramp(480000), 44100, 100, 470000, false);
  EXPECT_TRUE(first.expired());  // the previous sound is dropped
  std::lock_guard lk(e.shared->mu);
  const Shared& s = e.shared->st;
  EXPECT_EQ(s.data->size(), 480000u);
  EXPECT_EQ(s.speed, 1.0);
  EXPECT_EQ(s.src_rate, 44100u);
  EXPECT_EQ(s.loop_start, 100.0);
  EXPECT_EQ(s.end, 470000.0);
  EXPECT_FALSE(s.looping);
  EXPECT_GE(s.pos, 100.0);
  EXPECT_LT(s.pos, 470000.0);
}

TEST_F(NullEngine, ReplaceLoopRangeAndStop) {
  engine::Engine e;
  e.play(ramp(1000), 48000, 0, 2000, false);
  {
    std::lock_guard lk(e.shared->mu);
    EXPECT_EQ(e.shared->st.end, 1000.0);  // clamped to the frame count
  }
  e.stop();
  EXPECT_FALSE(e.is_playing());
  e.set_output("Elsewhere");  // closes the stream: the rest is driven by hand
  ASSERT_FALSE(e.out_stream);
  {
    std::lock_guard lk(e.shared->mu);
    e.shared->st.pos = 10.0;
  }
  e.set_loop_range(100, 50);
  {
    std::lock_guard lk(e.shared->mu);
    EXPECT_EQ(e.shared->st.end, 50.0);
    EXPECT_EQ(e.shared->st.loop_start, 50.0);
    EXPECT_EQ(e.shared->st.pos, 50.0);
  }
  e.set_loop_range(20, 5000);  // pos inside: stays
  {
    std::lock_guard lk(e.shared->mu);
    EXPECT_EQ(e.shared->st.end, 1000.0);
    EXPECT_EQ(e.shared->st.pos, 50.0);
    e.shared->st.pos = 700.0;
    e.shared->st.looping = true;
    e.shared->st.playing = true;
    e.shared->st.speed = 1.5;
  }
  // A shorter sound keeps pos, loop and speed; the end follows the new length.
  e.replace(ramp(300), 900);
  std::lock_guard lk(e.shared->mu);
  EXPECT_EQ(e.shared->st.end, 300.0);
  EXPECT_EQ(e.shared->st.data->size(), 300u);
  EXPECT_EQ(e.shared->st.pos, 700.0);
  EXPECT_EQ(e.shared->st.loop_start, 20.0);
  EXPECT_EQ(e.shared->st.speed, 1.5);
  // The next buffer finds pos past the end and loops.
  std::vector<float> out(4);
  engine::render_locked(e.shared->st, 48000.0, 2, out.data(), out.size());
  EXPECT_EQ(out[0], 20.0f);
}

TEST_F(NullEngine, SetOutput) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.devices.push_back({"Second Output", 2, 0, 44100, 256});
  s.pace = 1.0;
  platform::audio_io::set_null(s);
  engine::Engine e;
  e.play(ramp(480000), 48000, 0, 480000, true);  // looped: plays on however slow the test
  ASSERT_TRUE(e.is_playing());
  e.set_output(std::nullopt);  // the same choice
  EXPECT_TRUE(e.is_playing());
  EXPECT_TRUE(e.out_stream);

  e.set_output("Second Output");
  EXPECT_FALSE(e.is_playing());
  EXPECT_FALSE(e.out_stream);
  e.set_output("Second Output");
  e.play(ramp(480000), 48000, 0, 480000, true);
  EXPECT_TRUE(e.is_playing());
  EXPECT_EQ(e.out_rate, 44100u);
  e.set_output("Second Output");
  EXPECT_TRUE(e.is_playing());
}

TEST_F(NullEngine, StreamFailureStopsTransport) {
  engine::Engine e;
  e.play(ramp(4800000), 48000, 0, 4800000, false);
  ASSERT_TRUE(e.is_playing());
  platform::audio_io::null_fail_all("device unplugged");
  ASSERT_TRUE(fixtures::wait_until([&] { return !e.is_playing(); }));
  EXPECT_EQ(e.err, "Audio output unavailable: device unplugged");
  EXPECT_FALSE(e.out_stream);
  // The next play opens the output again, and the old report is moot.
  e.play(ramp(4800000), 48000, 0, 4800000, false);
  EXPECT_FALSE(e.err);
  EXPECT_TRUE(e.is_playing());
  EXPECT_TRUE(e.out_stream);
}

TEST_F(NullEngine, DeviceNamesAndPick) {
  platform::audio_io::NullSetup s;
  s.devices = {{"Speakers", 2, 0, 48000, 512},
               {"Mic", 0, 1, 44100, 512},
               {"Speakers", 6, 0, 96000, 512},
               {"Headset", 2, 1, 48000, 512}};
  s.default_out = 3;
  s.default_in = 1;
  platform::audio_io::set_null(s);
  EXPECT_EQ(engine::device_names(true), (std::vector<std::string>{"Speakers", "Headset"}));
  EXPECT_EQ(engine::device_names(false), (std::vector<std::string>{"Mic", "Headset"}));

  auto id = [](const std::optional<platform::audio_io::Device>& d) { return d ? d->id : -1; };
  EXPECT_EQ(id(engine::pick(true, "Speakers")), 0);  // always the first of the name
  EXPECT_EQ(id(engine::pick(true, std::nullopt)), 3);
  EXPECT_EQ(id(engine::pick(true, "Mic")), 3);     // not an output: the default
  EXPECT_EQ(id(engine::pick(false, "Headset")), 3);
  EXPECT_EQ(id(engine::pick(false, "speakers")), 1);  // names match byte for byte

  s.list_fails = true;
  platform::audio_io::set_null(s);
  EXPECT_TRUE(engine::device_names(true).empty());
  EXPECT_EQ(id(engine::pick(true, "Speakers")), 3);
  s.default_out = -1;
  platform::audio_io::set_null(s);
  EXPECT_FALSE(engine::pick(true, "Speakers"));
}

TEST_F(NullEngine, StopRecordingBeforeAnyInput) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.pace = 1e-6;  // the first input buffer is days away
  platform::audio_io::set_null(s);
  engine::Engine e;
  ASSERT_TRUE(e.start_recording());
  EXPECT_TRUE(e.in_stream);
  EXPECT_FALSE(e.stop_recording());
  EXPECT_FALSE(e.in_stream);
  EXPECT_FALSE(e.stop_recording());  // not recording: none
}

TEST_F(NullEngine, RecordsEverySampleOfALongTake) {
  // Ten minutes of 48 kHz stereo input in 256-frame buffers, unpaced.
  const uint64_t frames = 10ull * 60 * 48000;
  platform::audio_io::NullSetup s;
  s.devices = {{"Out", 2, 0, 48000, 512}, {"Stereo Mic", 0, 2, 48000, 256}};
  s.default_out = 0;
  s.default_in = 1;
  s.pace = 0;
  s.frame_limit = frames;
  s.signal = [](float* buf, size_t n, uint16_t ch, uint64_t first) {
    for (size_t k = 0; k < n; k++) {
      float v = float((first + k) % 8192);
      buf[k * ch] = v;
      buf[k * ch + 1] = v + 1.0f;
    }
  };
  platform::audio_io::set_null(s);
  engine::Engine e;
  e.in_name = "Stereo Mic";
  ASSERT_TRUE(e.start_recording());
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        e.rec_status();  // as the UI does each frame
        return platform::audio_io::frames_done(*e.in_stream) == frames;
      }));
  auto [secs, level] = e.rec_status();
  EXPECT_DOUBLE_EQ(secs, 600.0);
  EXPECT_GT(level, 0.0f);
  std::optional<audio::Buffer> take = e.stop_recording();
  ASSERT_TRUE(take);
  EXPECT_EQ(take->rate, 48000u);
  ASSERT_EQ(take->len(), frames);
  for (size_t i = 0; i < frames; i++) ASSERT_EQ(take->chans[0][i], float(i % 8192) + 0.5f) << i;
  EXPECT_EQ(e.rec_status().first, 0.0);
}

TEST_F(NullEngine, PlayAndRecordTogether) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.signal = [](float* buf, size_t n, uint16_t, uint64_t) { std::fill(buf, buf + n, 0.25f); };
  platform::audio_io::set_null(s);
  engine::Engine e;
  e.play(ramp(480000), 44100, 0, 480000, true);  // looped: plays on however slow the test
  ASSERT_TRUE(e.start_recording());
  ASSERT_TRUE(fixtures::wait_until([&] { return e.rec_status().first >= 0.05 && e.pos() > 0; }));
  EXPECT_TRUE(e.is_playing());
  EXPECT_EQ(e.rec_status().second, 0.25f);
  std::optional<audio::Buffer> take = e.stop_recording();
  ASSERT_TRUE(take);
  EXPECT_EQ(take->chans[0][0], 0.25f);
  EXPECT_TRUE(e.is_playing());
}

// ---- The real device path over a JACK server (started by scripts/test) ----

namespace {

// libjack comes in with PortAudio; the test reaches it without linking it.
struct Jack {
  using OpenFn = void* (*)(const char*, int, int*, ...);
  using CloseFn = int (*)(void*);
  using PortsFn = const char** (*)(void*, const char*, const char*, unsigned long);
  using ConnectFn = int (*)(void*, const char*, const char*);
  using FreeFn = void (*)(void*);
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  PortsFn ports = nullptr;
  ConnectFn connect = nullptr;
  FreeFn free = nullptr;
  bool load() {
    open = reinterpret_cast<OpenFn>(dlsym(RTLD_DEFAULT, "jack_client_open"));
    close = reinterpret_cast<CloseFn>(dlsym(RTLD_DEFAULT, "jack_client_close"));
    ports = reinterpret_cast<PortsFn>(dlsym(RTLD_DEFAULT, "jack_get_ports"));
    connect = reinterpret_cast<ConnectFn>(dlsym(RTLD_DEFAULT, "jack_connect"));
    free = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "jack_free"));
    return open && close && ports && connect && free;
  }
  // Port names of the given flags (1 = input, 2 = output) not of the server's own clients.
  std::vector<std::string> app_ports(void* c, unsigned long flags) {
    std::vector<std::string> out;
    const char** p = ports(c, nullptr, "audio", flags);
    for (size_t i = 0; p && p[i]; i++) {
      std::string n = p[i];
      if (n.rfind("system:", 0) != 0 && n.rfind("loopback-check:", 0) != 0) out.push_back(n);
    }
    if (p) free(p);
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST(JackEngine, PlaysAToneAndRecordsItBack) {
  if (!std::getenv("JACK_DEFAULT_SERVER")) GTEST_SKIP() << "no JACK server for this run";
  platform::audio_io::use_backend(platform::audio_io::Backend::PortAudio, "jack");
  if (!platform::audio_io::default_device(true)) GTEST_SKIP() << "JACK server not reachable";
  Jack jack;
  ASSERT_TRUE(jack.load());

  // One second of a 0.3 sine at 44.1 kHz, looped: the 48 kHz server makes the
  // engine resample.
  Frames tone(44100);
  for (size_t i = 0; i < tone.size(); i++) {
    float v = 0.3f * float(std::sin(2.0 * M_PI * 441.0 * double(i) / 44100.0));
    tone[i] = {v, v};
  }
  engine::Engine e;
  e.play(tone, 44100, 0, tone.size(), true);
  ASSERT_FALSE(e.err) << *e.err;
  EXPECT_EQ(e.out_rate, 48000u);
  ASSERT_TRUE(e.start_recording()) << e.err.value_or("");

  int status = 0;
  void* client = jack.open("loopback-check", 1 /* JackNoStartServer */, &status);
  ASSERT_NE(client, nullptr);
  std::vector<std::string> outs = jack.app_ports(client, 2);
  std::vector<std::string> ins = jack.app_ports(client, 1);
  ASSERT_FALSE(outs.empty());
  ASSERT_FALSE(ins.empty());
  for (size_t i = 0; i < ins.size(); i++) EXPECT_EQ(jack.connect(client, outs[i % outs.size()].c_str(), ins[i].c_str()), 0);

  fixtures::wait_until([&] { return e.rec_status().first >= 1.0; });
  std::optional<audio::Buffer> take = e.stop_recording();
  e.stop();
  jack.close(client);
  ASSERT_TRUE(take);
  EXPECT_EQ(take->rate, 48000u);
  ASSERT_GE(take->len(), 24000u);
  // The last half second was recorded after the connection was made.
  float peak = 0;
  for (size_t i = take->len() - 24000; i < take->len(); i++) peak = std::max(peak, std::fabs(take->chans[0][i]));
  EXPECT_NEAR(peak, 0.3f, 0.02f);
}

// Left from the first channel, right from the second (the first again for
// mono, the second for more), through the small path and the threaded one.
TEST(FramesOf, ChannelsAndLengthsOnBothPaths) {
  for (size_t n : {size_t(0), size_t(7), (size_t(4) << 20) + 13}) {
    for (size_t chans : {1, 2, 3}) {
      audio::Buffer b{{}, 48000};
      for (size_t c = 0; c < chans; ++c) {
        audio::Plane p(n);
        for (size_t i = 0; i < n; ++i) p[i] = float(i % 1000) * 0.001f + float(c);
        b.chans.push_back(std::move(p));
      }
      const Frames f = engine::frames_of(b);
      ASSERT_EQ(f.size(), n) << chans << " channels";
      const size_t right = std::min<size_t>(chans, 2) - 1;
      size_t wrong = 0;
      for (size_t i = 0; i < n; ++i)
        wrong += f[i][0] != b.chans[0][i] || f[i][1] != b.chans[right][i];
      EXPECT_EQ(wrong, 0u) << n << " frames, " << chans << " channels";
    }
  }
  EXPECT_TRUE(engine::frames_of(audio::Buffer{}).empty());
}

// Made from planes read elsewhere: the whole frames while asked to go on, nothing
// once told to stop, on both paths.
TEST(FramesOf, StopsWhenToldBetweenSlices) {
  for (size_t n : {size_t(3) << 18, (size_t(4) << 20) + 13}) {
    audio::Buffer b{{audio::Plane(n, 0.5f), audio::Plane(n, -0.25f)}, 48000};
    std::atomic<int> asked{0};
    const std::optional<Frames> all = engine::frames_of(b.chans.data(), 2, [&] { return ++asked > 0; });
    ASSERT_TRUE(all);
    EXPECT_TRUE(*all == engine::frames_of(b)) << n;
    EXPECT_GE(asked.load(), 3);
    asked = 0;
    EXPECT_FALSE(engine::frames_of(b.chans.data(), 2, [&] { return ++asked < 2; })) << n;
  }
}
