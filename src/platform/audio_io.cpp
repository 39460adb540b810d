/*
 * Routes device listing, default settings and stream opening to PortAudio or to an in-process null
 * backend, whichever the first call to ask settled on. Opening yields a stopped stream that owns
 * its callbacks; starting it lets a PortAudio callback or the null backend's own thread move
 * samples and count frames. Destroying it ends that activity before its memory goes. Separate
 * mutexes cover the backend choice, PortAudio's start state with its open stream count, and the
 * null devices with their open streams.
 */
#include "platform/audio_io.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform::audio_io {

// ---- Streams ----

struct Stream {
  // StreamDeleter deletes through this base, so the virtual destructor is what runs each backend's
  // shutdown.
  virtual ~Stream() = default;
  virtual Status start() = 0;
  std::atomic<uint64_t> frames{0};
};

void StreamDeleter::operator()(Stream* s) const { delete s; }

Status start(Stream& s) { return s.start(); }
// Relaxed order is enough because the number stands alone: no other data is published through it.
uint64_t frames_done(const Stream& s) { return s.frames.load(std::memory_order_relaxed); }

namespace {

// ---- Backend choice ----

std::mutex g_choice_mu;
bool g_chosen = false;
Backend g_backend = Backend::PortAudio;
std::string g_host;  // "jack", "alsa" or empty for PortAudio's default host

// The caller must hold g_choice_mu. The environment is read on the first call only, and not at all
// if use_backend has already set g_chosen.
void choose_locked() {
  if (g_chosen) return;
  g_chosen = true;
  const char* env = std::getenv("QUILLON_AUDIO");
  std::string_view v = env ? env : "";
  if (v == "null") {
    g_backend = Backend::Null;
  } else {
    g_backend = Backend::PortAudio;
    if (v == "jack" || v == "alsa") g_host = std::string(v);
  }
}

bool debug_output() {
  const char* env = std::getenv("QUILLON_AUDIO_DEBUG");
  return env && *env && std::string_view(env) != "0";
}

// ---- PortAudio ----

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
// Must stay captureless and match the signature libjack expects, since it is installed through a
// plain function pointer.
void jack_quiet(const char*) {}

std::once_flag g_quiet_once;
std::mutex g_pa_mu;          // guards the three below
bool g_pa_up = false;        // PortAudio is started
PaError g_pa_init = paNoError;
int g_pa_streams = 0;        // open streams; PortAudio may not restart under them

// ALSA and libjack report every missing card and server on stderr; keep that
// off the user's terminal unless asked for.
void quiet_hosts() {
  // Runs before the first Pa_Initialize, because probing the hosts is what produces the messages.
  // The debug variable is therefore read once, and later changes to it have no effect.
  std::call_once(g_quiet_once, [] {
    if (debug_output()) return;
    snd_lib_error_set_handler(alsa_quiet);
    // libjack comes in with PortAudio; its hooks are found without linking it.
    using JackSetFn = void (*)(void (*)(const char*));
    for (const char* sym : {"jack_set_error_function", "jack_set_info_function"}) {
      // When libjack is not loaded the symbol is not found and the hook is simply skipped.
      if (void* f = dlsym(RTLD_DEFAULT, sym)) reinterpret_cast<JackSetFn>(f)(jack_quiet);
    }
  });
}

// Starts PortAudio once; the result of the start.
PaError pa_init() {
  quiet_hosts();
  std::lock_guard lk(g_pa_mu);
  if (!g_pa_up) {
    g_pa_init = Pa_Initialize();
    g_pa_up = true;  // a failed start is not retried on every call
  }
  // A remembered failure comes back to each caller until pa_rescan tries the start again.
  return g_pa_init;
}

// Holds g_pa_mu across the check and the restart, so pa_open cannot raise the stream count halfway
// through.
bool pa_rescan() {
  quiet_hosts();
  std::lock_guard lk(g_pa_mu);
  if (g_pa_streams > 0) return false;
  // Pa_Terminate must pair with a successful Pa_Initialize, so a failed start is not terminated.
  if (g_pa_up && g_pa_init == paNoError) Pa_Terminate();
  g_pa_init = Pa_Initialize();
  g_pa_up = true;
  return g_pa_init == paNoError;
}

// For a host-specific error PortAudio's own text is generic, so the message from the host API is
// preferred when there is one.
std::string pa_text(PaError e) {
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* h = Pa_GetLastHostErrorInfo();
    if (h && h->errorText && *h->errorText) return h->errorText;
  }
  const char* t = Pa_GetErrorText(e);
  return t ? t : "unknown error";
}

