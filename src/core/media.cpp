// Opening media files: reader dispatch, the decoding library path, track labels,
// the track mix and the fallback decoder.
#include "core/media.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <FLAC/stream_decoder.h>
#include <sndfile.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "base/parallel.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "core/byteorder.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "core/numeric.h"
#include "platform/cpu.h"
#include "platform/files.h"

namespace media {

namespace {

// The decoding library and the hundred libraries it needs are loaded with the
// first file that is read through it, not when the program starts.
#define QUILLON_AV_FUNCTIONS(X) \
  X(av_dict_get) \
  X(av_find_best_stream) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_move_ref) \
  X(av_frame_unref) \
  X(av_free) \
  X(av_freep) \
  X(av_get_bits_per_sample) \
  X(av_get_bytes_per_sample) \
  X(av_get_packed_sample_fmt) \
  X(av_log_set_level) \
  X(av_malloc) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_move_ref) \
  X(av_packet_unref) \
  X(av_read_frame) \
  X(av_rescale_q) \
  X(av_sample_fmt_is_planar) \
  X(av_strerror) \
  X(avcodec_alloc_context3) \
  X(avcodec_descriptor_get) \
  X(avcodec_find_decoder) \
  X(avcodec_free_context) \
  X(avcodec_get_name) \
  X(avcodec_open2) \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame) \
  X(avcodec_send_packet) \
  X(avformat_alloc_context) \
  X(avformat_close_input) \
  X(avformat_find_stream_info) \
  X(avformat_open_input) \
  X(avio_alloc_context) \
  X(avio_context_free)

struct Library {
#define QUILLON_AV_MEMBER(f) decltype(&::f) f = nullptr;
  QUILLON_AV_FUNCTIONS(QUILLON_AV_MEMBER)
#undef QUILLON_AV_MEMBER
  std::string error;  // empty once every function is found
};

const Library& lib() {
  static const Library l = [] {
    Library out;
    // The library the headers describe; its own dependencies come with it.
    const char* name = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
    void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      out.error = fmt::format("Cannot load the decoding library: {}", e ? e : name);
      return out;
    }
    std::string missing;
#define QUILLON_AV_LOOKUP(f)                                                   \
  out.f = reinterpret_cast<decltype(&::f)>(dlsym(h, #f));                      \
  if (!out.f) missing += missing.empty() ? #f : ", " #f;
    QUILLON_AV_FUNCTIONS(QUILLON_AV_LOOKUP)
#undef QUILLON_AV_LOOKUP
    if (!missing.empty()) out.error = fmt::format("Cannot load the decoding library: {} missing", missing);
    else out.av_log_set_level(AV_LOG_QUIET);  // failures reach the user as messages; its own log is noise there
    return out;
  }();
  return l;
}

bool valid_utf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { i++; continue; }
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  lib().av_strerror(code, buf, sizeof buf);
  return buf;
}

// "48 kHz", "44.1 kHz".
std::string khz(uint32_t rate) {
  std::string s = fmt::format("{:.1f} kHz", double(rate) / 1000.0);
  size_t p = s.find(".0 kHz");
  if (p != std::string::npos) s.replace(p, 6, " kHz");
  return s;
}

// ---- The decoding library -------------------------------------------------

// Never shown: a conversion made while decoding starts over without it.
constexpr const char* kRateChanged = "the sample rate changed while decoding";

constexpr int kReadBuffer = 65536;

int read_fd(void* opaque, uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    ssize_t n = ::read(fd, buf, size_t(size));
    if (n > 0) return int(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    if (fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t r = ::lseek(fd, off_t(offset), whence);
  return r < 0 ? AVERROR(errno) : int64_t(r);
}

// Demuxers never open further files or URLs named inside the one the user chose
// (playlists, external references): only that file is read.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// One open file with its buffered stream and probed container.
struct Input {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (fmt) lib().avformat_close_input(&fmt);
    if (io) {
      lib().av_freep(&io->buffer);
      lib().avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }
};

Status probe_input(Input& in, const std::string& path);

Status open_input(Input& in, const std::string& path) {
  auto fd = fileio::open_regular_or(path, "Cannot open file");
  if (!fd) return fd.take_err();
  in.fd = *fd;
  return probe_input(in, path);
}

// A file already open, read from its start through a descriptor of its own.
Status open_input(Input& in, int fd, const std::string& path) {
  Result<int> own = fileio::rewound_copy(fd);
  if (!own) return own.take_err();
  in.fd = *own;
  return probe_input(in, path);
}

Status probe_input(Input& in, const std::string& path) {
  if (!lib().error.empty()) return err(lib().error);
  auto* buf = static_cast<unsigned char*>(lib().av_malloc(kReadBuffer));
  if (!buf) audio::fatal("out of memory");
  in.io = lib().avio_alloc_context(buf, kReadBuffer, 0, &in.fd, read_fd, nullptr, seek_fd);
  if (!in.io) {
    lib().av_free(buf);
    audio::fatal("out of memory");
  }
  in.fmt = lib().avformat_alloc_context();
  if (!in.fmt) audio::fatal("out of memory");
  in.fmt->pb = in.io;
  in.fmt->io_open = refuse_open;
  // The name only carries the extension hint; the data comes from the stream above.
  std::string ext = paths::extension(path);
  std::string hint = !ext.empty() && valid_utf8(ext) ? "hint." + ext : std::string();
  int r = lib().avformat_open_input(&in.fmt, hint.c_str(), nullptr, nullptr);
  if (r < 0) return errf("Unknown format: {}", av_text(r));  // fmt freed by the library
  // Fills parameters that some containers only give in their packets; what it
  // cannot find stays undeclared.
  (void)lib().avformat_find_stream_info(in.fmt, nullptr);
  return {};
}

// Measures the blocks of sound the decoder lets go, on a thread of its own, so
// that decoding and measuring run side by side. A few blocks wait at most, and
// their planes come back for the next blocks, so nothing is allocated anew.
class LevelsWorker {
 public:
  explicit LevelsWorker(size_t tracks) : out_(tracks), th_([this] { run(); }) {}
  ~LevelsWorker() {
    if (th_.joinable()) (void)finish();
  }
  LevelsWorker(const LevelsWorker&) = delete;
  LevelsWorker& operator=(const LevelsWorker&) = delete;
  // Frames [0, frames) of the planes are measured.
  void push(size_t track, std::vector<audio::Plane> planes, size_t frames) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < kQueued; });
    q_.push_back(Block{track, std::move(planes), frames});
    cv_.notify_all();
  }
  // Planes of a measured block, for the next one (empty when none is back yet).
  std::vector<audio::Plane> spare() {
    std::lock_guard lk(mu_);
    if (spare_.empty()) return {};
    std::vector<audio::Plane> p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  std::vector<Levels> finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
    return std::move(out_);
  }

 private:
  static constexpr size_t kQueued = 4;
  struct Block {
    size_t track = 0;
    std::vector<audio::Plane> planes;
    size_t frames = 0;
  };
  void run() {
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !q_.empty() || done_; });
      if (q_.empty()) return;
      Block b = std::move(q_.front());
      q_.pop_front();
      cv_.notify_all();
      lk.unlock();
      out_[b.track].add(b.planes, 0, b.frames);
      for (audio::Plane& p : b.planes) p.clear();
      lk.lock();
      if (spare_.size() < kQueued + 1) spare_.push_back(std::move(b.planes));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> q_;
  std::vector<std::vector<audio::Plane>> spare_;
  bool done_ = false;
  std::vector<Levels> out_;  // written by the thread until finish
  std::thread th_;
};

struct Track {
  int stream = -1;
  AVCodecContext* dec = nullptr;
  std::string label;
  uint32_t rate = 0;
  int64_t declared = -1;  // frames the container declares, -1 when none is exact
  int64_t reserve = 0;    // frames reserved up front: the declared length, as far as the file can hold it
  audio::Intake in;       // the decoded sound, converted as it comes when `to` changes it
  const audio::Target* to = nullptr;
  uint32_t first_rate = 0;  // of the first decoded frame, which the conversion is made for
  Status failed;            // why decoding cannot go on
  bool open = false;        // planes created by the first decoded frame
  // When set, the sound is measured and let go as it decodes, not kept.
  LevelsWorker* levels = nullptr;
  size_t slot = 0;  // this track's number for `levels`
  Levels* own = nullptr;  // or measured here, on the thread that decodes it
  // When set, decoded frames are taken (turned into samples, converted,
  // measured) there, on a thread beside the decoding.
  class FramePipe* pipe = nullptr;
};

struct Decoders {
  std::vector<Track> tracks;
  ~Decoders() {
    for (Track& t : tracks) lib().avcodec_free_context(&t.dec);
  }
};

// Channels a codec parameter set or frame declares: the count of its channel
// description (set mask bits, explicit count or ambisonic channels alike).
size_t declared_channels(const AVChannelLayout& l) { return l.nb_channels > 0 ? size_t(l.nb_channels) : 0; }

// Decoded samples as floats: the decoding library's integer formats and the WAV
// reader's give the same value for the same sample.
inline float sample_u8(uint8_t x) { return float(int(x) - 128) * (1.0f / 128.0f); }
inline float sample_s16(int16_t x) { return float(x) * (1.0f / 32768.0f); }
inline float sample_s32(int32_t x) { return float(x) * (1.0f / 2147483648.0f); }
inline float sample_f64(double x) { return float(x); }

