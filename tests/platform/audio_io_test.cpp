/*
 * Exercises the audio device layer, first with its Null backend, whose devices are described by a
 * NullSetup, then with PortAudio on a machine without a sound card. The stream tests install a
 * setup, look up a device and its config, open a stream with callbacks, start it, wait on a
 * counter and reset the stream. Callbacks run on another thread, so what they touch is atomic,
 * locked, or read after the reset has waited for that thread. Backend and setup are process-wide,
 * so the fixture selects them before each Null test, and the PortAudio test switches the backend
 * itself.
 */
#include "platform/audio_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../support/fixtures.h"
#include "core/engine.h"

using namespace std::chrono_literals;

namespace {

struct NullIo : ::testing::Test {
  void SetUp() override {
    platform::audio_io::use_backend(platform::audio_io::Backend::Null);
    platform::audio_io::set_null(platform::audio_io::null_default());
  }
  void TearDown() override { platform::audio_io::set_null(platform::audio_io::null_default()); }
};

using fixtures::wait_until;

}  // namespace

TEST_F(NullIo, EnumerationAndDefaults) {
  Result<std::vector<platform::audio_io::Device>> devs = platform::audio_io::devices();
  ASSERT_TRUE(devs);
  ASSERT_EQ(devs->size(), 2u);
  // The later tests rely on this order: index 0 is the output and index 1 the input they adjust.
  EXPECT_EQ((*devs)[0].name, "Null Output");
  EXPECT_EQ((*devs)[0].max_out, 2);
  EXPECT_EQ((*devs)[0].max_in, 0);
  EXPECT_EQ((*devs)[1].name, "Null Input");
  EXPECT_EQ((*devs)[1].max_in, 1);

  std::optional<platform::audio_io::Device> out = platform::audio_io::default_device(true);
  std::optional<platform::audio_io::Device> in = platform::audio_io::default_device(false);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->name, "Null Output");
  EXPECT_EQ(in->name, "Null Input");
  Result<platform::audio_io::Config> c = platform::audio_io::default_config(*out, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rate, 48000u);
  EXPECT_EQ(c->channels, 2);
  EXPECT_EQ(c->buffer_frames, 512u);
  EXPECT_FALSE(platform::audio_io::default_config(*out, false));  // no input channels

  platform::audio_io::NullSetup none;
  none.list_fails = true;
  platform::audio_io::set_null(none);
  EXPECT_FALSE(platform::audio_io::devices());
  EXPECT_FALSE(platform::audio_io::default_device(true));
  // A device handle from before the change is refused, not used.
  EXPECT_FALSE(platform::audio_io::default_config(*out, true));
  EXPECT_FALSE(platform::audio_io::open_output(*out, *c, [](float*, size_t) {}, {}));
}

TEST_F(NullIo, OutputStreamPacingAndStop) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.devices[0].buffer_frames = 480;  // 10 ms at 48 kHz
  platform::audio_io::set_null(s);
  // Looked up after set_null, so that the config carries the new 480-frame buffer.
  platform::audio_io::Device d = *platform::audio_io::default_device(true);
  platform::audio_io::Config c = *platform::audio_io::default_config(d, true);

  std::atomic<int> calls{0};
  std::atomic<bool> zeroed{true};
  std::atomic<size_t> count{0};
  Result<platform::audio_io::StreamPtr> st = platform::audio_io::open_output(
      d, c,
      [&](float* out, size_t n) {
        for (size_t i = 0; i < n; i++) {
          if (out[i] != 0.0f) zeroed = false;
          out[i] = 1.0f;  // the next buffer must arrive zeroed again
        }
        count = n;
        calls++;
      },
      {});
  ASSERT_TRUE(st) << st.error();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 0);  // nothing before start
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::audio_io::start(**st));
  ASSERT_TRUE(wait_until([&] { return calls >= 10; }));
  // Ten calls span nine gaps of 10 ms if the first comes at once, hence the 90 ms limit below
  // rather than 100.
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // Paced: ten 10 ms buffers cannot come in much less than 100 ms (a lower
  // bound only; a slow machine never fails it).
  EXPECT_GE(elapsed, 90ms);
  // The callback's n counts samples across channels, 480 frames * 2 = 960, while frames_done
  // counts frames.
  EXPECT_EQ(count.load(), 960u);
  EXPECT_TRUE(zeroed);
  EXPECT_GE(platform::audio_io::frames_done(**st), 10u * 480);

  st->reset();  // closing waits for the callback thread
  // Read after the reset, when no callback can still be running; read earlier, a late call would
  // look like a failure.
  int after = calls;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), after);
}