// Does not make the choice itself: the public functions call backend() first, which fills g_host
// from the environment. The name is copied so that g_choice_mu is not held during PortAudio calls.
// A negative result is a PortAudio error code.
PaHostApiIndex pa_host() {
  std::string host;
  {
    std::lock_guard lk(g_choice_mu);
    host = g_host;
  }
  if (host == "jack") return Pa_HostApiTypeIdToHostApiIndex(paJACK);
  if (host == "alsa") return Pa_HostApiTypeIdToHostApiIndex(paALSA);
  return Pa_GetDefaultHostApi();
}

Device pa_device(PaDeviceIndex i, const PaDeviceInfo& info) {
  Device d;
  d.name = info.name ? info.name : "";
  d.id = i;
  // Clamped before narrowing: a count of 65536 would otherwise wrap to 0, and a negative one would
  // turn into a large number.
  d.max_out = uint16_t(std::clamp(info.maxOutputChannels, 0, 65535));
  d.max_in = uint16_t(std::clamp(info.maxInputChannels, 0, 65535));
  d.default_rate = info.defaultSampleRate;
  return d;
}

Result<std::vector<Device>> pa_devices() {
  if (PaError e = pa_init(); e != paNoError) return err(pa_text(e));
  PaHostApiIndex h = pa_host();
  // A negative host index doubles as a PaError, so it can be turned into text directly.
  if (h < 0) return err(pa_text(h));
  const PaHostApiInfo* hi = Pa_GetHostApiInfo(h);
  if (!hi) return err("no audio host");
  std::vector<Device> out;
  for (int k = 0; k < hi->deviceCount; k++) {
    PaDeviceIndex i = Pa_HostApiDeviceIndexToDeviceIndex(h, k);
    // Device indices are global across hosts, while k counts within this host. An entry that
    // cannot be translated or described is left out rather than failing the whole list.
    const PaDeviceInfo* info = i >= 0 ? Pa_GetDeviceInfo(i) : nullptr;
    if (info) out.push_back(pa_device(i, *info));
  }
  return out;
}

// A failed start, a missing host and a host without a default device all give the same empty
// result.
std::optional<Device> pa_default(bool output) {
  if (pa_init() != paNoError) return std::nullopt;
  PaHostApiIndex h = pa_host();
  const PaHostApiInfo* hi = h >= 0 ? Pa_GetHostApiInfo(h) : nullptr;
  if (!hi) return std::nullopt;
  PaDeviceIndex i = output ? hi->defaultOutputDevice : hi->defaultInputDevice;
  if (i == paNoDevice) return std::nullopt;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
  if (!info) return std::nullopt;
  return pa_device(i, *info);
}

struct PaStreamBox final : Stream {
  PaStream* pa = nullptr;
  bool output = true;
  RenderFn render;
  InputFn input;
  ErrorFn on_error;
  uint16_t channels = 0;
  std::atomic<bool> closing{false};
  std::atomic<bool> reported{false};

  ~PaStreamBox() override {
    // Set before stopping, because Pa_StopStream triggers pa_finished, and fail() must not take a
    // requested close for a lost device.
    closing = true;
    if (pa) {
      Pa_StopStream(pa);
      Pa_CloseStream(pa);
      // The count drops only after the stream is closed, so pa_rescan cannot restart PortAudio
      // under it. When opening failed, pa is null and pa_open has already taken the count back.
      std::lock_guard lk(g_pa_mu);
      --g_pa_streams;
    }
  }

  Status start() override {
    PaError e = Pa_StartStream(pa);
    if (e != paNoError) return err(pa_text(e));
    return {};
  }