template <typename T, typename Conv>
void deal(const AVFrame* f, size_t width, std::vector<audio::Plane>& planes, bool planar, Conv conv) {
  size_t n = size_t(f->nb_samples);
  size_t use = std::min(width, planes.size());
  // Converted in small blocks and appended: the planes grow without being
  // zero-filled first.
  constexpr size_t kBlock = 1024;
  float block[kBlock];
  for (size_t j = 0; j < use; j++) {
    audio::Plane& p = planes[j];
    for (size_t at = 0; at < n; at += kBlock) {
      size_t k = std::min(kBlock, n - at);
      if (planar) {
        const T* src = reinterpret_cast<const T*>(f->extended_data[j]) + at;
        for (size_t i = 0; i < k; i++) block[i] = conv(src[i]);
      } else {
        const T* src = reinterpret_cast<const T*>(f->data[0]) + at * width + j;
        for (size_t i = 0; i < k; i++) block[i] = conv(src[i * width]);
      }
      p.insert(p.end(), block, block + k);
    }
  }
}

enum class Outcome {
  More,
  Stop,     // the rest cannot be decoded: what was decoded is kept
  Restart,  // the rate changed under the conversion: decode again without it
  Fail,     // Track::failed says why
};

// Padding the library may leave at the end of a sound, which trim_to_declared
// cuts off: the conversion waits for these last frames until the end.
constexpr size_t kMaxPadding = 8192;

// Sets up a track's planes on its first decoded frame: converted as they come
// when the opener asks for a format the sound is not in.
Outcome open_track(Track& t, size_t width) {
  t.in.planes.assign(width, {});
  t.open = true;
  t.first_rate = t.rate;
  // One allocation for the whole sound when the container states its length; a
  // longer sound grows the planes as it decodes.
  const size_t want = t.reserve > 0 ? size_t(t.reserve) + 16384 : 0;
  if (t.to && t.to->changes(width, t.rate) && rate_supported(t.rate)) {
    const size_t chans = t.to->chans_for(width);
    const uint64_t out = audio::resampled_len(want, t.rate, t.to->rate);
    t.failed = audio::check_memory(out * chans * sizeof(float));
    if (!t.failed.ok()) return Outcome::Fail;
    t.in.conv.emplace(width, t.rate, chans, t.to->rate);
    t.in.hold = kMaxPadding;
    t.in.conv->reserve(want);
    for (audio::Plane& p : t.in.conv->out.chans) audio::prefer_large_pages(p);
    for (audio::Plane& p : t.in.planes) p.reserve((size_t(1) << 17) + kMaxPadding);
  } else if (want > 0) {
    for (audio::Plane& p : t.in.planes) {
      p.reserve(want);
      audio::prefer_large_pages(p);
    }
  }
  return Outcome::More;
}

// Frames a measured track holds back before letting them go.
constexpr size_t kMeasureStep = size_t(1) << 16;

// Hands the frames of a measured track that no later cut can remove to its
// measurer, and lets go of them: all of them once the track is finished. The
// planes go whole; only the frames held back are copied into fresh ones.
void let_go(Track& t, bool all) {
  if ((!t.levels && !t.own) || t.in.planes.empty()) return;
  const size_t have = t.in.frames();
  const size_t sure = all ? have : have > kMaxPadding ? have - kMaxPadding : 0;
  if (sure <= t.in.base || (!all && sure < t.in.base + kMeasureStep)) return;
  const size_t k = sure - t.in.base;
  if (t.own) {
    // Measured on the track's own thread: the held-back frames move to the front.
    t.own->add(t.in.planes, 0, k);
    for (audio::Plane& p : t.in.planes) p.erase(p.begin(), p.begin() + ptrdiff_t(k));
  } else {
    std::vector<audio::Plane> rest = t.levels->spare();
    rest.resize(t.in.planes.size());
    for (size_t c = 0; c < rest.size(); c++) {
      const audio::Plane& p = t.in.planes[c];
      rest[c].assign(p.begin() + ptrdiff_t(k), p.end());
    }
    std::swap(rest, t.in.planes);
    t.levels->push(t.slot, std::move(rest), k);
  }
  t.in.base = sure;
}

// Appends one decoded frame to its track: sample j of each frame goes to plane j
// when the track has that plane.
Outcome take_frame(Track& t, const AVFrame* f) {
  if (f->sample_rate > 0) t.rate = uint32_t(f->sample_rate);
  size_t width = std::max<size_t>(declared_channels(f->ch_layout), 1);
  if (!t.open) {
    if (Outcome o = open_track(t, width); o != Outcome::More) return o;
  } else if (t.to && t.rate != t.first_rate) {
    return Outcome::Restart;
  }
  std::vector<audio::Plane>& planes = t.in.planes;
  auto fmt_ = AVSampleFormat(f->format);
  bool planar = lib().av_sample_fmt_is_planar(fmt_);
  switch (lib().av_get_packed_sample_fmt(fmt_)) {
    case AV_SAMPLE_FMT_U8: deal<uint8_t>(f, width, planes, planar, sample_u8); break;
    case AV_SAMPLE_FMT_S16: deal<int16_t>(f, width, planes, planar, sample_s16); break;
    case AV_SAMPLE_FMT_S32: deal<int32_t>(f, width, planes, planar, sample_s32); break;
    case AV_SAMPLE_FMT_S64:
      deal<int64_t>(f, width, planes, planar,
                    [](int64_t x) { return float(double(x) / 9223372036854775808.0); });
      break;
    case AV_SAMPLE_FMT_FLT: deal<float>(f, width, planes, planar, [](float x) { return x; }); break;
    case AV_SAMPLE_FMT_DBL: deal<double>(f, width, planes, planar, sample_f64); break;
    default:
      break;  // no decoder produces other formats
  }
  t.in.settle();
  let_go(t, false);
  return Outcome::More;
}

// Takes the decoded frames of one stream of tracks on a thread of its own, in
// the order they are given, so that the decoder goes on with the next packets
// while the last frames are turned into samples, converted and measured: the
// same work as on the decoding thread, so the same samples. A few frames wait
// at most. After a frame's outcome other than More the rest are let go, and
// the decoding hears it at its next frame.
class FramePipe {
 public:
  FramePipe() { th_ = std::thread([this] { run(); }); }
  ~FramePipe() {
    if (!joined_) (void)finish(true);
  }
  FramePipe(const FramePipe&) = delete;
  FramePipe& operator=(const FramePipe&) = delete;

  // Takes the frame's data, leaving it empty; how the frames given so far went.
  Outcome give(Track& t, AVFrame* f) {
    AVFrame* own = lib().av_frame_alloc();
    if (!own) audio::fatal("out of memory");
    lib().av_frame_move_ref(own, f);
    std::unique_lock lk(mu_);
    if (full() && outcome_ == Outcome::More) {
      giver_waits_ = true;
      cv_.wait(lk, [&] { return half_empty() || outcome_ != Outcome::More; });
      giver_waits_ = false;
    }
    const Outcome o = outcome_;
    if (o == Outcome::More) {
      q_.push_back({&t, own});
      samples_ += samples_of(own);
      // Woken when it waits and a batch is in: a wake-up per frame would cost
      // more than the frame's conversion.
      if (taker_waits_ && (q_.size() >= kBatch || samples_ >= kSamples / 8)) cv_.notify_all();
      return o;
    }
    lk.unlock();
    lib().av_frame_free(&own);
    return o;
  }
  // Waits until every frame given is taken, or with `drop` let go untaken; the
  // first outcome other than More, with its track.
  std::pair<Outcome, Track*> finish(bool drop) {
    {
      std::lock_guard lk(mu_);
      end_ = true;
      drop_ = drop;
    }
    cv_.notify_all();
    th_.join();
    joined_ = true;
    return {outcome_, track_};
  }

