// Audio devices: enumeration, default stream settings, float output and input
// streams with callbacks. Two backends sit behind the one interface: PortAudio
// (the real devices) and an in-process null backend whose devices are driven by
// a timer thread, for tests and headless runs (QUILLON_AUDIO=null).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::audio_io {

enum class Backend : uint8_t { PortAudio, Null };

// The backend in use. Chosen once from QUILLON_AUDIO ("null" picks the null
// backend; "jack" or "alsa" pick that PortAudio host; anything else PortAudio's
// default host) unless `use_backend` chose first.
Backend backend();
// Switches backend for devices and streams opened from now on; `host` names a
// PortAudio host ("jack", "alsa"; empty: PortAudio's default host).
void use_backend(Backend b, std::string host = {});

struct Device {
  std::string name;  // display name
  int id = -1;       // backend's own index
  uint16_t max_out = 0;
  uint16_t max_in = 0;
  double default_rate = 0;
};

// Default stream settings of a device for one direction.
struct Config {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint32_t buffer_frames = 0;  // 0: the backend picks
};

// Lists the devices afresh. PortAudio learns of devices only when it starts, so it
// is started again, which is done only while none of its streams is open (with one
// open the old list stays). True when the list was renewed.
bool rescan();
// Devices of the current host in enumeration order; an error when the host
// cannot list them.
Result<std::vector<Device>> devices();
// The host's default output (or input) device; none when there is none.
std::optional<Device> default_device(bool output);
// Output: min(device maximum, 2) channels; input: mono or stereo as the device
// allows; the device's default rate.
Result<Config> default_config(const Device& d, bool output);

// Interleaved float samples, `count` samples (not frames). The output buffer
// arrives zeroed.
using RenderFn = std::function<void(float* out, size_t count)>;
using InputFn = std::function<void(const float* in, size_t count)>;
// Called at most once, from any thread, when a running stream fails or ends
// without being asked to.
using ErrorFn = std::function<void(const std::string& what)>;

struct Stream;
struct StreamDeleter {
  void operator()(Stream* s) const;
};
// Closing (destroying) a stream stops it and waits for its callbacks to end.
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

Result<StreamPtr> open_output(const Device& d, const Config& c, RenderFn render, ErrorFn on_error);
Result<StreamPtr> open_input(const Device& d, const Config& c, InputFn input, ErrorFn on_error);
Status start(Stream& s);
// Frames handed to the callback so far.
uint64_t frames_done(const Stream& s);

// ---- Null backend set-up (tests) ----

struct NullDevice {
  std::string name;
  uint16_t out_channels = 0;  // default channel counts; 0 = no such direction
  uint16_t in_channels = 0;
  uint32_t rate = 48000;
  uint32_t buffer_frames = 512;
};

// Fills `frames` frames of `channels` interleaved input samples; `first` is the
// stream's frame count before this buffer.
using NullSignal = std::function<void(float* buf, size_t frames, uint16_t channels, uint64_t first)>;

struct NullSetup {
  std::vector<NullDevice> devices;
  int default_out = -1;  // index into devices, -1 = none
  int default_in = -1;
  bool list_fails = false;  // enumeration reports an error
  double pace = 1.0;        // 1 = real time, 10 = ten times faster, 0 = unpaced
  uint64_t frame_limit = 0; // a stream stops calling back after this many frames (0 = never)
  NullSignal signal;        // input signal; silence when empty
};

// "Null Output" (stereo) and "Null Input" (mono), 48 kHz, 512-frame buffers,
// real-time pace, silent input.
NullSetup null_default();
// Replaces the null devices for streams opened from now on.
void set_null(NullSetup s);
// Makes every open null stream fail with `what` (as a device that went away).
void null_fail_all(const std::string& what);

}  // namespace platform::audio_io