  void fail(const std::string& what) {
    // The exchange lets exactly one caller through, which keeps the error callback to a single
    // call even if threads race here.
    if (closing || reported.exchange(true)) return;
    if (on_error) on_error(what);
  }
};

int pa_callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) {
  auto* s = static_cast<PaStreamBox*>(user);
  // PortAudio counts frames and the callbacks count samples: 256 frames of stereo make n = 512.
  size_t n = size_t(frames) * s->channels;
  if (s->output) {
    auto* buf = static_cast<float*>(out);
    // Zeroed first, so whatever the render function leaves unwritten plays as silence.
    std::memset(buf, 0, n * sizeof(float));
    s->render(buf, n);
  } else if (in) {
    s->input(static_cast<const float*>(in), n);
  }
  s->frames.fetch_add(frames, std::memory_order_relaxed);
  return paContinue;
}

// A stream that finishes without being closed lost its device (or its server).
void pa_finished(void* user) { static_cast<PaStreamBox*>(user)->fail("the audio device stopped"); }

Result<StreamPtr> pa_open(const Device& d, const Config& c, bool output, RenderFn render, InputFn input,
                          ErrorFn on_error) {
  if (PaError e = pa_init(); e != paNoError) return err(pa_text(e));
  const PaDeviceInfo* info = Pa_GetDeviceInfo(d.id);
  if (!info) return err("the device is gone");
  if (c.channels == 0) return err("no channels");
  // The box's address is handed to PortAudio as user data. It stays valid because release() below
  // passes on the same heap object.
  auto box = std::make_unique<PaStreamBox>();
  box->output = output;
  box->render = std::move(render);
  box->input = std::move(input);
  box->on_error = std::move(on_error);
  box->channels = c.channels;
  PaStreamParameters p{};
  p.device = d.id;
  p.channelCount = c.channels;
  p.sampleFormat = paFloat32;
  p.suggestedLatency = output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
  unsigned long fpb = c.buffer_frames ? c.buffer_frames : paFramesPerBufferUnspecified;
  // Counted before it opens, so a restart cannot come between.
  {
    std::lock_guard lk(g_pa_mu);
    ++g_pa_streams;
  }
  // Each stream runs in one direction; the null parameter block tells PortAudio that the other
  // side is unused.
  PaError e = Pa_OpenStream(&box->pa, output ? nullptr : &p, output ? &p : nullptr, double(c.rate), fpb,
                            paNoFlag, pa_callback, box.get());
  if (e != paNoError) {
    // A null pa makes the destructor skip its own stop, close and decrement, so the count is not
    // lowered twice.
    box->pa = nullptr;
    std::lock_guard lk(g_pa_mu);
    --g_pa_streams;
    return err(pa_text(e));
  }
  // PortAudio accepts this hook only while the stream is stopped, so it is set here, before anyone
  // can call start().
  Pa_SetStreamFinishedCallback(box->pa, pa_finished);
  return StreamPtr(box.release());
}

// ---- Null backend ----

std::mutex g_null_mu;
NullSetup g_null = null_default();

struct NullStream;
// Holds plain pointers without owning them. Each stream is added by null_open and removes itself
// first thing in its destructor.
std::vector<NullStream*> g_null_open;  // guarded by g_null_mu

struct NullStream final : Stream {
  bool output = true;
  RenderFn render;
  InputFn input;
  ErrorFn on_error;
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint32_t buffer_frames = 512;
  double pace = 1.0;
  uint64_t limit = 0;
  NullSignal signal;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::string failure;  // set by null_fail_all
  std::thread thread;