 private:
  // Frames waiting at most: a few seconds of MP3, less of most others; and
  // samples, whatever the frames' size.
  static constexpr size_t kFrames = 256, kSamples = size_t(1) << 21, kBatch = 32;
  static size_t samples_of(const AVFrame* f) {
    return size_t(std::max(f->nb_samples, 0)) * size_t(std::max(f->ch_layout.nb_channels, 1));
  }
  bool full() const { return q_.size() >= kFrames || samples_ >= kSamples; }
  bool half_empty() const { return q_.size() < kFrames / 2 && samples_ < kSamples / 2; }
  void run() {
    for (;;) {
      std::unique_lock lk(mu_);
      if (q_.empty() && !end_) {
        taker_waits_ = true;
        cv_.wait(lk, [&] { return !q_.empty() || end_; });
        taker_waits_ = false;
      }
      if (q_.empty()) return;
      auto [t, f] = q_.front();
      q_.pop_front();
      samples_ -= samples_of(f);
      const bool take = outcome_ == Outcome::More && !drop_;
      if (giver_waits_ && half_empty()) cv_.notify_all();
      lk.unlock();
      const Outcome o = take ? take_frame(*t, f) : Outcome::More;
      lib().av_frame_free(&f);
      if (o != Outcome::More) {
        std::lock_guard relk(mu_);
        outcome_ = o, track_ = t;
        cv_.notify_all();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Track*, AVFrame*>> q_;
  bool end_ = false, drop_ = false, joined_ = false;
  bool giver_waits_ = false, taker_waits_ = false;
  size_t samples_ = 0;  // in the frames waiting
  Outcome outcome_ = Outcome::More;  // written by the pipe's thread under mu_
  Track* track_ = nullptr;
  std::thread th_;
};

// Receives every frame the decoder has ready. `strict`: an error other than
// corrupt data stops the reading (single-track loading); otherwise it is skipped.
Outcome drain(Track& t, AVFrame* frame, bool strict) {
  for (;;) {
    int r = lib().avcodec_receive_frame(t.dec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Outcome::More;
    if (r < 0) return (strict && r != AVERROR_INVALIDDATA) ? Outcome::Stop : Outcome::More;
    Outcome o;
    if (t.pipe) {
      o = t.pipe->give(t, frame);
    } else {
      o = take_frame(t, frame);
      lib().av_frame_unref(frame);
    }
    if (o != Outcome::More) return o;
  }
}

Outcome decode_packet(Track& t, const AVPacket* pkt, AVFrame* frame, bool strict) {
  int r = lib().avcodec_send_packet(t.dec, pkt);
  if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
    if (strict && r != AVERROR_INVALIDDATA) return Outcome::Stop;
    return Outcome::More;  // corrupt packet: skipped
  }
  return drain(t, frame, strict);
}

// Frames a file of `file_bytes` can hold at most for the stream's codec: exactly
// for uncompressed PCM; for compressed codecs a generous ratio of frames per byte
// that real files stay under (digital silence can pack tighter: the planes then
// grow while decoding). Reserving more than this would let a header claim memory
// the file cannot fill.
int64_t frames_the_file_holds(const AVCodecParameters* par, uint64_t file_bytes) {
  constexpr uint64_t kFramesPerByte = 64;
  const int bits = lib().av_get_bits_per_sample(par->codec_id);
  const uint64_t chans = std::max<uint64_t>(declared_channels(par->ch_layout), 1);
  uint64_t n = bits > 0 ? file_bytes * 8 / (uint64_t(bits) * chans) : file_bytes * kFramesPerByte;
  return int64_t(std::min<uint64_t>(n, uint64_t(1) << 40));
}

// Frames a stream declares exactly, in its sample rate; -1 when unknown or estimated.
int64_t declared_frames(const AVFormatContext* fmt, const AVStream* st, int rate) {
  if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || rate <= 0) return -1;
  if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return -1;
  return lib().av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
}

// The library leaves some codecs' end padding (AAC) in the decoded sound; a
// container that states the exact length gets exactly that length. Only an
// excess of padding size is cut, so a wrong header never loses real sound.
void trim_to_declared(const AVFormatContext* fmt, const AVStream* st, Track& t) {
  int64_t want = declared_frames(fmt, st, int(t.rate));
  if (want <= 0 || t.in.planes.empty()) return;
  size_t have = t.in.frames();
  if (have > size_t(want) && have - size_t(want) <= kMaxPadding) t.in.cut(size_t(want));
}

// One thread per decoder: sound packets are too small for the codec's own frame
// threads, which cost more in hand-overs than they save (twice the time on FLAC).
Status open_decoder(Track& t, const AVStream* st, const AVCodec* codec) {
  t.dec = lib().avcodec_alloc_context3(codec);
  if (!t.dec) audio::fatal("out of memory");
  int r = lib().avcodec_parameters_to_context(t.dec, st->codecpar);
  if (r >= 0) {
    t.dec->pkt_timebase = st->time_base;
    t.dec->thread_count = 1;
    r = lib().avcodec_open2(t.dec, codec, nullptr);
  }
  if (r < 0) {
    lib().avcodec_free_context(&t.dec);
    return errf("{}", av_text(r));
  }
  return {};
}

// Decodes the tracks of one file side by side: the reading thread hands each
// packet to the lane of its track, and each lane decodes and measures its tracks
// in file order, so every sum is the one a decode on one thread gives. A few
// packets wait in a lane at most.
class Lanes {
 public:
  Lanes(Decoders& d, size_t count) : d_(d), lanes_(std::max<size_t>(count, 1)) {
    lane_of_.resize(d.tracks.size());
    for (size_t k = 0; k < d.tracks.size(); k++) lane_of_[k] = k % lanes_.size();
    for (Lane& l : lanes_) l.th = std::thread([this, &l] { run(l); });
  }
  ~Lanes() {
    if (!joined_) (void)finish(false);
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Takes the packet's data; false once a lane asks to stop reading.
  bool give(size_t track, AVPacket* pkt) {
    AVPacket* own = lib().av_packet_alloc();
    if (!own) audio::fatal("out of memory");
    lib().av_packet_move_ref(own, pkt);
    Lane& l = lanes_[lane_of_[track]];
    std::unique_lock lk(l.mu);
    l.cv.wait(lk, [&] { return l.q.empty() || (l.q.size() < kPackets && l.bytes < kBytes); });
    l.bytes += size_t(std::max(own->size, 0));
    l.q.push_back({track, own});
    l.cv.notify_all();
    return !stop_.load();
  }
  // Waits for every lane; with `flush`, each first decodes what its decoders
  // hold back. The first outcome other than More, with its track.
  std::pair<Outcome, Track*> finish(bool flush) {
    for (Lane& l : lanes_) {
      std::lock_guard lk(l.mu);
      l.end = true;
      l.flush = flush;
      l.cv.notify_all();
    }
    for (Lane& l : lanes_) l.th.join();
    joined_ = true;
    for (Lane& l : lanes_)
      if (l.outcome != Outcome::More) return {l.outcome, l.track};
    return {Outcome::More, nullptr};
  }

 private:
  static constexpr size_t kPackets = 32, kBytes = size_t(4) << 20;
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<size_t, AVPacket*>> q;
    size_t bytes = 0;
    bool end = false, flush = false;
    Outcome outcome = Outcome::More;  // written by the lane's thread
    Track* track = nullptr;
    std::thread th;
  };
  void run(Lane& l) {
    AVFrame* frame = lib().av_frame_alloc();
    if (!frame) audio::fatal("out of memory");
    auto heed = [&](Track& t, Outcome o) {
      if (o == Outcome::More || l.outcome != Outcome::More) return;
      l.outcome = o, l.track = &t;
      stop_ = true;
    };
    for (;;) {
      std::unique_lock lk(l.mu);
      l.cv.wait(lk, [&] { return !l.q.empty() || l.end; });
      if (l.q.empty()) break;
      auto [k, pkt] = l.q.front();
      l.q.pop_front();
      l.bytes -= size_t(std::max(pkt->size, 0));
      l.cv.notify_all();
      lk.unlock();
      // After a failure the rest is only let go.
      if (l.outcome == Outcome::More) heed(d_.tracks[k], decode_packet(d_.tracks[k], pkt, frame, false));
      lib().av_packet_free(&pkt);
    }
    if (l.flush && l.outcome == Outcome::More)
      for (size_t k = 0; k < d_.tracks.size(); k++)
        if (lane_of_[k] == size_t(&l - lanes_.data()) && l.outcome == Outcome::More)
          heed(d_.tracks[k], decode_packet(d_.tracks[k], nullptr, frame, false));
    lib().av_frame_free(&frame);
  }
  Decoders& d_;
  std::vector<Lane> lanes_;
  std::vector<size_t> lane_of_;
  std::atomic<bool> stop_{false};
  bool joined_ = false;
};

// Reads every packet and decodes those of the chosen tracks, reporting how far
// into the file's `file_bytes` it has come. With `lanes`, the tracks decode there.
Status read_all(AVFormatContext* fmt, Decoders& d, bool strict, uint64_t file_bytes, Lanes* lanes = nullptr,
                bool overlap = true) {
  // Without lanes, the frames are taken beside the decoding.
  std::optional<FramePipe> pipe;
  if (!lanes && overlap) pipe.emplace();
  for (Track& t : d.tracks) t.pipe = pipe ? &*pipe : nullptr;
  std::vector<int> slot(fmt->nb_streams, -1);
  for (size_t k = 0; k < d.tracks.size(); k++) slot[size_t(d.tracks[k].stream)] = int(k);
  for (unsigned i = 0; i < fmt->nb_streams; i++)
    if (slot[i] < 0) fmt->streams[i]->discard = AVDISCARD_ALL;

  AVPacket* pkt = lib().av_packet_alloc();
  AVFrame* frame = lib().av_frame_alloc();
  if (!pkt || !frame) audio::fatal("out of memory");
  Status result;
  bool stopped = false;
  // What a track's decoding says of the rest: a failure ends all of it.
  auto heed = [&](Track& t, Outcome o) {
    if (o == Outcome::Stop) stopped = true;
    if (o == Outcome::Restart) result = err(kRateChanged);
    if (o == Outcome::Fail) result = t.failed;
    if (!result.ok()) stopped = true;
  };
  uint64_t packets = 0;
  double reported = 0;
  for (;;) {
    int r = lib().av_read_frame(fmt, pkt);
    if (r == AVERROR_EOF || r == AVERROR(EIO)) break;  // a truncated file keeps what was read
    if (r < 0) {
      result = errf("Read error: {}", av_text(r));
      break;
    }
    int k = pkt->stream_index >= 0 && size_t(pkt->stream_index) < slot.size() ? slot[size_t(pkt->stream_index)] : -1;
    if (k >= 0 && lanes) {
      if (!lanes->give(size_t(k), pkt)) stopped = true;
    } else if (k >= 0) {
      heed(d.tracks[size_t(k)], decode_packet(d.tracks[size_t(k)], pkt, frame, strict));
    }
    if (!result.ok()) {
      lib().av_packet_unref(pkt);
      break;
    }
    // Every 64 packets, or every 1/256 of the file when packets are large.
    const double at = file_bytes > 0 && pkt->pos >= 0 ? double(pkt->pos) / double(file_bytes) : -1;
    if ((++packets % 64 == 0 || at >= reported + 1.0 / 256) && at >= 0) {
      reported = at;
      if (!progress::report(at)) {
        result = err(progress::STOPPED);
        stopped = true;
      }
    }
    lib().av_packet_unref(pkt);
    if (stopped) break;
  }
  if (lanes) {
    auto [o, t] = lanes->finish(result.ok() && !stopped);
    if (t) heed(*t, o);
  } else if (result.ok() && !stopped) {
    for (Track& t : d.tracks)
      if (result.ok()) heed(t, decode_packet(t, nullptr, frame, strict));  // frames held back by the decoder
  }
  if (pipe) {
    // A failure, or a stop, lets the frames still waiting go: the result is void.
    auto [o, t] = pipe->finish(!result.ok());
    if (t) heed(*t, o);
    for (Track& k : d.tracks) k.pipe = nullptr;
  }
  lib().av_packet_free(&pkt);
  lib().av_frame_free(&frame);
  return result;
}

// Cuts a track's planes to the shortest; false when it holds no sound.
bool finish_track(const AVFormatContext* fmt, Track& t) {
  if (t.in.planes.empty() || t.in.base + t.in.planes[0].size() == 0) return false;
  size_t n = t.in.frames();
  if (n == 0) return false;
  t.in.cut(n);
  trim_to_declared(fmt, fmt->streams[t.stream], t);
  return true;
}

std::string codec_word(AVCodecID id) {
  std::string name = text::lower(lib().avcodec_get_name(id));
  if (name.find("aac") != std::string::npos) return "AAC";
  // Companded and ADPCM codecs carry "pcm" in their names but are not plain PCM.
  if (name.find("g722") != std::string::npos) return "G.722";
  if (name.find("mulaw") != std::string::npos) return "µ-law";
  if (name.find("alaw") != std::string::npos) return "A-law";
  if (name.find("adpcm") != std::string::npos) return "ADPCM";
  if (name.find("pcm") != std::string::npos) return "PCM";
  if (name.find("wavpack") != std::string::npos) return "WavPack";
  if (name.find("gsm") != std::string::npos) return "GSM";
  if (name.find("alac") != std::string::npos) return "ALAC";
  if (name.find("flac") != std::string::npos) return "FLAC";
  if (name.find("vorbis") != std::string::npos) return "Vorbis";
  if (name.find("mp3") != std::string::npos || name.find("mp2") != std::string::npos) return "MPEG";
  return {};
}

// Integer samples of a WAV file stored in wider slots than their valid bits
// (the extensible form's 16, 20 or 24 bits in 32): the library takes a codec by
// the valid bits, reading the slots as samples of another size, or 24 bits in
// 32 as floats, which gives noise. Such a track is left to the fallback
// decoder, which reads the slots as they are.
bool padded_wav_samples(const AVFormatContext* fmt, const AVCodecParameters* par) {
  if (!fmt->iformat || !fmt->iformat->name || std::strcmp(fmt->iformat->name, "wav") != 0) return false;
  const AVCodecID id = par->codec_id;
  if (id < AV_CODEC_ID_FIRST_AUDIO || id >= AV_CODEC_ID_ADPCM_IMA_QT) return false;  // PCM only
  constexpr unsigned kWavInteger = 1;  // WAVE_FORMAT_PCM
  if (par->codec_tag == kWavInteger && (id == AV_CODEC_ID_PCM_F16LE || id == AV_CODEC_ID_PCM_F24LE ||
                                        id == AV_CODEC_ID_PCM_F32LE || id == AV_CODEC_ID_PCM_F64LE))
    return true;
  const int bits = lib().av_get_bits_per_sample(id);
  const size_t chans = declared_channels(par->ch_layout);
  return bits > 0 && chans > 0 && par->block_align > 0 && size_t(par->block_align) != chans * size_t(bits) / 8;
}

std::string track_label(size_t k, const AVStream* st, size_t chans, uint32_t rate) {
  std::string head = fmt::format("A{}", k);
  const AVDictionaryEntry* lang = lib().av_dict_get(st->metadata, "language", nullptr, 0);
  if (lang && lang->value && *lang->value && std::strcmp(lang->value, "und") != 0)
    head += fmt::format(" ({})", lang->value);
  std::vector<std::string> words;
  if (chans > 0) words.push_back(chan_word(chans));
  words.push_back(khz(rate));
  std::string codec = codec_word(st->codecpar->codec_id);
  if (!codec.empty()) words.push_back(codec);
  return fmt::format("{} · {}", head, fmt::join(words, ", "));
}

// How the track stores its samples. Only lossless codecs have a depth to keep;
// lossy ones decode to floats that say nothing of the source.
audio::Depth stored_depth(const AVCodecParameters* par, const AVCodecContext* dec) {
  const AVCodecDescriptor* desc = lib().avcodec_descriptor_get(par->codec_id);
  if (!desc || !(desc->props & AV_CODEC_PROP_LOSSLESS)) return {};
  const AVSampleFormat f = dec ? dec->sample_fmt : AVSampleFormat(par->format);
  const bool float_ = f == AV_SAMPLE_FMT_FLT || f == AV_SAMPLE_FMT_FLTP || f == AV_SAMPLE_FMT_DBL ||
                      f == AV_SAMPLE_FMT_DBLP;
  if (float_) return {32, true};
  int bits = std::max(par->bits_per_raw_sample, dec ? dec->bits_per_raw_sample : 0);
  if (bits <= 0) bits = lib().av_get_bits_per_sample(par->codec_id);
  if (bits <= 0 && f != AV_SAMPLE_FMT_NONE) bits = lib().av_get_bytes_per_sample(f) * 8;
  if (bits <= 0) return {};
  return {uint16_t(std::min(bits, 64)), false};
}

// Every decodable sound track (open_media's way). With `measure`, each track is
// measured as it decodes and only its levels are kept.
Result<Media> decode_all(Input& in, bool measure = false, bool overlap = true) {
  AVFormatContext* fmt = in.fmt;
  Decoders d;
  std::vector<std::string> unsupported;
  for (unsigned i = 0; i < fmt->nb_streams; i++) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const AVCodec* codec = lib().avcodec_find_decoder(st->codecpar->codec_id);
    Track t;
    t.stream = int(i);
    if (!codec || padded_wav_samples(fmt, st->codecpar) || !open_decoder(t, st, codec).ok()) {
      unsupported.push_back(fmt::format("{} {}", i + 1, lib().avcodec_get_name(st->codecpar->codec_id)));
      continue;
    }
    size_t chans = declared_channels(st->codecpar->ch_layout);
    t.rate = st->codecpar->sample_rate > 0 ? uint32_t(st->codecpar->sample_rate) : 48000;
    t.label = track_label(d.tracks.size() + 1, st, chans, t.rate);
    t.declared = declared_frames(fmt, st, int(t.rate));
    t.reserve = measure ? 0 : std::min(t.declared, frames_the_file_holds(st->codecpar, fileio::size_of(in.fd)));
    d.tracks.push_back(std::move(t));
  }
  if (d.tracks.empty()) {
    if (unsupported.empty()) return err("This file has no sound track.");
    return errf(
        "Quillon cannot read this file's sound format yet ({}). Formats it reads in videos: AAC, "
        "PCM, ALAC, FLAC, Vorbis, MP3/MP2.",
        fmt::join(unsupported, ", "));
  }
  // One track: measured on a second thread. Several: decoded side by side, each
  // measured on the thread that decodes it.
  std::optional<LevelsWorker> worker;
  std::vector<Levels> own;
  std::optional<Lanes> lanes;
  if (measure && d.tracks.size() == 1) {
    worker.emplace(1);
    d.tracks[0].levels = &*worker;
  } else if (measure) {
    own.resize(d.tracks.size());
    for (size_t k = 0; k < d.tracks.size(); k++) d.tracks[k].own = &own[k];
    lanes.emplace(d, std::min<size_t>(d.tracks.size(), std::clamp(platform::cpu::cores_available(), 1, 8)));
  }
  QTRY(read_all(fmt, d, false, fileio::size_of(in.fd), lanes ? &*lanes : nullptr, overlap));
  std::vector<char> kept(d.tracks.size(), 0);
  for (size_t k = 0; k < d.tracks.size(); k++)
    if (finish_track(fmt, d.tracks[k])) kept[k] = 1, let_go(d.tracks[k], true);
  std::vector<Levels> levels = worker ? worker->finish() : std::move(own);
  Media m;
  std::optional<uint32_t> bad_rate;
  for (size_t k = 0; k < d.tracks.size(); k++) {
    Track& t = d.tracks[k];
    if (!kept[k]) continue;
    if (!rate_supported(t.rate)) {
      bad_rate = t.rate;
      continue;
    }
    m.tracks.push_back(TrackInfo{t.label, t.in.planes.size(), t.rate, stored_depth(fmt->streams[t.stream]->codecpar, t.dec)});
    if (measure) {
      levels[k].channels = t.in.planes.size();
      levels[k].rate = t.rate;
      m.levels.push_back(levels[k]);
    } else {
      m.buffers.push_back(t.in.finish(t.rate));
    }
  }
  if (m.tracks.empty()) return bad_rate ? rate_error(*bad_rate) : err("The file contains no sound");
  return m;
}

// The container's default sound track (the sound-file loader's way), converted to
// `to` as it decodes when that changes it.
Result<Media> decode_default(Input& in, const audio::Target* to, bool overlap = true) {
  AVFormatContext* fmt = in.fmt;
  int idx = lib().av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return err("No audio track in this file");
  const AVStream* st = fmt->streams[idx];
  if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return err("Missing audio parameters");
  // A sound track whose codec the container names but the library does not know.
  if (st->codecpar->codec_id == AV_CODEC_ID_NONE)
    return errf("Unsupported codec : {}", av_text(AVERROR_DECODER_NOT_FOUND));
  const AVCodec* codec = lib().avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return errf("Unsupported codec : no decoder for {}", lib().avcodec_get_name(st->codecpar->codec_id));
  if (padded_wav_samples(fmt, st->codecpar)) return err("Unsupported codec : samples padded to a wider size");
  Decoders d;
  Track t;
  t.stream = idx;
  t.to = to;
  Status opened = open_decoder(t, st, codec);
  if (!opened.ok()) return errf("Unsupported codec : {}", opened.error());
  t.rate = st->codecpar->sample_rate > 0 ? uint32_t(st->codecpar->sample_rate) : 44100;
  t.declared = declared_frames(fmt, st, int(t.rate));
  t.reserve = std::min(t.declared, frames_the_file_holds(st->codecpar, fileio::size_of(in.fd)));
  d.tracks.push_back(std::move(t));
  QTRY(read_all(fmt, d, true, fileio::size_of(in.fd), nullptr, overlap));
  Track& only = d.tracks[0];
  if (!finish_track(fmt, only)) return err("The file contains no sound");
  if (!rate_supported(only.rate)) return rate_error(only.rate);
  Media m;
  m.tracks.push_back(TrackInfo{{}, only.in.planes.size(), only.rate, stored_depth(st->codecpar, only.dec)});
  m.buffers.push_back(only.in.finish(only.rate));
  return m;
}

// ---- Plain PCM WAV files, measured without the decoding library -------------
// Loading the decoding library and its hundred libraries costs more than reading
// a plain WAV file. Only files the library reads in one obvious way are taken
// here, and they give exactly what it gives: anything else (RF64, compressed or
// odd sample formats, a second fmt or data chunk, a length only a fact chunk
// could tell, IEC 61937 bursts in the samples...) is declined and goes to it.
struct PlainWav {
  size_t channels = 0;
  uint32_t rate = 0;
  unsigned bits = 0;  // 8, 16, 24, 32 (integer) or 32, 64 (float)
  bool float_ = false;
  uint64_t data = 0, frames = 0;  // offset of the samples; frames the file holds
};

std::optional<PlainWav> plain_wav(int fd, uint64_t size) {
  uint8_t h[12];
  if (size < 12 || ::pread(fd, h, 12, 0) != 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<PlainWav> w;
  std::optional<uint64_t> data_len;
  bool fact = false;
  uint64_t at = 12;
  // A file of thousands of chunks is left to the library.
  for (int n = 0; n < 256 && at + 8 <= size; n++) {
    uint8_t c[8];
    if (::pread(fd, c, 8, off_t(at)) != 8) return std::nullopt;
    const uint64_t len = byteorder::get_le32(c + 4), body = at + 8;
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (w || data_len || len < 16 || len > 64) return std::nullopt;
      uint8_t f[64];
      if (body + len > size || ::pread(fd, f, size_t(len), off_t(body)) != ssize_t(len)) return std::nullopt;
      unsigned tag = byteorder::get_le16(f);
      PlainWav p;
      p.channels = byteorder::get_le16(f + 2);
      p.rate = byteorder::get_le32(f + 4);
      const unsigned align = byteorder::get_le16(f + 12);
      p.bits = byteorder::get_le16(f + 14);
      if (tag == 0xFFFE) {
        // The sub-format's identifier: the tag in the standard base identifier.
        static const uint8_t base[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        if (len < 40 || byteorder::get_le16(f + 16) < 22 || std::memcmp(f + 26, base, 14) != 0) return std::nullopt;
        const unsigned valid = byteorder::get_le16(f + 18);
        if (valid == 0 || valid > p.bits) return std::nullopt;
        tag = byteorder::get_le16(f + 24);
      } else if (tag == 1 && p.bits > 8 && p.bits < 24 && p.bits != 16) {
        return std::nullopt;
      }
      if (tag == 1) p.float_ = false;
      else if (tag == 3) p.float_ = true;
      else return std::nullopt;
      const bool bits_ok = p.float_ ? (p.bits == 32 || p.bits == 64)
                                    : (p.bits == 8 || p.bits == 16 || p.bits == 24 || p.bits == 32);
      if (!bits_ok || p.channels == 0 || p.channels > 64 || align != p.channels * p.bits / 8 ||
          !rate_supported(p.rate))
        return std::nullopt;
      w = p;
    } else if (std::memcmp(c, "data", 4) == 0) {
      // No length (0 or all ones) means "to the end of the file" to the library.
      if (!w || data_len || len == 0 || len == 0xFFFFFFFFu) return std::nullopt;
      w->data = body;
      data_len = len;
    } else if (std::memcmp(c, "fact", 4) == 0) {
      fact = true;
    } else if (std::memcmp(c, "SMV0", 4) == 0 || std::memcmp(c, "XMA2", 4) == 0) {
      return std::nullopt;
    }
    at = body + len + (len & 1);
  }
  if (at + 8 <= size || !w || !data_len) return std::nullopt;
  const uint64_t held = std::min(*data_len, size - w->data);
  // A fact chunk's count is the length of a cut-short file to the library.
  if (fact && held < *data_len) return std::nullopt;
  w->frames = held / (w->channels * w->bits / 8);
  if (w->frames == 0) return std::nullopt;
  if (w->bits == 16 && w->channels == 2 && !w->float_) {
    // The library reads these bursts of compressed sound as their codec.
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(held, 1 << 16)));
    if (::pread(fd, head.data(), head.size(), off_t(w->data)) != ssize_t(head.size())) return std::nullopt;
    static const uint8_t sync[4] = {0x72, 0xF8, 0x1F, 0x4E};
    if (std::search(head.begin(), head.end(), sync, sync + 4) != head.end()) return std::nullopt;
  }
  return w;
}

