// The in-memory sound and everything that turns sound into buffers and back.
#pragma once
#include <algorithm>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace audio {

using Plane = std::vector<float>;

// One plane of 32-bit float samples per channel, all the same length.
struct Buffer {
  std::vector<Plane> chans;
  uint32_t rate = 44100;

  // Frames, measured by plane 0 (0 without planes).
  size_t len() const { return chans.empty() ? 0 : chans[0].size(); }
  size_t channels() const { return chans.size(); }
  double seconds() const { return rate ? double(len()) / rate : 0.0; }
  // Bytes of sample data held (used by the undo byte cap).
  size_t bytes() const;

  // Copy of frames [min(a,b), max(a,b)), both clamped to the length.
  Buffer slice(size_t a, size_t b) const;
  // Splices `other` (conformed to this buffer's channels and rate) in at `at`.
  void insert(size_t at, const Buffer& other);
  // Exactly `chans` channels at `rate`.
  Buffer conform(size_t chans, uint32_t rate) const;
  // Linear-interpolation resampling of every plane to `rate`.
  std::vector<Plane> resample(uint32_t rate) const;

  bool operator==(const Buffer&) const = default;
};

// The per-plane range copy used wherever a document copies its selection;
// callers pass bounds inside the buffer.
std::vector<Plane> copy_range(const Buffer& b, size_t lo, size_t hi);

// The sound without the given ranges: the pieces between them, in list
// order, each faded in and out over 5 ms (at most half the piece), joined
// end to end. The list is expected in time order; overlaps are merged by a
// running cursor. The result has at least one plane.
Buffer remove_ranges(const Buffer& buf, const std::vector<std::pair<size_t, size_t>>& ranges);
// The same from `count` planes read where they are; reports its progress (and
// gives up early, the result then of no use, when asked to stop).
Buffer remove_ranges(const Plane* chans, size_t count, uint32_t rate,
                     const std::vector<std::pair<size_t, size_t>>& ranges);

// Linear interpolation of one plane by `ratio` = source rate / new rate.
Plane resample_plane(const Plane& src, double ratio, size_t new_len);

// The conversion of Buffer::conform made in one pass over sound that may arrive
// in pieces: a decoder feeds it as it reads, so the sound at its own format is
// never held whole beside the result. The result is bit for bit conform's.
struct Convert {
  Convert(size_t from_chans, uint32_t from_rate, size_t chans, uint32_t rate);
  // Room for the result of a source of `frames` frames.
  void reserve(size_t frames);
  // `src[c]` holds source frames [base, base + src[c].size()) of channel c; every
  // frame below `sure` is in all of them and stays in the sound. Converts every
  // frame of the result that these decide.
  void take(const std::vector<Plane>& src, size_t base, size_t sure);
  // The first source frame a later call reads; those before it may be dropped.
  size_t needed_from() const;
  // The source ends with what `src` holds (its length is plane 0's); the result.
  Buffer finish(const std::vector<Plane>& src, size_t base);

  Buffer out;  // converted so far

 private:
  // Result frames [next_, end) into `out`.
  void produce(const std::vector<Plane>& src, size_t base, size_t end, size_t len);
  size_t from_chans_;
  uint32_t from_rate_;
  double ratio_ = 1;
  size_t next_ = 0, sure_ = 0;
  std::vector<float> room_;  // one batch of every result channel
};

// Result frames [lo, hi) of Buffer::conform's conversion of `count` source
// planes to `chans` channels (`ratio` = source rate / new rate, 0 for the same
// rate), into out[c] from its frame 0: the one kernel of Convert, Conformed and
// the WAV reader, so they give the same bits. src[c] holds source frames
// [base, ends[c]) of channel c (without `ends`, [base, end) for every plane),
// every frame these result frames read; the sound ends at `end` as far as
// they can tell (its last frame is held). A plane that ends early adds nothing
// to a mono mix past its end and is copied only that far. Each result frame
// depends only on the source, so stretches can be made on any threads.
void convert_frames(const float* const* src, size_t count, size_t base, size_t end, double ratio, size_t chans,
                    size_t lo, size_t hi, float* const* out, const size_t* ends = nullptr);
