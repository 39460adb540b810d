// Whisper speech recognition from ggml model files (tiny, base, small and their
// English-only forms): model loading, log-mel, encoder, decoder with a key/value
// cache, greedy or sampled decoding with timestamps in 30-second windows, token
// times, and language identification. CPU only; matrix products through BLAS.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace nn {
class Pool;
}

namespace whisper {

constexpr int kSampleRate = 16000;
constexpr int kHop = 160;        // samples per mel frame (10 ms)
constexpr int kWindowFrames = 3000;  // 30 s of mel frames per window

struct Hparams {
  int n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  int n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0;
  int ftype = 0;
};

// Special token ids, derived from the vocabulary size.
struct Specials {
  int eot, sot, translate, transcribe, solm, prev, nosp, not_, beg;
  int num_languages;
  bool multilingual;
};

// A model: hyperparameters, mel filters, vocabulary and (unless vocab-only) weights.
struct Model;
struct ModelDeleter {
  void operator()(Model* m) const;
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

Result<ModelPtr> load_model(const std::string& path);
Result<ModelPtr> load_model_from_bytes(std::span<const uint8_t> bytes);

const Hparams& hparams(const Model& m);
const Specials& specials(const Model& m);
bool has_weights(const Model& m);
// n_mels × 201 filter weights, band-major.
std::span<const float> mel_filters(const Model& m);
// The number of vocabulary entries stored in the file.
int n_vocab_stored(const Model& m);
// Raw token bytes; ids past the stored entries get made-up names such as "[_TT_25]".
std::string token_text(const Model& m, int id);
// The id of an exact vocabulary entry (the last one when entries repeat), or −1.
int token_id(const Model& m, std::string_view bytes);
// Prompt text to tokens: GPT-2 style pieces, each matched greedily by longest entry.
std::vector<int> tokenize(const Model& m, std::string_view text);

// Languages: ids 0 … 99 in the model's order; codes such as "en", or English names.
int lang_id(std::string_view code_or_name);  // −1 when unknown
const char* lang_str(int id);                 // nullptr when out of range
int lang_max_id();

// Log-mel spectrogram of mono 16 kHz samples.
struct Mel {
  int n_mel = 0;
  int n_frames = 0;   // (n + 480000)/160
  int n_len_org = 0;  // frames holding real audio
  std::vector<float> data;  // band-major, n_mel × n_frames
};
Mel log_mel(std::span<const float> samples, std::span<const float> filters, int n_mel,
            int threads);

// One decoded token.
struct Token {
  int id = 0;
  int tid = 0;        // most probable timestamp token at this step
  float p = 0, plog = 0;  // probability and log-probability of the token
  float pt = 0, ptsum = 0;  // timestamp probability share and summed timestamp probability
  int64_t t0 = -1, t1 = -1;  // centiseconds; filled with token timestamps on
  float vlen = 0;
};

struct Segment {
  int64_t t0 = 0, t1 = 0;  // centiseconds from the first sample
  std::string text;         // joined token bytes (decode as UTF-8 after joining)
  std::vector<Token> tokens;  // including its boundary timestamp tokens
};

struct Transcript {
  std::vector<Segment> segments;
  int lang_id = -1;                 // the language decoded with (or detected)
  std::vector<float> lang_probs;    // per language, when it was identified
};

enum class Sampling { greedy };

struct FullParams {
  Sampling strategy = Sampling::greedy;
  int n_threads = 4;
  std::string language = "en";  // "auto" or "" identifies it
  bool detect_language = false;  // only identify the language
  bool translate = false;
  bool no_context = true;
  int n_max_text_ctx = 16384;
  bool single_segment = false;
  bool no_timestamps = false;
  bool token_timestamps = false;
  float thold_pt = 0.01f, thold_ptsum = 0.01f;
  int max_len = 0;
  bool split_on_word = false;
  int max_tokens = 0;
  int offset_ms = 0, duration_ms = 0;
  std::string initial_prompt;
  std::vector<int> prompt_tokens;
  bool suppress_blank = true;
  bool suppress_nst = false;
  float temperature = 0.0f, temperature_inc = 0.2f;
  float entropy_thold = 2.4f, logprob_thold = -1.0f, no_speech_thold = 0.6f;
  float max_initial_ts = 1.0f;
  float length_penalty = -1.0f;
  int best_of = 5;  // sampling decoders at temperatures above 0