TEST_F(NullIo, InputSignalFrameLimitAndFailure) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.devices[1].in_channels = 2;
  s.devices[1].buffer_frames = 100;
  s.pace = 0;
  s.frame_limit = 250;
  // Writes the running frame number to both channels, so a lost, repeated or swapped buffer shows
  // up as a wrong value.
  s.signal = [](float* buf, size_t n, uint16_t ch, uint64_t first) {
    for (size_t k = 0; k < n; k++)
      for (size_t c = 0; c < ch; c++) buf[k * ch + c] = float(first + k);
  };
  platform::audio_io::set_null(s);
  platform::audio_io::Device d = *platform::audio_io::default_device(false);
  platform::audio_io::Config c = *platform::audio_io::default_config(d, false);
  EXPECT_EQ(c.channels, 2);

  std::mutex mu;
  std::vector<float> got;
  std::vector<size_t> sizes;
  Result<platform::audio_io::StreamPtr> st = platform::audio_io::open_input(
      d, c,
      [&](const float* in, size_t n) {
        std::lock_guard lk(mu);
        got.insert(got.end(), in, in + n);
        sizes.push_back(n);
      },
      {});
  ASSERT_TRUE(st);
  ASSERT_TRUE(platform::audio_io::start(**st));
  ASSERT_TRUE(wait_until([&] { return platform::audio_io::frames_done(**st) == 250; }));
  std::this_thread::sleep_for(10ms);  // a device past its limit stays quiet
  {
    std::lock_guard lk(mu);
    // The 250-frame limit cuts the last buffer short: 100, 100 and 50 frames, doubled for two
    // channels.
    EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 100}));
    ASSERT_EQ(got.size(), 500u);
    for (size_t i = 0; i < 250; i++) ASSERT_EQ(got[2 * i + 1], float(i));
  }
  // Ends the callbacks before the setup changes and while got and sizes, which they hold by
  // reference, still exist.
  st->reset();

  // A device that goes away reports once through the error callback.
  s.frame_limit = 0;
  s.pace = 1;
  platform::audio_io::set_null(s);
  std::atomic<int> errors{0};
  std::string what;
  Result<platform::audio_io::StreamPtr> st2 = platform::audio_io::open_input(
      d, c, [](const float*, size_t) {},
      [&](const std::string& w) {
        // A plain string written on the callback thread. It is set before the counter rises and
        // read only after the reset, so the two threads never touch it together.
        what = w;
        errors++;
      });
  ASSERT_TRUE(st2);
  ASSERT_TRUE(platform::audio_io::start(**st2));
  platform::audio_io::null_fail_all("unplugged");
  ASSERT_TRUE(wait_until([&] { return errors > 0; }));
  // Closing first also makes the count final: no second report can arrive after the check.
  st2->reset();
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(what, "unplugged");
}

// The real device layer with no sound card: an error text, never a crash.
// The ALSA host is chosen so a JACK server started for other tests is not seen.
TEST(PortAudioIo, NoDeviceGivesTheEngineError) {
  platform::audio_io::use_backend(platform::audio_io::Backend::PortAudio, "alsa");
  ::testing::internal::CaptureStderr();
  Result<std::vector<platform::audio_io::Device>> devs = platform::audio_io::devices();
  std::string noise = ::testing::internal::GetCapturedStderr();
  // ALSA's complaints about missing cards stay off the terminal.
  if (!std::getenv("QUILLON_AUDIO_DEBUG")) {
    EXPECT_EQ(noise.find("ALSA lib"), std::string::npos) << noise;
  }
  // The engine checks need a machine with no output; the listing and stderr checks above have run
  // by then.
  if (platform::audio_io::default_device(true)) GTEST_SKIP() << "this machine has a sound output";

  engine::Engine e;
  e.play(engine::Frames(100), 44100, 0, 100, false);
  EXPECT_EQ(e.err, "No audio output found");
  EXPECT_FALSE(e.is_playing());
  EXPECT_FALSE(e.out_stream);
  // A machine can have a microphone and no output, so recording is checked only when an input is
  // missing too.
  if (!platform::audio_io::default_device(false)) {
    EXPECT_FALSE(e.start_recording());
    EXPECT_EQ(e.err, "No microphone found");
  }
}