template <typename Conv>
void deal_wav(const uint8_t* src, size_t frames, size_t chans, size_t width, std::vector<audio::Plane>& planes,
              Conv conv) {
  for (size_t c = 0; c < chans; c++) {
    audio::Plane& p = planes[c];
    const size_t at = p.size();
    p.resize(at + frames);
    float* dst = p.data() + at;
    const uint8_t* s = src + c * width;
    for (size_t i = 0; i < frames; i++, s += chans * width) dst[i] = conv(s);
  }
}

// The levels of a plain WAV file's one track, or nothing when it is not one.
// A plain WAV file open for reading, closed when it goes.
struct WavFile {
  int fd = -1;
  PlainWav w;
  WavFile() = default;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  ~WavFile() {
    if (fd >= 0) ::close(fd);
  }
};

// `path` open when it is a plain WAV file, else nothing.
std::unique_ptr<WavFile> open_wav(const std::string& path) {
  auto opened = fileio::open_regular(path);
  if (!opened) return nullptr;
  auto f = std::make_unique<WavFile>();
  f->fd = *opened;
  std::optional<PlainWav> w = plain_wav(f->fd, fileio::size_of(f->fd));
  if (!w) return nullptr;
  f->w = *w;
  return f;
}

std::optional<Media> wav_levels(const std::string& path) {
  const std::unique_ptr<WavFile> file = open_wav(path);
  if (!file) return std::nullopt;
  const PlainWav* w = &file->w;
  const size_t width = w->bits / 8, frame = width * w->channels;
  // Blocks of 256 KiB whatever the frame size, so that wide files stay small too.
  const size_t kBlock = std::max<size_t>((size_t(1) << 18) / frame, 1);
  std::vector<uint8_t> raw(kBlock * frame);
  LevelsWorker worker(1);
  uint64_t done = 0;
  if (::lseek(file->fd, off_t(w->data), SEEK_SET) < 0) return std::nullopt;
  while (done < w->frames) {
    const size_t want = size_t(std::min<uint64_t>(kBlock, w->frames - done)) * frame;
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::read(file->fd, raw.data() + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    const size_t n = got / frame;
    if (n == 0) break;  // the file shrank: what was read stays
    std::vector<audio::Plane> planes = worker.spare();
    planes.resize(w->channels);
    const uint8_t* src = raw.data();
    const size_t ch = w->channels;
    if (w->float_ && w->bits == 64)
      deal_wav(src, n, ch, width, planes, [](const uint8_t* s) {
        double x;
        std::memcpy(&x, s, 8);
        return sample_f64(x);
      });
    else if (w->float_)
      deal_wav(src, n, ch, width, planes, [](const uint8_t* s) {
        float x;
        std::memcpy(&x, s, 4);
        return x;
      });
    else if (w->bits == 8)
      deal_wav(src, n, ch, width, planes, [](const uint8_t* s) { return sample_u8(s[0]); });
    else if (w->bits == 16)
      deal_wav(src, n, ch, width, planes, [](const uint8_t* s) { return sample_s16(int16_t(byteorder::get_le16(s))); });
    else if (w->bits == 24)
      deal_wav(src, n, ch, width, planes, [](const uint8_t* s) {
        return sample_s32(int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24));
      });
    else
      deal_wav(src, n, ch, width, planes, [](const uint8_t* s) { return sample_s32(int32_t(byteorder::get_le32(s))); });
    worker.push(0, std::move(planes), n);
    done += n;
    if (n * frame < want) break;
  }
  std::vector<Levels> levels = worker.finish();
  if (levels[0].frames == 0) return std::nullopt;
  levels[0].channels = w->channels;
  levels[0].rate = w->rate;
  Media m;
  m.tracks.push_back(TrackInfo{fmt::format("A1 · {}, {}, PCM", chan_word(w->channels), khz(w->rate)), w->channels,
                               w->rate, audio::Depth{uint16_t(w->float_ ? 32 : w->bits), w->float_}});
  m.levels.push_back(levels[0]);
  return m;
}