  // Percent done, 0 … 100, non-decreasing, once per window and at the end.
  std::function<void(int)> progress;
  // Before each window; false stops early and keeps what was decoded.
  std::function<bool()> encoder_begin;
  // Polled after every encoder and decoder run; true makes the call fail.
  std::function<bool()> abort;
  // After each new segment.
  std::function<void(const Segment&)> new_segment;
  // May change the logits (n_vocab of them) before sampling, given the tokens so far.
  std::function<void(std::span<float>, std::span<const Token>)> logits_filter;
};

FullParams default_params(Sampling s = Sampling::greedy);

// Decoding state: buffers and the text context carried between calls.
struct State;
struct StateDeleter {
  void operator()(State* s) const;
};
using StatePtr = std::unique_ptr<State, StateDeleter>;
Result<StatePtr> new_state(const Model& m);

// The error texts of `full`.
inline constexpr const char* kErrEmpty = "Input sample buffer was empty.";
inline constexpr const char* kErrEncoder = "Failed to run the encoder.";
inline constexpr const char* kErrDecoder = "Failed to run the decoder.";
inline constexpr const char* kErrAborted = "Aborted.";

// Transcribes mono 16 kHz samples.
Result<Transcript> full(const Model& m, State& s, const FullParams& p,
                        std::span<const float> samples);

// Identifies the language of the first 30 s; probabilities per language id.
Result<std::vector<float>> detect_language(const Model& m, State& s,
                                           std::span<const float> samples, int n_threads);

// What decoding needs of the network; lets the decoding rules run on a stand-in.
struct LogitsSource {
  virtual ~LogitsSource() = default;
  // Encodes 3000 mel frames from `seek`.
  virtual bool encode(int seek) = 0;
  // Runs tokens at positions n_past …; writes the logits of the last token to `last`
  // and, when row ≥ 0, of tokens[row] to `at_row` (both n_vocab wide).
  virtual bool decode(std::span<const int> tokens, int n_past, float* last, int row,
                      float* at_row) = 0;
};

// The decoding rules alone, over any logits source. `n_len_org` is the real length
// in mel frames; `samples` serve token timestamps (may be empty when they are off).
Result<Transcript> run_decoding(const Model& m, State& s, LogitsSource& src,
                                const FullParams& p, int n_len_org,
                                std::span<const float> samples);

// Token times of one segment (exposed for tests); `state` carries across segments.
struct TimestampState {
  int64_t t_beg = 0, t_last = 0;
  int tid_last = 0;
};
void token_timestamps(const Model& m, Segment& seg, TimestampState& ts,
                      std::span<const float> energy, float thold_pt, float thold_ptsum);
std::vector<float> token_energy(std::span<const float> samples);

// The network itself, for tests and benchmarks.
namespace net {
// mel: n_mel × n_frames band-major; encodes kWindowFrames frames from `seek` into
// out (n_audio_ctx × n_audio_state).
bool encode(const Model& m, const Mel& mel, int seek, int threads, std::vector<float>& out);
bool encode(const Model& m, const Mel& mel, int seek, nn::Pool& pool, std::vector<float>& out);
struct Cache;  // self-attention keys and values, cross keys and values
struct CacheDeleter {
  void operator()(Cache* c) const;
};
std::unique_ptr<Cache, CacheDeleter> new_cache(const Model& m);
void set_cross(const Model& m, Cache& c, const std::vector<float>& enc);
void set_cross(const Model& m, Cache& c, const std::vector<float>& enc, nn::Pool& pool);
// Logits (n_vocab each) of the rows listed in `rows`, for tokens at positions n_past ….
// The forms without a pool run on the calling thread alone.
bool decode(const Model& m, Cache& c, std::span<const int> tokens, int n_past,
            std::span<const int> rows, float* logits);
bool decode(const Model& m, Cache& c, std::span<const int> tokens, int n_past,
            std::span<const int> rows, float* logits, nn::Pool& pool);
}  // namespace net

}  // namespace whisper