  ~NullStream() override {
    {
      // Leaving the list first means null_fail_all can no longer reach this object. The two
      // mutexes are taken one after the other here, not nested, while null_fail_all takes
      // g_null_mu and then mu.
      std::lock_guard lk(g_null_mu);
      std::erase(g_null_open, this);
    }
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  Status start() override {
    // The handle stays joinable even after run() has returned, so a second start does nothing and
    // a failed or finished stream is not revived.
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    return {};
  }

  void run() {
    std::vector<float> buf(size_t(buffer_frames) * channels);
    using clock = std::chrono::steady_clock;
    // 512 frames at 48000 Hz and pace 1 give about 10.7 ms, and pace 10 gives about 1.07 ms. A
    // pace of 0 or less gives a zero period, and the loop then runs without waiting.
    const auto period = pace > 0 ? std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                                       double(buffer_frames) / double(rate) / pace))
                                 : clock::duration::zero();
    // Like a real device, the first buffer is due one period after the start.
    auto next = clock::now() + period;
    uint64_t done = 0;
    for (;;) {
      std::string failed;
      {
        std::unique_lock lk(mu);
        // Wakes early for a stop or a failure. Without a period there is no wait, but both flags
        // are still looked at before each buffer.
        if (period.count() > 0) cv.wait_until(lk, next, [&] { return stop || !failure.empty(); });
        if (stop) return;
        // Copied out so that on_error runs without mu held. Stop is tested first, so a stream
        // being closed reports nothing.
        failed = failure;
      }
      if (!failed.empty()) {
        if (on_error) on_error(failed);
        return;
      }
      if (limit && done >= limit) {
        // A device that ran its course stays silent until closed.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop; });
        return;
      }
      size_t n = buffer_frames;
      // The last buffer is cut to fit: with a limit of 1000 and 512-frame buffers, the calls get
      // 512 and then 488 frames.
      if (limit) n = size_t(std::min<uint64_t>(n, limit - done));
      if (output) {
        std::fill(buf.begin(), buf.begin() + ptrdiff_t(n * channels), 0.0f);
        render(buf.data(), n * channels);
      } else {
        if (signal)
          signal(buf.data(), n, channels, done);
        else
          std::fill(buf.begin(), buf.begin() + ptrdiff_t(n * channels), 0.0f);
        input(buf.data(), n * channels);
      }
      done += n;
      frames.store(done, std::memory_order_relaxed);
      if (period.count() > 0) {
        next += period;
        // After a long stall, resume the pace instead of bursting to catch up.
        auto now = clock::now();
        // Lags of up to eight periods, about 85 ms at the default settings, are made up with
        // back-to-back buffers. Beyond that the schedule restarts from now and the missed time is
        // dropped.
        if (now - next > period * 8) next = now;
      }
    }
  }
};

Result<StreamPtr> null_open(const Device& d, const Config& c, bool output, RenderFn render, InputFn input,
                            ErrorFn on_error) {
  // Must be declared before the lock: on an error return the lock is then released first, and the
  // stream's destructor can take g_null_mu itself. The other way round it would deadlock.
  auto s = std::make_unique<NullStream>();
  std::lock_guard lk(g_null_mu);
  // The id is a position in the device list, which set_null may have replaced since the Device was
  // made; comparing the name catches a different device at the same position.
  if (d.id < 0 || size_t(d.id) >= g_null.devices.size() || g_null.devices[size_t(d.id)].name != d.name)
    return err("the device is gone");
  if (c.channels == 0) return err("no channels");
  if (c.rate == 0) return err("Invalid sample rate");
  s->output = output;
  s->render = std::move(render);
  s->input = std::move(input);
  s->on_error = std::move(on_error);
  s->channels = c.channels;
  s->rate = c.rate;
  s->buffer_frames = c.buffer_frames ? c.buffer_frames : 512;
  // Pace, limit and signal are copied, so a later set_null leaves this stream as it is.
  s->pace = g_null.pace;
  s->limit = g_null.frame_limit;
  s->signal = g_null.signal;
  g_null_open.push_back(s.get());
  return StreamPtr(s.release());
}

Device null_device(const NullDevice& n, size_t i) {
  Device d;
  d.name = n.name;
  d.id = int(i);
  d.max_out = n.out_channels;
  d.max_in = n.in_channels;
  d.default_rate = n.rate;
  return d;
}

}  // namespace

Backend backend() {
  std::lock_guard lk(g_choice_mu);
  choose_locked();
  return g_backend;
}

void use_backend(Backend b, std::string host) {
  std::lock_guard lk(g_choice_mu);
  // Marks the choice as made, so choose_locked will not overwrite it from the environment.
  g_chosen = true;
  g_backend = b;
  g_host = std::move(host);
}