// Frames [0, n) of `raw` (interleaved, `ch` channels of `width` bytes) of
// channel c into dst, as the decoding library turns them into float.
void wav_samples(const PlainWav& w, const uint8_t* raw, size_t n, size_t c, float* dst) {
  const size_t ch = w.channels, width = w.bits / 8, step = ch * width;
  const uint8_t* s = raw + c * width;
  if (w.float_ && w.bits == 64) {
    for (size_t i = 0; i < n; i++, s += step) {
      double x;
      std::memcpy(&x, s, 8);
      dst[i] = sample_f64(x);
    }
  } else if (w.float_) {
    for (size_t i = 0; i < n; i++, s += step) std::memcpy(dst + i, s, 4);
  } else if (w.bits == 8) {
    for (size_t i = 0; i < n; i++, s += step) dst[i] = sample_u8(s[0]);
  } else if (w.bits == 16) {
    for (size_t i = 0; i < n; i++, s += step) dst[i] = sample_s16(int16_t(byteorder::get_le16(s)));
  } else if (w.bits == 24) {
    for (size_t i = 0; i < n; i++, s += step)
      dst[i] = sample_s32(int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24));
  } else {
    for (size_t i = 0; i < n; i++, s += step) dst[i] = sample_s32(int32_t(byteorder::get_le32(s)));
  }
}