// The first source frame result frame `i` reads at `ratio` (0: the same frame).
size_t source_frame(double ratio, size_t i);

// The sound Buffer::conform would make, read a stretch at a time from the
// source planes without making it: an export converts as it encodes, so no
// converted copy of a long sound is ever held. Each frame depends only on the
// source, so any stretch can be read from any thread, bit for bit conform's.
// With nothing to convert a view gives the source's own samples.
struct Conformed {
  // `count` planes of `len` frames at `rate`, as `chans` channels at `to_rate`.
  Conformed(const float* const* src, size_t count, size_t len, uint32_t rate, size_t chans, uint32_t to_rate);
  size_t channels() const { return chans_; }
  size_t len() const { return len_; }
  uint32_t rate() const { return rate_; }

  // Room for the converted frames of one view.
  struct Block {
    std::vector<float> room;
    std::vector<const float*> at;
  };
  // Frames [lo, hi) of every channel, valid until `b` is used again.
  const float* const* view(size_t lo, size_t hi, Block& b) const;
  // Frames [lo, hi) of every channel into out[c].
  void read(size_t lo, size_t hi, float* const* out) const;

 private:
  std::vector<const float*> src_;
  size_t src_len_ = 0, chans_ = 0, len_ = 0;
  uint32_t rate_ = 0;
  double ratio_ = 1;
  bool mix_ = false, resample_ = false;
};

// What opening converts a sound to; 0 channels keeps the sound's own count.
struct Target {
  size_t chans = 0;
  uint32_t rate = 44100;
  size_t chans_for(size_t own) const { return chans ? chans : own; }
  bool changes(size_t own_chans, uint32_t own_rate) const {
    return chans_for(own_chans) != own_chans || rate != own_rate;
  }
};

// Sound arriving in pieces, as a decoder appends it to `planes`: kept whole, or
// with a conversion only the frames the conversion still needs.
struct Intake {
  std::vector<Plane> planes;  // source frames [base, base + planes[c].size()) of each channel
  size_t base = 0;
  size_t hold = 0;  // frames at the end the reader may still cut off
  std::optional<Convert> conv;

  // Frames of the shortest plane, counted from the start of the sound.
  size_t frames() const;
  // Converts what is now sure and lets go of what is converted; after each append.
  void settle();
  // Keeps the first `n` frames (n >= base).
  void cut(size_t n);
  // The whole sound, converted when a conversion was set; `rate` is the
  // source's (the result of a conversion carries its own).
  Buffer finish(uint32_t rate);
};

// `b` converted as conform() does, reporting progress (progress::report) and
// failing with progress::STOPPED when asked to stop, or when the machine cannot
// hold the result (check_memory).
Result<Buffer> convert(const Buffer& b, size_t chans, uint32_t rate);

// Frames of `len` frames at `from` Hz once resampled to `to` Hz.
size_t resampled_len(size_t len, uint32_t from, uint32_t to);

// Bytes this process can still allocate: the machine's memory, or less when an
// address-space limit leaves less room.
uint64_t memory_budget();
// Fails with "Not enough memory to open this file ({} GB needed)" when `bytes`
// exceed memory_budget(), so a conversion is refused before it allocates.
Status check_memory(uint64_t bytes);

// Asks the kernel to back the plane's reserved room with large pages: a long
// plane about to be filled then takes a few hundred page faults, not hundreds
// of thousands. Only a hint; nothing changes when it is refused.
void prefer_large_pages(Plane& p);
// Has the kernel back the planes' reserved room with memory now, from several
// threads at once (the page clearing then goes as fast as the cores allow), so
// filling them later touches memory already there. Contents stay as they are;
// nothing changes where the kernel cannot.
// Only frames [from, to) of each plane's room when given.
void take_pages(std::vector<Plane*> planes, size_t from = 0, size_t to = SIZE_MAX);