bool rescan() {
  if (backend() == Backend::PortAudio) return pa_rescan();
  return true;  // the null devices are always current
}

Result<std::vector<Device>> devices() {
  if (backend() == Backend::PortAudio) return pa_devices();
  std::lock_guard lk(g_null_mu);
  if (g_null.list_fails) return err("the devices cannot be listed");
  std::vector<Device> out;
  for (size_t i = 0; i < g_null.devices.size(); i++) out.push_back(null_device(g_null.devices[i], i));
  return out;
}

std::optional<Device> default_device(bool output) {
  if (backend() == Backend::PortAudio) return pa_default(output);
  std::lock_guard lk(g_null_mu);
  int i = output ? g_null.default_out : g_null.default_in;
  // Covers -1 for no default as well as an index past the end of the list.
  if (i < 0 || size_t(i) >= g_null.devices.size()) return std::nullopt;
  return null_device(g_null.devices[size_t(i)], size_t(i));
}

Result<Config> default_config(const Device& d, bool output) {
  Config c;
  if (backend() == Backend::PortAudio) {
    const PaDeviceInfo* info = pa_init() == paNoError ? Pa_GetDeviceInfo(d.id) : nullptr;
    if (!info) return err("the device is gone");
    int maxc = output ? info->maxOutputChannels : info->maxInputChannels;
    if (maxc <= 0) return err(output ? "the device has no output channels" : "the device has no input channels");
    // A device with 8 channels is opened with 2, a mono one with 1.
    c.channels = uint16_t(std::min(maxc, 2));
    double r = std::round(info->defaultSampleRate);
    // Written as a negated range so that NaN fails too; the upper bound keeps the conversion to
    // uint32_t in range.
    if (!(r >= 1 && r <= 1e7)) return err("the device reports no sample rate");
    c.rate = uint32_t(r);
    // Zero leaves the buffer size to PortAudio; pa_open turns it into
    // paFramesPerBufferUnspecified.
    c.buffer_frames = 0;
    return c;
  }
  std::lock_guard lk(g_null_mu);
  if (d.id < 0 || size_t(d.id) >= g_null.devices.size() || g_null.devices[size_t(d.id)].name != d.name)
    return err("the device is gone");
  const NullDevice& n = g_null.devices[size_t(d.id)];
  c.channels = output ? n.out_channels : n.in_channels;
  if (c.channels == 0) return err(output ? "the device has no output channels" : "the device has no input channels");
  c.rate = n.rate;
  c.buffer_frames = n.buffer_frames;
  return c;
}

Result<StreamPtr> open_output(const Device& d, const Config& c, RenderFn render, ErrorFn on_error) {
  if (backend() == Backend::PortAudio) return pa_open(d, c, true, std::move(render), {}, std::move(on_error));
  return null_open(d, c, true, std::move(render), {}, std::move(on_error));
}

Result<StreamPtr> open_input(const Device& d, const Config& c, InputFn input, ErrorFn on_error) {
  if (backend() == Backend::PortAudio) return pa_open(d, c, false, {}, std::move(input), std::move(on_error));
  return null_open(d, c, false, {}, std::move(input), std::move(on_error));
}

NullSetup null_default() {
  NullSetup s;
  // The fields are name, output channels, input channels, rate and buffer frames; the default
  // indices below depend on this order of devices.
  s.devices = {{"Null Output", 2, 0, 48000, 512}, {"Null Input", 0, 1, 48000, 512}};
  s.default_out = 0;
  s.default_in = 1;
  return s;
}

void set_null(NullSetup s) {
  std::lock_guard lk(g_null_mu);
  g_null = std::move(s);
}

// Holding g_null_mu throughout keeps the listed streams alive, since a destructor must take it to
// leave the list. Each stream's own thread then reports the failure and ends; one not yet started
// reports it once started.
void null_fail_all(const std::string& what) {
  std::lock_guard lk(g_null_mu);
  for (NullStream* s : g_null_open) {
    {
      std::lock_guard sl(s->mu);
      s->failure = what;
    }
    s->cv.notify_all();
  }
}

}  // namespace platform::audio_io