// Reads the samples of a file a stretch at a time on a thread of its own, one
// stretch ahead of the one in use.
class StretchReader {
 public:
  // Stretches of `stretch` bytes from `at`, each but the first starting `back`
  // bytes before the end of the one before.
  StretchReader(int fd, uint64_t at, uint64_t bytes, size_t stretch, size_t back)
      : fd_(fd), at_(at), left_(bytes), stretch_(stretch), back_(back) {
    th_ = std::thread([this] { run(); });
  }
  ~StretchReader() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  // The next stretch (empty at the end); false when the file came short.
  bool next(std::vector<uint8_t>& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_ || failed_; });
    if (failed_) return false;
    std::swap(out, ahead_);
    ready_ = false;
    cv_.notify_all();
    return true;
  }

 private:
  void run() {
    std::vector<uint8_t> buf;
    for (;;) {
      const size_t want = size_t(std::min<uint64_t>(stretch_, left_));
      const size_t early = first_ || want == 0 ? 0 : back_;
      buf.resize(early + want);
      size_t got = 0;
      while (got < early + want) {
        const ssize_t r = ::pread(fd_, buf.data() + got, early + want - got, off_t(at_ - early + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
      }
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !ready_ || quit_; });
      if (quit_) return;
      if (got < early + want) {
        failed_ = true;
        cv_.notify_all();
        return;
      }
      std::swap(buf, ahead_);
      ready_ = true;
      at_ += want, left_ -= want;
      first_ = false;
      cv_.notify_all();
      if (want == 0) return;
    }
  }
  int fd_;
  uint64_t at_, left_;
  size_t stretch_, back_;
  bool first_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> ahead_;
  bool ready_ = false, failed_ = false, quit_ = false;
  std::thread th_;
};

}  // namespace

std::optional<Result<Media>> open_plain_wav(const std::string& path, const audio::Target* to, size_t stretch) {
  auto opened = fileio::open_regular(path);
  if (!opened) return std::nullopt;
  const platform::files::Fd f(*opened);
  return open_plain_wav(f.fd, to, stretch);
}

std::optional<Result<Media>> open_plain_wav(int fd, const audio::Target* to, size_t stretch) {
  const std::optional<PlainWav> plain = plain_wav(fd, fileio::size_of(fd));
  if (!plain) return std::nullopt;
  const PlainWav& w = *plain;
  const size_t ch = w.channels, frame = ch * (w.bits / 8);
  const uint64_t total = w.frames;
  const bool convert = to && to->changes(ch, w.rate);
  const size_t chans = convert ? to->chans_for(ch) : ch;
  const uint32_t rate = convert ? to->rate : w.rate;
  const double ratio = rate != w.rate ? double(w.rate) / double(rate) : 0.0;
  const size_t out_len = ratio > 0 ? audio::resampled_len(size_t(total), w.rate, rate) : size_t(total);
  if (Status st = audio::check_memory(uint64_t(out_len) * chans * sizeof(float)); !st) return Result<Media>(st.take_err());
  const size_t threads = parallel::threads_for(size_t(total) * frame);

  audio::Buffer out;
  out.rate = rate;
  out.chans.resize(chans);
  std::vector<audio::Plane*> room;
  std::vector<float*> into(chans);
  // No large pages here: on a machine short of free 2 MB runs the kernel then
  // compacts memory in the middle of each fault, which cost the whole opening
  // more than half a second, and far more at times, against the small pages
  // taken across the cores below.
  for (size_t o = 0; o < chans; o++) {
    audio::Plane& p = out.chans[o];
    p.reserve(out_len);
    room.push_back(&p);
    into[o] = p.data();
  }
  // The planes grow a stretch at a time, so that their memory is taken as the
  // file is read rather than all before it.
  auto grow = [&](size_t to_len) {
    // The stretch's pages are taken across the cores, then cleared.
    if (threads > 1) audio::take_pages(room, out.chans.empty() ? 0 : out.chans[0].size(), to_len);
    parallel::each_block(chans, std::min(threads, chans), [&](size_t c) { out.chans[c].resize(to_len); });
  };
  // Stretches of about 48 MB of the file, few enough that the cores meet
  // seldom. With a conversion each stretch but the first starts one frame
  // early: the first result frames it decides may read that frame.
  const size_t per = std::max<size_t>((stretch ? stretch : size_t(48) << 20) / frame, 1);
  const uint64_t back = convert ? 1 : 0;
  StretchReader reader(fd, w.data, total * frame, per * frame, back * frame);
  std::vector<uint8_t> raw;
  // Frames one thread makes at a time: small enough that the bar moves in
  // steps of a fraction of a percent.
  const size_t kPiece = std::clamp<size_t>(std::max(out_len, size_t(total)) / 512, 4096, size_t(1) << 16);
  uint64_t done = 0;
  size_t made = 0;  // result frames made
  while (done < total) {
    if (!reader.next(raw)) return std::nullopt;  // the file changed: the library reads what is there
    const size_t keep = done > 0 ? size_t(back) : 0, got = raw.size() / frame;
    if (got <= keep) return std::nullopt;
    const size_t n = got - keep, base = size_t(done) - keep;  // raw holds source frames [base, done + n)
    // The stretch's share of the bar, a piece at a time.
    const progress::Stage share(double(done) / double(total), double(done + n) / double(total));
    done += n;
    const size_t end = size_t(done);
    if (!convert) {
      grow(end);
      const size_t pieces = (n + kPiece - 1) / kPiece;
      // Frame by frame across the channels, so the bar moves evenly.
      const bool all = parallel::for_blocks(pieces * ch, threads, [&](size_t j) {
        const size_t c = j % ch, at = (j / ch) * kPiece, m = std::min(kPiece, n - at);
        wav_samples(w, raw.data() + at * frame, m, c, into[c] + base + at);
      });
      if (!all || progress::stopped()) return Result<Media>(err(progress::STOPPED));
    } else {
      // The result frames these decide: all at the end, else those whose two
      // source frames are both in.
      size_t upto = out_len;
      if (done < total) {
        auto decided = [&](size_t i) { return i < out_len && audio::source_frame(ratio, i) + 1 < end; };
        upto = std::max(made, ratio > 0 ? size_t(double(end - 1) / ratio) : end - 1);
        while (upto > made && !decided(upto - 1)) --upto;
        while (decided(upto)) ++upto;
      }
      grow(upto);
      // Each piece turns the source frames it reads into samples of its own,
      // then converts them.
      const size_t todo = upto - made, parts = (todo + kPiece - 1) / kPiece;
      const bool all = parallel::for_blocks(parts, threads, [&](size_t j) {
        const size_t lo = made + j * kPiece, hi = std::min(upto, lo + kPiece);
        const size_t sa = std::clamp(audio::source_frame(ratio, lo), base, end);
        const size_t sb = std::clamp(audio::source_frame(ratio, hi - 1) + 2, sa, end);
        // The samples in room of the thread's own, kept from piece to piece.
        thread_local std::vector<float> local;
        if (local.size() < ch * (sb - sa)) local.resize(ch * (sb - sa));
        std::vector<const float*> from(ch);
        for (size_t c = 0; c < ch; c++) {
          float* to = local.data() + c * (sb - sa);
          wav_samples(w, raw.data() + (sa - base) * frame, sb - sa, c, to);
          from[c] = to;
        }
        std::vector<float*> dst(chans);
        for (size_t o = 0; o < chans; o++) dst[o] = into[o] + lo;
        audio::convert_frames(from.data(), ch, sa, end, ratio, chans, lo, hi, dst.data());
      });
      if (!all || progress::stopped()) return Result<Media>(err(progress::STOPPED));
      made = upto;
    }
    if (!progress::report(1.0)) return Result<Media>(err(progress::STOPPED));
  }
  Media m;
  m.tracks.push_back(TrackInfo{{}, ch, w.rate, audio::Depth{uint16_t(w.float_ ? 32 : w.bits), w.float_}});
  m.buffers.push_back(std::move(out));
  return Result<Media>(std::move(m));
}