// Stops the process: a broken invariant.
[[noreturn]] void fatal(const char* what);

// ---- Quick operations (audio_ops.cpp) ----
// One-step operations on a frame range of every plane, in place. The names
// double as undo labels.

enum OpCode : uint8_t {
  OP_GAIN = 0,
  OP_NORMALIZE = 1,
  OP_FADE_IN = 2,
  OP_FADE_OUT = 3,
  OP_REVERSE = 4,
  OP_INVERT = 5,
  OP_SILENCE = 6,
  OP_HIGH_PASS = 7,
  OP_REMOVE_DC = 8,
  OP_SMOOTH = 9,
  OP_CHANGE_SPEED = 10,
};
inline constexpr uint8_t OP_COUNT = 11;

// "Gain", "Normalize", ... by code; "" for a code past the table.
const char* op_name(uint8_t code);

// An operation that makes every frame of a range from one frame of it alone,
// so any stretch of the range can be made by itself, on any thread, bit for
// bit as apply makes it: Gain, Normalize (once the range's peak is known), the
// fades, Reverse, Invert, Silence.
struct PerFrame {
  enum Kind : uint8_t { Keep, Scale, FadeIn, FadeOut, Reverse, Invert, Silence };
  Kind kind = Keep;
  float g = 1.0f;  // Scale's factor
  // Frames [from, to) of a range of `n` frames of one plane: read from
  // `range` (its n frames as they were) and written to `out` (to - from
  // frames). `out` may be range + from, except for Reverse.
  void run(const float* range, size_t n, size_t from, size_t to, float* out) const;
};
// Whether operation `code` works frame by frame (per_frame gives it).
bool is_per_frame(uint8_t code);
// The PerFrame of operation `code` with `x`; `peak` is the range's peak
// (range_peak), which only Normalize reads. None for the other operations.
std::optional<PerFrame> per_frame(uint8_t code, float x, float peak = 0.0f);
// The largest absolute sample of n samples, NaN ignored; 0 for none.
float range_peak(const float* s, size_t n);

// Remove DC of one plane's range of `n` frames cut into stretches that can
// each be made by themselves on any thread, bit for bit as apply makes the
// whole range. What cannot be split (the range's sum, and the filter's state
// where each stretch begins in either direction) comes from passes over the
// range in order, which `advance` carries on a part at a time; `make` then
// runs both recursions over one stretch from those states.
// Stretch k covers frames [edge(k), edge(k + 1)) of the range: the first is
// `head` frames long (at most `block`), the others `block`, the last what is left.
struct DcPlan {
  struct State {
    double x = 0.0, y = 0.0;  // the last input and output of the recursion
  };
  DcPlan(size_t n, uint32_t rate, size_t head, size_t block);
  // Carries the passes on over about `budget` more frames of `s` (the range's
  // n frames, unchanged meanwhile); true once they are done.
  bool advance(const float* s, size_t budget);
  size_t stretches() const { return fwd.size(); }
  size_t edge(size_t k) const { return k == 0 ? 0 : std::min(n, head + (k - 1) * block); }
  // The stretch frame `f` (below n) lies in.
  size_t stretch_of(size_t f) const { return f < head ? 0 : 1 + (f - head) / block; }
  // Stretch k of the range `s` into `out`, with room for `block` doubles in
  // `work`. Once advance is done.
  void make(const float* s, size_t k, float* out, double* work) const;
  size_t n, head, block;
  double r;
  double sum = -0.0;  // the range's samples added in order, once the first pass is done
  double mean = 0.0;
  std::vector<State> fwd, back;  // entering each stretch at its start, and backward at its end
  // The passes: the sum, forward, then backward from the last stretch, at
  // frame (or stretch) `at`.
  int pass = 0;
  size_t at = 0;
  State st;
  std::vector<double> cur, next;  // the backward pass's forward outputs: this stretch's, the one before's
};