namespace {

// ---- FLAC files, measured with libFLAC ----------------------------------------
// The same reasoning as for WAV: a FLAC file the decoding library would read in
// the one obvious way is read here, sample for sample the same. Anything libFLAC
// reports as wrong, a frame unlike the stream's header, a length the header does
// not state exactly, or a channel mask in the tags is declined and goes to the
// library, which has its own ways with such files.
struct FlacRead {
  LevelsWorker* worker = nullptr;
  std::vector<audio::Plane> planes;
  size_t held = 0;  // frames in `planes` not yet handed to the worker
  uint64_t total = 0, seen = 0;
  unsigned channels = 0, bits = 0, max_block = 0;
  uint32_t rate = 0;
  bool info = false, declined = false;

  void hand_over() {
    if (held == 0) return;
    worker->push(0, std::move(planes), held);
    planes = worker->spare();
    held = 0;
  }
};

bool names_channel_mask(const FLAC__StreamMetadata_VorbisComment& vc) {
  static constexpr std::string_view key = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";
  for (FLAC__uint32 i = 0; i < vc.num_comments; i++) {
    const auto& e = vc.comments[i];
    if (e.length < key.size() || !e.entry) continue;
    bool same = true;
    for (size_t k = 0; k < key.size() && same; k++) same = std::toupper(e.entry[k]) == key[k];
    if (same) return true;
  }
  return false;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* f,
                                          const FLAC__int32* const buf[], void* client) {
  auto& r = *static_cast<FlacRead*>(client);
  const FLAC__FrameHeader& h = f->header;
  if (!r.info || h.channels != r.channels || h.bits_per_sample != r.bits || h.sample_rate != r.rate ||
      h.blocksize > r.max_block || r.seen + h.blocksize > r.total) {
    r.declined = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  r.planes.resize(r.channels);
  // What the library's decoder gives: the sample shifted to the top of 16 or 32
  // bits, as a float of that width.
  const unsigned shift = 32 - r.bits;
  for (unsigned c = 0; c < r.channels; c++) {
    audio::Plane& p = r.planes[c];
    const size_t at = p.size();
    p.resize(at + h.blocksize);
    float* dst = p.data() + at;
    const FLAC__int32* src = buf[c];
    for (unsigned i = 0; i < h.blocksize; i++) dst[i] = sample_s32(int32_t(uint32_t(src[i]) << shift));
  }
  r.held += h.blocksize;
  r.seen += h.blocksize;
  if (r.held >= (size_t(1) << 16)) r.hand_over();
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
  auto& r = *static_cast<FlacRead*>(client);
  if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
    const auto& s = m->data.stream_info;
    r.info = true;
    r.total = s.total_samples, r.channels = s.channels, r.bits = s.bits_per_sample, r.rate = s.sample_rate;
    r.max_block = s.max_blocksize;
    // The library's decoder gives 32-bit samples only up to 24 bits of them.
    if (r.total == 0 || r.bits < 4 || r.bits > 24 || !rate_supported(r.rate) || s.min_blocksize < 16 ||
        s.min_blocksize > s.max_blocksize)
      r.declined = true;
  } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT && names_channel_mask(m->data.vorbis_comment)) {
    r.declined = true;
  }
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
  static_cast<FlacRead*>(client)->declined = true;
}

// The levels of a FLAC file's one track, or nothing when it is not one read here.
std::optional<Media> flac_levels(const std::string& path) {
  if (text::lower(paths::extension(path)) != "flac") return std::nullopt;
  auto opened = fileio::fopen_regular(path);
  if (!opened) return std::nullopt;
  std::FILE* f = opened->get();
  char magic[4];
  if (std::fread(magic, 1, 4, f) != 4 || std::memcmp(magic, "fLaC", 4) != 0 || std::fseek(f, 0, SEEK_SET) != 0)
    return std::nullopt;
  struct Decoder {
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    ~Decoder() {
      if (d) FLAC__stream_decoder_delete(d);  // finishes it first, which closes the file
    }
  } dec;
  if (!dec.d) return std::nullopt;
  FLAC__stream_decoder_set_metadata_respond(dec.d, FLAC__METADATA_TYPE_VORBIS_COMMENT);
  LevelsWorker worker(1);
  FlacRead r;
  r.worker = &worker;
  if (FLAC__stream_decoder_init_FILE(dec.d, f, flac_write, flac_metadata, flac_error, &r) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return std::nullopt;
  (void)opened->release();  // the decoder closes it
  // Frame by frame, so that a declined file stops at once.
  while (!r.declined) {
    if (!FLAC__stream_decoder_process_single(dec.d)) break;
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec.d);
    if (st == FLAC__STREAM_DECODER_END_OF_STREAM) break;
    if (st != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC && st != FLAC__STREAM_DECODER_READ_FRAME &&
        st != FLAC__STREAM_DECODER_READ_METADATA && st != FLAC__STREAM_DECODER_SEARCH_FOR_METADATA)
      r.declined = true;
  }
  if (FLAC__stream_decoder_get_state(dec.d) != FLAC__STREAM_DECODER_END_OF_STREAM) r.declined = true;
  r.hand_over();
  std::vector<Levels> levels = worker.finish();
  if (r.declined || !r.info || r.seen != r.total || levels[0].frames == 0) return std::nullopt;
  levels[0].channels = r.channels;
  levels[0].rate = r.rate;
  Media m;
  m.tracks.push_back(TrackInfo{fmt::format("A1 · {}, {}, FLAC", chan_word(r.channels), khz(r.rate)), r.channels,
                               r.rate, audio::Depth{uint16_t(r.bits), false}});
  m.levels.push_back(levels[0]);
  return m;
}

bool is_mp4_family(const std::string& ext) {
  return ext == "mp4" || ext == "m4v" || ext == "mov" || ext == "3gp";
}

void add_mp4_timecode(Media& m, const std::string& path) {
  m.timecode = mp4_timecode(path);
  if (!m.timecode) m.timecode = sony_timecode(path);
}

}  // namespace

Err rate_error(uint32_t rate) { return errf("{}{}{} Hz", i18n::tr("Unsupported sample rate"), i18n::colon(), rate); }

Result<Media> decode_with_library(const std::string& path, LibraryPick pick, const audio::Target* to,
                                  bool overlap) {
  auto fd = fileio::open_regular_or(path, "Cannot open file");
  if (!fd) return fd.take_err();
  const platform::files::Fd f(*fd);
  return decode_with_library(f.fd, path, pick, to, overlap);
}

Result<Media> decode_with_library(int fd, const std::string& path, LibraryPick pick, const audio::Target* to,
                                  bool overlap) {
  Result<Media> m = [&]() -> Result<Media> {
    Input in;
    QTRY(open_input(in, fd, path));
    return pick == LibraryPick::AllTracks ? decode_all(in, false, overlap) : decode_default(in, to, overlap);
  }();
  if (m.ok() || !to || m.error() != kRateChanged) return m;
  // The rate changed partway, so what was converted is void: the sound is
  // decoded again as it is, then converted whole.
  m = decode_with_library(fd, path, pick, nullptr, overlap);
  if (!m.ok()) return m;
  audio::Buffer& b = m->buffers[0];
  if (to->changes(b.channels(), b.rate)) {
    Result<audio::Buffer> c = audio::convert(b, to->chans_for(b.channels()), to->rate);
    if (!c.ok()) return c.take_err();
    b = std::move(*c);
  }
  return m;
}

bool is_video(const std::string& path) {
  std::string ext = text::lower(paths::extension(path));
  for (const char* v : {"webm", "mp4", "m4v", "mov", "mxf", "mkv", "3gp"})
    if (ext == v) return true;
  return false;
}

std::string chan_word(size_t channels) {
  if (channels == 1) return i18n::tr("mono");
  if (channels == 2) return i18n::tr("stereo");
  return fmt::format("{} ch", channels);
}