// Runs operation `code` with parameter `x` on frames [min(a,b), max(a,b)),
// clamped to the length. Returns where the processed range now ends (only
// Change Speed moves it). An empty range changes nothing.
size_t apply(Buffer& buf, size_t a, size_t b, uint8_t code, float x);
// What Normalize to `level_db` multiplies a range peaking at `peak` by; none
// for a silent range, which stays as it is.
std::optional<float> normalize_gain(float peak, float level_db);
// The rate Change Speed by `x` (clamped to 0.25-4) reads a range of a sound
// at `rate` as if it were at: the range resampled from it to `rate`.
uint32_t speed_rate(uint32_t rate, float x);

// ---- Loading sound files (audio_load.cpp) ----
// How a file stored its samples. Formats without a depth of their own (MP3, AAC,
// Vorbis…) count as 16-bit integers.
struct Depth {
  uint16_t bits = 16;
  bool float_ = false;
  bool operator==(const Depth&) const = default;
};
// The resolution a document saves at to keep every stored bit: 8, 16, 24, or 32
// (float; also for 32-bit integers, which the float samples of a buffer hold no
// more finely).
uint16_t save_bits(Depth d);

struct Loaded {
  Buffer buf;
  Depth depth;
  uint32_t file_rate = 0;  // the decoded sound's own rate
  bool converted = false;  // to the target given to load()
};

// The sound of a file as one buffer, with its stored depth: video files through
// media::open_media and media::mix, everything else through the decoding library
// with the fallback decoder behind it. The error is the first failure's text.
// With a target that changes the sound, the sound is converted to it as it is
// read. Reports its progress; fails with progress::STOPPED when asked to stop.
Result<Loaded> load(const std::string& path, const Target* to = nullptr);
// The two halves of load, for a caller that has told them apart itself
// (media::is_video). A sound file is read from `fd`, which stays open and is
// read only from its start (it may be shared); `path` names the file for its
// type.
Result<Loaded> load_video(const std::string& path, const Target* to = nullptr);
Result<Loaded> load_sound(int fd, const std::string& path, const Target* to = nullptr);
// The same without the stored depth.
Result<Buffer> load_buffer(const std::string& path);

}  // namespace audio

// ---- Simple generator and demo material (audio_gen.cpp) ----
#include <string_view>

namespace audio {

// The Generate dialog's waveform (one byte, fixed order).
enum class Wave : uint8_t { Sine, Square, Saw, Triangle, Noise, Silence };
const char* name(Wave w);

// Start state of the Generate dialog's noise.
inline constexpr uint64_t kGenerateSeed = 0x9E3779B97F4A7C15ull;

// The xorshift state of generated noise, held by the caller so that
// consecutive planes continue one sequence.
struct NoiseState {
  uint64_t x = kGenerateSeed;
};

// One plane of n samples; the phase of frame i is frac(freq x i / rate),
// computed afresh per frame in double so long high tones stay accurate.
// Noise steps the state once per frame (not normalised).
Plane generate(Wave w, float freq, float amp, uint32_t rate, size_t n, NoiseState& noise);

// max(channels, 1) identical planes of trunc(rate x max(secs, 0)) frames;
// noise starts from kGenerateSeed on every call.
Buffer generate(Wave w, float freq, float amp, float secs, uint32_t rate, size_t channels);

// Stereo demonstration material of trunc(secs x rate) frames: "pad", "bass",
// "drums" (exact names), any other name gives the melody.
Buffer demo(std::string_view name, uint32_t rate, float secs);

}  // namespace audio

// ---- WAV writing (audio_wav.cpp) -------------------------------------------
// The one WAV byte layout of the program: export, saving, autosave and session
// saving all write through it; the metadata chunks are appended after it.
namespace fileio {
class ReplaceFile;
}