namespace {

// The readers in their order; `library` is the decoding library's part.
Result<Media> open_with(const std::string& path, const std::function<Result<Media>()>& library) {
  std::string ext = text::lower(paths::extension(path));
  if (ext == "mxf") return mxf::open(path);
  bool mp4 = is_mp4_family(ext);
  if (mp4) {
    bool silent = false;
    if (std::optional<Media> pcm = mp4_pcm::open(path, &silent)) {
      add_mp4_timecode(*pcm, path);
      return std::move(*pcm);
    }
    // Another reader would walk the same tables to the same empty sound, and a
    // crafted table of millions of chunks costs it far more memory than the file.
    if (silent) return err("The file contains no sound");
  }
  Result<Media> decoded = library();
  if (decoded.ok()) {
    if (mp4) add_mp4_timecode(*decoded, path);
    return decoded;
  }
  audio::Depth depth;
  Result<audio::Buffer> fb = load_fallback(path, &depth);
  if (!fb.ok()) return decoded.take_err();  // the first error wins
  Media m;
  std::string label = fmt::format("A1 · {}, {}", chan_word(fb->chans.size()), khz(fb->rate));
  m.tracks.push_back(TrackInfo{label, fb->chans.size(), fb->rate, depth});
  m.buffers.push_back(std::move(*fb));
  if (mp4) add_mp4_timecode(m, path);
  return m;
}

}  // namespace

Result<Media> open_media(const std::string& path) {
  return open_with(path, [&] { return decode_with_library(path, LibraryPick::AllTracks); });
}

Result<Media> media_levels(const std::string& path) {
  Result<Media> m = open_with(path, [&]() -> Result<Media> {
    if (std::optional<Media> w = wav_levels(path)) return std::move(*w);
    if (std::optional<Media> f = flac_levels(path)) return std::move(*f);
    Input in;
    QTRY(open_input(in, path));
    return decode_all(in, true);
  });
  if (!m.ok()) return m;
  // The other readers give whole sounds: measured here, then let go.
  if (m->levels.empty()) {
    for (const audio::Buffer& b : m->buffers) m->levels.push_back(levels_of(b));
    m->buffers.clear();
  }
  return m;
}

void Levels::add(const std::vector<audio::Plane>& planes, size_t from, size_t to) {
  if (to <= from) return;
  for (const audio::Plane& p : planes)
    for (size_t i = from; i < to && i < p.size(); i++) {
      float a = std::fabs(p[i]);
      if (a > peak) peak = a;  // a NaN sample never wins
    }
  if (!planes.empty()) {
    const audio::Plane& c0 = planes[0];
    double s = sq, ds = dsq;
    double prev = last;
    bool first = frames == 0;
    for (size_t i = from; i < to && i < c0.size(); i++) {
      double x = c0[i];
      s += x * x;
      if (!first) {
        double d = x - prev;
        ds += d * d;
      }
      first = false;
      prev = x;
    }
    sq = s, dsq = ds;
    if (to - 1 < c0.size()) last = c0[to - 1];
  }
  frames += to - from;
}

Levels levels_of(const audio::Buffer& b) {
  Levels l;
  l.channels = b.chans.size();
  l.rate = b.rate;
  if (!b.chans.empty()) l.add(b.chans, 0, b.chans[0].size());
  return l;
}

Result<audio::Buffer> mix(std::vector<audio::Buffer> bufs) {
  audio::Buffer out;
  if (bufs.empty()) {
    out.rate = 48000;
    out.chans.assign(1, {});
    return out;
  }
  uint32_t rate = 0;
  size_t chans = 0;
  for (const audio::Buffer& b : bufs) {
    rate = std::max(rate, b.rate);
    chans = std::max(chans, b.chans.size());
  }
  chans = std::min<size_t>(chans, 2);
  // The sum and the largest converted copy live together: refused before either
  // is allocated when the machine cannot hold them.
  uint64_t longest = 0, largest_copy = 0;
  for (const audio::Buffer& b : bufs) {
    const uint64_t n = audio::resampled_len(b.len(), b.rate, rate);
    longest = std::max(longest, n);
    if (b.chans.size() != chans || b.rate != rate) largest_copy = std::max(largest_copy, n);
  }
  const uint64_t width = std::max<uint64_t>(chans, 1) * sizeof(float);
  const uint64_t frames = longest + largest_copy;
  QTRY(audio::check_memory(frames > UINT64_MAX / width ? UINT64_MAX : frames * width));
  for (audio::Buffer& b : bufs) {
    // Consumed one by one so at most one converted copy lives beside the sum.
    if (b.chans.size() != chans || b.rate != rate) b = b.conform(chans, rate);
  }
  size_t len = 0;
  for (const audio::Buffer& b : bufs) len = std::max(len, b.len());
  out.rate = rate;
  out.chans.assign(std::max<size_t>(chans, 1), audio::Plane(len, 0.0f));
  for (audio::Buffer& b : bufs) {
    size_t nc = std::min(out.chans.size(), b.chans.size());
    for (size_t c = 0; c < nc; c++) {
      size_t n = std::min(out.chans[c].size(), b.chans[c].size());
      float* dst = out.chans[c].data();
      const float* src = b.chans[c].data();
      for (size_t i = 0; i < n; i++) dst[i] += src[i];
    }
    b = audio::Buffer{};
  }
  float peak = 0.0f;
  for (const audio::Plane& p : out.chans)
    for (float x : p) peak = num::fmax_nan(peak, std::fabs(x));
  if (peak > 0.999f) {
    float g = 0.999f / peak;
    for (audio::Plane& p : out.chans)
      for (float& x : p) x *= g;
  }
  return out;
}

namespace {

audio::Depth sndfile_depth(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return {8, false};
    case SF_FORMAT_PCM_24: return {24, false};
    case SF_FORMAT_PCM_32: return {32, false};
    case SF_FORMAT_FLOAT: return {32, true};
    case SF_FORMAT_DOUBLE: return {64, true};
    default: return {16, false};
  }
}

}  // namespace

namespace {

// The default sound track's format as the decoding library reads it from the
// header, for the files the fallback decoder's library does not know (BW64).
std::optional<Format> probe_with_library(const std::string& path) {
  Input in;
  if (!open_input(in, path).ok()) return std::nullopt;
  const int idx = lib().av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return std::nullopt;
  const AVCodecParameters* par = in.fmt->streams[idx]->codecpar;
  const size_t chans = declared_channels(par->ch_layout);
  if (chans == 0 || par->sample_rate <= 0) return std::nullopt;
  return Format{chans, uint32_t(par->sample_rate), stored_depth(par, nullptr)};
}

}  // namespace

std::optional<Format> probe(const std::string& path) {
  auto opened = fileio::open_regular(path);
  if (!opened) return std::nullopt;
  SF_INFO info{};
  SNDFILE* sf = sf_open_fd(*opened, SFM_READ, &info, SF_TRUE);  // closes fd in every case
  if (!sf) return probe_with_library(path);
  sf_close(sf);
  if (info.channels <= 0 || info.samplerate <= 0) return std::nullopt;
  return Format{size_t(info.channels), uint32_t(info.samplerate), sndfile_depth(info.format)};
}

Result<audio::Buffer> load_fallback(const std::string& path, audio::Depth* depth, const audio::Target* to,
                                    std::pair<size_t, uint32_t>* own) {
  auto opened = fileio::open_regular(path);
  if (!opened) return err("Cannot open file");
  const platform::files::Fd f(*opened);
  return load_fallback(f.fd, depth, to, own);
}

Result<audio::Buffer> load_fallback(int file, audio::Depth* depth, const audio::Target* to,
                                    std::pair<size_t, uint32_t>* own) {
  Result<int> opened = fileio::rewound_copy(file);
  if (!opened) return err("Cannot open file");
  const int fd = *opened;
  // The header's length is believed only as far as the file can hold it.
  const uint64_t bytes = fileio::size_of(fd);
  SF_INFO info{};
  SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd in every case
  if (!sf) return err("The fallback decoder cannot read this file's sound either");
  if (depth) *depth = sndfile_depth(info.format);
  uint32_t rate = info.samplerate > 0 ? uint32_t(info.samplerate) : 48000;
  size_t file_chans = info.channels > 0 ? size_t(info.channels) : 1;
  size_t chans = std::min<size_t>(file_chans, 32);
  if (own) *own = {chans, rate};
  const size_t stated = info.frames > 0 && uint64_t(info.frames) <= bytes / file_chans ? size_t(info.frames) : 0;
  audio::Intake in;
  in.planes.assign(chans, {});
  if (to && to->changes(chans, rate) && rate_supported(rate)) {
    const size_t out_chans = to->chans_for(chans);
    Status room = audio::check_memory(uint64_t(audio::resampled_len(stated, rate, to->rate)) * out_chans * sizeof(float));
    if (!room.ok()) {
      sf_close(sf);
      return room.take_err();
    }
    in.conv.emplace(chans, rate, out_chans, to->rate);
    in.conv->reserve(stated);
  } else {
    for (audio::Plane& p : in.planes) p.reserve(stated);
  }
  constexpr sf_count_t kBlock = 8192;
  std::vector<float> block(size_t(kBlock) * file_chans);
  for (;;) {
    sf_count_t got = sf_readf_float(sf, block.data(), kBlock);
    if (got <= 0) break;  // end, or a read error: the sound ends where it is
    for (size_t c = 0; c < chans; c++) {
      audio::Plane& p = in.planes[c];
      const size_t at = p.size();
      p.resize(at + size_t(got));
      for (size_t i = 0; i < size_t(got); i++) p[at + i] = block[i * file_chans + c];
    }
    in.settle();
    const off_t pos = bytes > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    if (pos >= 0 && !progress::report(double(pos) / double(bytes))) {
      sf_close(sf);
      return err(progress::STOPPED);
    }
  }
  sf_close(sf);
  if (in.base + in.planes[0].size() == 0) return err("The file contains no sound");
  if (!rate_supported(rate)) return rate_error(rate);
  return in.finish(rate);
}

}  // namespace media