namespace audio {

// Sample encodings a WAV file is written with.
enum class WavSample : uint8_t {
  U8,   // 8-bit unsigned, 128 as zero
  I16,  // 16-bit signed
  I24,  // 24-bit signed, three bytes
  F32,  // 32-bit IEEE float
  I32,  // 32-bit signed
};
uint16_t wav_bits(WavSample s);
// The encoding of a resolution in bits: 8, 16, 24; anything else 32-bit float.
WavSample wav_sample(uint16_t bits);

// The header of a WAV file holding `frames` frames: 44 bytes (short form, at most
// 16 bits and 2 channels) or 68 bytes (extensible form). Fails when the sizes do
// not fit the 32-bit RIFF fields. `tail` counts the chunk bytes that follow the
// sound (its pad byte excluded), for the RIFF size. `mask`, when given, names the
// speakers of the channels (a file's own, given back); otherwise the first ones
// in order. A mask other than that needs, and gets, the extensible form.
Result<std::vector<uint8_t>> wav_header(size_t channels, uint32_t rate, WavSample s,
                                        uint64_t frames, uint64_t tail = 0,
                                        std::optional<uint32_t> mask = std::nullopt);

// Writes every plane of `b`, interleaved, with samples clamped to -1..1 (NaN as 0).
// Integer samples are the value times 2^(bits-1), rounded to nearest and held
// within the type (-1.0 gives -32768, 0.5 gives 16384, 1.0 gives 32767): the
// loader's scale, so a sound read from a file writes back the same samples.
// The file is written beside `path` and renamed over it only once complete, so a
// failure leaves any earlier file at `path` untouched. `tail` (whole chunks) is
// written after the sound and its pad byte, in the same file. With `clamp` off,
// float samples past full scale are kept (NaN and infinities as 0).
Status write_wav_samples(const Buffer& b, const std::string& path, WavSample s,
                         const std::vector<uint8_t>& tail = {}, bool clamp = true,
                         std::optional<uint32_t> mask = std::nullopt);

// `count` planes read where they are, as they are (an error when their lengths
// differ): past this, only their samples are read.
Result<Conformed> view_of(const Plane* chans, size_t count, uint32_t rate);

// A thread reading another owner's planes where they are (a document's, while
// it stays in use). The owner takes them back before any change: the reader is
// asked to stop, and the owner waits while it reads, so a reader holds them
// only for stretches of memory-speed work.
class Reading {
 public:
  // The reader's side: begins a stretch (false once the planes were taken
  // back), whether to stop, and that the stretch is over. A reader may begin
  // again after letting go.
  bool begin();
  bool wanted() const;
  void let_go();
  // The owner's side: asks the reader to stop and waits while it reads.
  void take_back();

  // One stretch, let go at the end of the scope; no Reading: always held.
  struct Hold {
    Reading* r;
    bool held;
    explicit Hold(Reading* r) : r(r), held(!r || r->begin()) {}
    ~Hold() {
      if (r) r->let_go();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return held; }
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false, reading_ = false;
};

// The same from a sound read (and converted) where its samples are, a block at
// a time straight into the file. With `lent`, the planes are their owner's:
// each block is copied out only while held and written with them let go, so
// the owner never waits for the disk; once taken back the write stops
// (progress::STOPPED) and the file at `path` stays as it was. `mask` as for
// wav_header.
Status write_wav_samples(const Conformed& in, const std::string& path, WavSample s,
                         const std::vector<uint8_t>& tail = {}, bool clamp = true, Reading* lent = nullptr,
                         std::optional<uint32_t> mask = std::nullopt);

// The same into an open replacement file, which the caller commits. With
// `clamp` off, float samples past full scale are kept (NaN and infinities as 0).
Status write_wav_into(fileio::ReplaceFile& f, const Buffer& b, WavSample s, bool clamp = true,
                      const std::vector<uint8_t>& tail = {});

// 32-bit float samples when `float_`, else 16-bit integers.
Status save_wav(const Buffer& b, const std::string& path, bool float_);

}  // namespace audio
