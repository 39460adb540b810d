// Windowed decoding: logit filters, greedy or sampled decoders with temperature
// fallback, segment cutting, seeking, token times, and language identification.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "speech/engine/nn.h"
#include "speech/engine/whisper_engine.h"

namespace whisper {

// Lives across calls to full, so text decoded in one call can prompt the next one, unless
// no_context clears it first.
struct State {
  std::vector<int> prompt_past;  // text context carried to the next window (and call)
  std::unique_ptr<nn::Pool> pool;  // made once, remade only when the thread count changes
};

void StateDeleter::operator()(State* s) const { delete s; }

Result<StatePtr> new_state(const Model&) { return StatePtr(new State); }

FullParams default_params(Sampling s) {
  FullParams p;
  p.strategy = s;
  return p;
}

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Counts every byte that is not a continuation byte (10xxxxxx), so a two-byte letter adds 1. A
// token holding only the tail bytes of a character adds 0.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) n++;
  return n;
}

// Decodes one code point at s[i], advancing i; bad bytes count as one character.
uint32_t next_cp(std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A stray
  // continuation byte matches none of them and is taken as one character.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // The text may end in the middle of a character. Falling back to one byte keeps the loop below
  // inside the string.
  if (i + size_t(len) > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  // Each following byte adds six bits: E3 80 82 starts as 3, becomes 0xC0, then 0x3002, the
  // ideographic full stop.
  for (int k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3f);
  i += size_t(len);
  return cp;
}

// How long a token is spoken, in rough units.
float voice_length(std::string_view text) {
  // Pauses and digits weigh more than letters, since a digit is spoken as a word. "Hi, 5" gives 1
  // + 1 + 2 + 0.01 + 3 = 7.01. Only the ratios between tokens matter to token_timestamps.
  float r = 0;
  for (size_t i = 0; i < text.size();) {
    const uint32_t c = next_cp(text, i);
    if (c == ' ') r += 0.01f;
    else if (c == ',' || c == 0xFF0C || c == 0x3001 || c == ';' || c == 0xFF1B || c == ':' ||
             c == 0xFF1A)
      r += 2.0f;
    else if (c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F ||
             c == 0x2026 || (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19))
      r += 3.0f;
    else
      r += 1.0f;
  }
  return r;
}

void log_softmax(const std::vector<float>& logits, std::vector<float>& out) {
  out.resize(logits.size());
  float mx = kNegInf;
  for (float v : logits) mx = std::max(mx, v);
  // With every entry masked there is nothing to normalise, so all results are minus infinity
  // rather than NaN.
  if (!std::isfinite(mx)) {
    std::fill(out.begin(), out.end(), kNegInf);
    return;
  }
  // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow.
  double s = 0;
  for (float v : logits)
    if (v != kNegInf) s += std::exp(double(v - mx));
  const float ls = float(std::log(s));
  for (size_t i = 0; i < logits.size(); i++)
    out[i] = logits[i] == kNegInf ? kNegInf : logits[i] - mx - ls;
}

// What a step needs of its filtered logits: their log-sum-exp, the best token, the
// best timestamp and the probability share of the timestamps, in two passes over the
// vocabulary (a max and one vectorised exp) rather than a log-probability per entry.
struct Dist {
  float mx = kNegInf, ls = kNegInf;  // max logit; log Σ exp(logit − mx)
  int best = 0, best_ts = 0;
  float max_text = kNegInf;  // the best text logit
  double s_ts = 0, s_all = 0;  // Σ exp(logit − mx) over the timestamps and over all
  // The logits passed in must be the ones dist last ran on, because mx and ls describe that state.
  // After more masking, dist has to run again first.
  float lp(const std::vector<float>& lg, int id) const {
    return std::isfinite(mx) ? lg[size_t(id)] - mx - ls : kNegInf;
  }
};

// Ids below beg are text and control tokens, ids from beg up are timestamps. On return e holds
// exp(logit − mx) for each id, which run_decoder samples from.
void dist(const std::vector<float>& lg, int beg, std::vector<float>& e, Dist& d) {
  const int V = int(lg.size());
  d = Dist{};
  d.best_ts = beg;
  float mts = kNegInf;
  for (int i = 0; i < beg; i++)
    if (lg[size_t(i)] > d.max_text) d.max_text = lg[size_t(i)], d.best = i;
  for (int i = beg; i < V; i++)
    if (lg[size_t(i)] > mts) mts = lg[size_t(i)], d.best_ts = i;
  // On a tie the text token wins, and within each range the lowest id wins.
  if (mts > d.max_text) d.best = d.best_ts;
  d.mx = std::max(d.max_text, mts);
  // With everything masked, best stays 0, both sums stay 0 and e is left untouched, so callers
  // check mx before reading e.
  if (!std::isfinite(d.mx)) return;
  e.resize(lg.size());
  for (size_t i = 0; i < lg.size(); i++) e[i] = lg[i] - d.mx;
  nn::kernels().exp(e.data(), e.size());
  // Four running sums per range let the additions go side by side, and the short loop after them
  // takes the remaining entries. Row 0 is text, row 1 timestamps.
  double part[2][4] = {};
  for (int r = 0; r < 2; r++) {
    const int i0 = r ? beg : 0, i1 = r ? V : beg;
    int i = i0;
    for (; i + 4 <= i1; i += 4)
      for (int u = 0; u < 4; u++) part[r][u] += e[size_t(i + u)];
    for (; i < i1; i++) part[r][0] += e[size_t(i)];
  }
  const double s_text = (part[0][0] + part[0][1]) + (part[0][2] + part[0][3]);
  d.s_ts = (part[1][0] + part[1][1]) + (part[1][2] + part[1][3]);
  d.s_all = s_text + d.s_ts;
  d.ls = float(std::log(d.s_all));
}

struct Decoder {
  std::vector<Token> tokens;
  // Counted in 10 ms frames from the window's start. It stays a whole window until a timestamp is
  // decoded, so a window without one is stepped over in full.
  int seek_delta = kWindowFrames;
  bool has_ts = false;
  // Number of tokens worth keeping, normally up to and including the last timestamp. What follows
  // is cut off at the end of run_decoder and decoded again from the new seek position.
  int result_len = 0;
  // Rules this decoder out when decode_window picks the best one. It is not an error: another
  // decoder or temperature may still succeed.
  bool failed = false;
  double sum_logprob = 0, avg_logprob = 0, score = 0, entropy = 0;
};

// Holds references only, so it must not outlive the run_decoding call that builds it.
struct Ctx {
  const Model& m;
  const FullParams& p;
  const Specials& sp;
  LogitsSource& src;
  int V;
  int space_id;
  std::vector<int> nst;  // non-speech symbol tokens
};

std::vector<int> nst_tokens(const Model& m) {
  static const char* kSyms[] = {
      "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_",
      "`", "{", "|", "}", "~", "「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--", "---",
      "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪",
      "♩", "♪", "♫", "♬", "♭", "♮", "♯"};
  std::vector<int> ids;
  for (const char* s : kSyms) {
    // Each symbol is looked up bare and with a leading space. Those the vocabulary lacks as a
    // single token come back negative and are skipped.
    for (const std::string& v : {std::string(s), std::string(" ") + s}) {
      const int id = token_id(m, v);
      if (id >= 0) ids.push_back(id);
    }
  }
  // Only the forms with a leading space are banned, so hyphens and apostrophes inside words can
  // still be produced.
  for (const char* s : {" -", " '"}) {
    const int id = token_id(m, s);
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}

// Applies the filters in order and describes the result in `out` (e is scratch).
void filter_logits(const Ctx& c, std::vector<float>& lg, const Decoder& d, float temp,
                   std::vector<float>& e, Dist& out) {
  const FullParams& p = c.p;
  const Specials& sp = c.sp;
  const int V = c.V, beg = sp.beg, eot = sp.eot;
  const auto& toks = d.tokens;
  // Temperature 0 means greedy, so the division is skipped. Masked entries stay minus infinity
  // whatever the divisor.
  if (temp > 0)
    for (float& v : lg) v /= temp;
  // The first token may be neither the end token nor a lone space, or the window could finish
  // before producing any text.
  if (p.suppress_blank && toks.empty()) {
    lg[size_t(eot)] = kNegInf;
    if (c.space_id >= 0) lg[size_t(c.space_id)] = kNegInf;
  }
  lg[size_t(sp.not_)] = kNegInf;
  if (p.no_timestamps)
    for (int i = beg; i < V; i++) lg[size_t(i)] = kNegInf;
  if (p.max_tokens > 0 && !p.no_timestamps && !p.single_segment &&
      int(toks.size()) >= p.max_tokens)
    for (int i = 0; i < eot; i++) lg[size_t(i)] = kNegInf;
  // These tokens, like not_ above and the language ids below, belong in prompts and must not
  // appear as output.
  for (int id : {sp.sot, sp.nosp, sp.solm, sp.translate, sp.transcribe, sp.prev})
    lg[size_t(id)] = kNegInf;
  for (int i = 0; i < sp.num_languages; i++) lg[size_t(sp.sot + 1 + i)] = kNegInf;
  // The caller's filter sees the tokens decoded so far. It runs before the timestamp rules, so
  // whatever it raises is still subject to them.
  if (p.logits_filter) p.logits_filter(std::span<float>(lg), std::span<const Token>(toks));
  if (p.suppress_nst)
    for (int id : c.nst) lg[size_t(id)] = kNegInf;

  // Timestamps come in pairs: one closes a segment and the next opens another. After text and one
  // timestamp, ids below eot are banned, so a second timestamp or the end must follow. After two
  // timestamps, or a single one at the very start, further timestamps are banned and text or the
  // end must follow.
  const bool last_ts = !toks.empty() && toks.back().id >= beg;
  const bool penult_ts = toks.size() < 2 || toks[toks.size() - 2].id >= beg;
  if (last_ts) {
    if (penult_ts)
      for (int i = beg; i < V; i++) lg[size_t(i)] = kNegInf;
    else
      for (int i = 0; i < eot; i++) lg[size_t(i)] = kNegInf;
  }
  if (toks.empty() && p.max_initial_ts > 0) {
    // One timestamp step is 0.02 s. A limit of 1.0 gives 50, so the first timestamp can be at most
    // beg + 50.
    const int tid0 = int(std::round(p.max_initial_ts / 0.02f));
    for (int i = beg + tid0 + 1; i < V; i++) lg[size_t(i)] = kNegInf;
  }
  if (d.has_ts) {
    // Time may not run backwards. After a timestamp at frame 300, tid0 is 150 and ids below beg +
    // 150 are banned, while the same time may be repeated to open the next segment.
    const int tid0 = d.seek_delta / 2;
    for (int i = beg; i < beg + tid0 && i < V; i++) lg[size_t(i)] = kNegInf;
  }
  dist(lg, beg, e, out);
  // Timestamps together likelier than any one text token: a timestamp it is.
  if (out.s_ts > 0 && out.s_all > 0 &&
      std::log(out.s_ts / out.s_all) > double(out.max_text - out.mx - out.ls)) {
    for (int i = 0; i < beg; i++) lg[size_t(i)] = kNegInf;
    // Masking the text changed the distribution. Without this second pass, ls, the sums and e
    // would still describe the old one and the sampled probabilities would be wrong.
    dist(lg, beg, e, out);
  }
}

// Runs one decoder over the window from its prompt.
Status run_decoder(const Ctx& c, Decoder& d, float temp, const std::vector<int>& prompt,
                   int sot_row, float* no_speech, std::mt19937* rng, int seek, int seek_end) {
  const FullParams& p = c.p;
  const Specials& sp = c.sp;
  const int V = c.V, beg = sp.beg;
  const int n_ctx = hparams(c.m).n_text_ctx;
  std::vector<float> lg(static_cast<size_t>(V)), sot_lg(static_cast<size_t>(V)), lp;
  Dist ds;
  // The prompt goes in at position 0 and lg receives the logits after its last token. A false
  // result ends the whole transcription with an error, unlike d.failed.
  if (!c.src.decode(prompt, 0, lg.data(), no_speech ? sot_row : -1, sot_lg.data()))
    return err(kErrDecoder);
  if (p.abort && p.abort()) return err(kErrAborted);
  if (no_speech) {
    // Probability of "no speech" from the raw logits at the start-of-transcript position.
    log_softmax(sot_lg, lp);
    *no_speech = std::exp(lp[size_t(sp.nosp)]);
  }
  // Leaves room for the longest prompt. With n_ctx 448 this allows 220 new tokens; 224 tokens of
  // past text with its marker and 4 start tokens bring the total to exactly 448.
  const int n_max = n_ctx / 2 - 4;
  for (int i = 0; i < n_max; i++) {
    filter_logits(c, lg, d, temp, lp, ds);
    int id = ds.best;
    if (temp > 0 && rng && std::isfinite(ds.mx)) {
      // lp holds exp(logit − mx): the probabilities up to the common factor s_all.
      double u = std::uniform_real_distribution<double>(0.0, ds.s_all)(*rng);
      id = -1;
      for (int k = 0; k < V; k++) {
        // Banned tokens are skipped, so if rounding leaves u at or above zero at the end, the last
        // allowed token is the one taken.
        if (lg[size_t(k)] == kNegInf) continue;
        id = k;
        u -= double(lp[size_t(k)]);
        if (u < 0) break;
      }
      if (id < 0) id = 0;
    }
    Token t;
    t.id = id;
    t.plog = ds.lp(lg, id);
    t.p = std::exp(t.plog);
    const double ptsum = std::isfinite(ds.mx) ? ds.s_ts / ds.s_all : 0.0;
    const float max_ts = ds.lp(lg, ds.best_ts);
    t.ptsum = float(ptsum);
    // Text tokens also record the likeliest timestamp at their position. token_timestamps later
    // uses tid, pt and ptsum to anchor them in time.
    t.tid = ds.best_ts;
    // Share of the best timestamp among timestamps only. The small constant avoids a division by
    // zero when they are all banned.
    t.pt = float(std::exp(double(max_ts)) / (ptsum + 1e-10));
    if (id >= beg) {
      t.tid = id;
      t.pt = float(double(t.p) / (ptsum + 1e-10));
    }

    // The timestamp beg itself means time zero, so it does not move the seek position or mark
    // anything as finished.
    if (id > beg) {
      const int delta = 2 * (id - beg);
      if (d.has_ts && delta < d.seek_delta && d.result_len < i) {
        d.failed = true;
        break;
      }
      d.seek_delta = delta;
      d.result_len = i + 1;
      d.has_ts = true;
    }
    d.tokens.push_back(t);

    // Besides the end token and the token limit, decoding stops once a timestamp comes within 10
    // frames (100 ms) of the end of the requested audio.
    const bool done = id == sp.eot || (p.max_tokens > 0 && i + 1 >= p.max_tokens) ||
                      (d.has_ts && seek + d.seek_delta + 10 >= seek_end);
    if (done) {
      // Without usable cut points everything decoded is kept and the window is consumed whole, or
      // up to the end of the audio.
      if (p.single_segment || p.no_timestamps) {
        d.result_len = i + 1;
        d.seek_delta = std::min(seek_end - seek, kWindowFrames);
      } else if (d.result_len == 0) {
        // No timestamp was reached. That is acceptable when the remaining audio fits in this
        // window, so the tokens are kept; otherwise there is no known point to resume from and the
        // attempt fails.
        if (seek + d.seek_delta + 10 >= seek_end)
          d.result_len = i + 1;
        else
          d.failed = true;
      }
      break;
    }
    // Stuck in a loop: no timestamp at all, or not past half the window.
    if (i == n_max - 1 && (d.result_len == 0 || d.seek_delta < kWindowFrames / 2)) {
      d.failed = true;
      break;
    }
    // The cache already holds the prompt and i generated tokens, so the new token takes this
    // position.
    const int n_past = int(prompt.size()) + i;
    if (n_past + 1 > n_ctx) {
      d.failed = true;
      break;
    }
    const int one[1] = {id};
    if (!c.src.decode(one, n_past, lg.data(), -1, nullptr)) return err(kErrDecoder);
    if (p.abort && p.abort()) return err(kErrAborted);
  }
  d.tokens.resize(std::min<size_t>(d.tokens.size(), size_t(std::max(0, d.result_len))));
  d.result_len = int(d.tokens.size());
  d.sum_logprob = 0;
  for (const Token& t : d.tokens) d.sum_logprob += t.plog;
  const int n = d.result_len;
  if (n == 0) {
    // An empty result ranks below any other, and its average counts as poor when decode_window
    // considers another temperature.
    d.avg_logprob = d.score = -std::numeric_limits<double>::infinity();
  } else {
    d.avg_logprob = d.sum_logprob / n;
    // Log-probabilities are negative, so dividing by a larger number favours longer results. With
    // n = 7 and a penalty of 1, the divisor is 12 / 6 = 2 and a sum of −4 scores −2.
    d.score = p.length_penalty > 0 ? d.sum_logprob / std::pow((5.0 + n) / 6.0, p.length_penalty)
                                   : d.avg_logprob;
  }
  // Repetition shows up as low entropy over the last 32 tokens. Four tokens repeated eight times
  // give ln 4 ≈ 1.39, while 32 different ones give ln 32 ≈ 3.47, the maximum. Results of 32 tokens
  // or fewer are not tested.
  if (n > 32) {
    std::map<int, int> counts;
    for (int i = n - 32; i < n; i++) counts[d.tokens[size_t(i)].id]++;
    double h = 0;
    for (auto& [id, k] : counts) {
      const double q = k / 32.0;
      h -= q * std::log(q);
    }
    d.entropy = h;
    if (h < p.entropy_thold) d.failed = true;
  }
  return {};
}

// Cuts off one piece per round until the rest fits. The tokens need their times already, because
// the cuts are placed in time by t0.
std::vector<Segment> wrap_segment(const Model& m, Segment seg, int max_len, bool on_word) {
  std::vector<Segment> out;
  const int eot = specials(m).eot;
  for (;;) {
    size_t acc = 0;
    std::string text;
    size_t cut = 0;
    for (size_t i = 0; i < seg.tokens.size(); i++) {
      const Token& t = seg.tokens[i];
      // Control and timestamp tokens add no length and stay with the text before them.
      if (t.id >= eot) continue;
      const std::string s = token_text(m, t.id);
      const size_t len = utf8_chars(s);
      // Requiring acc > 0 means a piece has some text, so a single token longer than the limit is
      // kept whole. With on_word, a piece may exceed the limit until a token starting with a space
      // appears. For a limit of 10 and lengths 6, 3, 4, the cut falls before the third token.
      if (acc > 0 && acc + len > size_t(max_len) && (!on_word || (!s.empty() && s[0] == ' '))) {
        cut = i;
        break;
      }
      acc += len;
      text += s;
    }
    // A real cut is at least 1, since text must come before it, so 0 can stand for "the rest
    // fits".
    if (cut == 0) {
      seg.text = text;
      out.push_back(std::move(seg));
      return out;
    }
    // Both pieces share this moment, so no gap or overlap appears between them.
    const int64_t at = std::clamp(seg.tokens[cut].t0, seg.t0, seg.t1);
    Segment a = seg;
    a.tokens.resize(cut);
    a.text = text;
    a.t1 = at;
    out.push_back(std::move(a));
    seg.tokens.erase(seg.tokens.begin(), seg.tokens.begin() + long(cut));
    seg.t0 = at;
  }
}

}  // namespace

// Mean absolute amplitude over 65 samples centred on each one, kept as a running sum so the cost
// does not depend on the window's width.
std::vector<float> token_energy(std::span<const float> x) {
  const int64_t n = int64_t(x.size());
  std::vector<float> e(x.size());
  double s = 0;
  for (int64_t i = 0; i <= 32 && i < n; i++) s += std::fabs(x[size_t(i)]);
  for (int64_t i = 0; i < n; i++) {
    // The divisor stays 65 at the clip's edges too, where fewer samples are summed, so values
    // there come out lower.
    e[size_t(i)] = float(s / 65.0);
    // Moves the sum to the next centre: sample i + 33 enters and i − 32 leaves.
    if (i + 33 < n) s += std::fabs(x[size_t(i + 33)]);
    if (i - 32 >= 0) s -= std::fabs(x[size_t(i - 32)]);
  }
  return e;
}

// Works in stages: confident timestamps anchor some tokens, the gaps are shared out by voice
// length, and the edges then follow the signal energy. st links the segments of one run, so they
// must be passed in order of time.
void token_timestamps(const Model& m, Segment& seg, TimestampState& st,
                      std::span<const float> energy, float thold_pt, float thold_ptsum) {
  auto& tk = seg.tokens;
  const int n = int(tk.size());
  if (n == 0) return;
  const Specials& sp = specials(m);
  const int beg = sp.beg;
  const int64_t T0 = seg.t0, T1 = seg.t1;
  if (n == 1) {
    tk[0].t0 = T0;
    tk[0].t1 = T1;
    return;
  }
  for (Token& t : tk) {
    // −1 marks an end that is still unknown, which the spreading loop looks for.
    t.t0 = t.t1 = -1;
    t.vlen = t.id < sp.eot ? voice_length(token_text(m, t.id)) : 0.0f;
  }
  // A leading time-zero token marks the start of a window, so the base for later timestamps is
  // reset here. Other segments begin where the last one ended.
  if (tk[0].id == beg) {
    tk[0].t0 = tk[0].t1 = tk[1].t0 = T0;
    st.t_beg = st.t_last = T0;
    st.tid_last = beg;
  } else {
    tk[0].t0 = st.t_last;
  }
  for (int j = 0; j < n; j++) {
    const Token& t = tk[size_t(j)];
    // Timestamps count in steps of two frames from the window's start: with t_beg 500, beg + 40
    // gives 580, or 5.8 s.
    const int64_t tt = st.t_beg + 2 * int64_t(t.tid - beg);
    // A timestamp is used only if it is confident on both measures, later than the last one used
    // and inside the segment. It then ends the previous token and starts this one.
    if (t.pt > thold_pt && t.ptsum > thold_ptsum && t.tid > st.tid_last && tt <= T1) {
      if (j > 0) tk[size_t(j - 1)].t1 = tt;
      tk[size_t(j)].t0 = tt;
      st.tid_last = t.tid;
    }
  }
  // The last token shrinks to a point at the segment's end, so the final run has a known end for
  // the loop below to work towards.
  tk[size_t(n - 2)].t1 = T1;
  tk[size_t(n - 1)].t0 = tk[size_t(n - 1)].t1 = T1;
  st.t_last = T1;

  // Spread each run without known ends in proportion to voice length.
  int p0 = 0, p1 = 0;
  for (;;) {
    while (p1 < n && tk[size_t(p1)].t1 < 0) p1++;
    if (p1 >= n) p1 = n - 1;
    if (p1 > p0) {
      // The run p0..p1 has a known start and end. With 100 frames and voice lengths 1 and 3, the
      // first token gets 25 frames and the second the rest. If all lengths are 0, the tokens share
      // equally.
      double psum = 0;
      for (int j = p0; j <= p1; j++) psum += tk[size_t(j)].vlen;
      const double dt = double(tk[size_t(p1)].t1 - tk[size_t(p0)].t0);
      for (int j = p0 + 1; j <= p1; j++) {
        const double share = psum > 0 ? tk[size_t(j - 1)].vlen / psum : 1.0 / (p1 - p0 + 1);
        const int64_t ct = tk[size_t(j - 1)].t0 + int64_t(dt * share);
        tk[size_t(j - 1)].t1 = ct;
        tk[size_t(j)].t0 = ct;
      }
    }
    p1++;
    p0 = p1;
    if (p1 >= n) break;
  }
  // Order: inside the segment, each token starting where the previous one ended or later.
  auto fix = [&] {
    for (int j = 0; j < n; j++) {
      Token& t = tk[size_t(j)];
      const int64_t lo = j > 0 ? tk[size_t(j - 1)].t1 : T0;
      if (t.t0 < lo) t.t0 = lo;
      t.t0 = std::min(t.t0, T1);
      t.t1 = std::clamp(t.t1, t.t0, T1);
    }
  };
  fix();

  // Move text token edges to where the signal energy rises and falls.
  const int64_t ns = int64_t(energy.size());
  // Without energy the spread times stand. The clamp below also needs at least one sample.
  if (ns == 0) return;
  auto to_sample = [&](int64_t t) { return std::clamp<int64_t>(t * kHop, 0, ns - 1); };
  auto to_time = [](int64_t s) { return s * 100 / kSampleRate; };
  // An eighth of a second on either side of the token is included in the average.
  const int64_t hw = kSampleRate / 8;
  for (int j = 0; j < n; j++) {
    Token& t = tk[size_t(j)];
    if (t.id >= sp.eot) continue;
    int64_t s0 = to_sample(t.t0), s1 = to_sample(t.t1);
    const int64_t a = std::max<int64_t>(s0 - hw, 0), b = std::min<int64_t>(s1 + hw, ns);
    double sum = 0;
    for (int64_t k = a; k < b; k++) sum += energy[size_t(k)];
    // Half the local average separates sound from quiet, so the threshold adapts to loud and soft
    // passages.
    const float thold = b > a ? float(0.5 * sum / double(b - a)) : 0.0f;
    {
      int64_t k = s0;
      // If the start is already loud, the sound began earlier, so the edge moves back, but not
      // past the previous token's end. If it is quiet, the edge moves forward to where the sound
      // begins.
      if (energy[size_t(k)] > thold && j > 0) {
        const int64_t stop = to_sample(tk[size_t(j - 1)].t1);
        while (k > stop && energy[size_t(k)] > thold) k--;
        t.t0 = std::max(to_time(k), tk[size_t(j - 1)].t1);
        s0 = k;
      } else {
        while (k < s1 && energy[size_t(k)] < thold) k++;
        s0 = k;
        t.t0 = to_time(k);
      }
    }
    {
      int64_t k = s1;
      // The same for the end: a loud edge extends up to the next token's start, and a quiet one
      // retreats, but not before this token's new start in s0.
      if (energy[size_t(k)] > thold) {
        const int64_t stop = j + 1 < n ? to_sample(tk[size_t(j + 1)].t0) : ns - 1;
        while (k < stop && energy[size_t(k)] > thold) k++;
        t.t1 = to_time(k);
        if (j + 1 < n) t.t1 = std::min(t.t1, tk[size_t(j + 1)].t0);
      } else {
        while (k > s0 && energy[size_t(k)] < thold) k--;
        t.t1 = to_time(k);
      }
    }
  }
  // The edges moved one token at a time, so order and limits have to be restored.
  fix();
}

namespace {

// The likeliest language of the first window, with the probabilities of all of
// them; a model of one language has only language 0.
Result<int> likeliest_language(const Ctx& c, std::vector<float>& probs) {
  const Specials& sp = c.sp;
  // probs stays empty here, since nothing was compared.
  if (!sp.multilingual) return 0;
  if (!c.src.encode(0)) return err(kErrEncoder);
  if (c.p.abort && c.p.abort()) return err(kErrAborted);
  std::vector<float> lg(size_t(c.V));
  const int sot[1] = {sp.sot};
  if (!c.src.decode(sot, 0, lg.data(), -1, nullptr)) return err(kErrDecoder);
  if (c.p.abort && c.p.abort()) return err(kErrAborted);
  // Language ids directly follow sot, so index 0 is sot + 1. The softmax covers only this slice,
  // and the probabilities therefore sum to 1 over the languages.
  std::vector<float> pr(lg.begin() + sp.sot + 1, lg.begin() + sp.sot + 1 + sp.num_languages);
  nn::softmax(pr.data(), int(pr.size()));
  const int lang = int(std::max_element(pr.begin(), pr.end()) - pr.begin());
  probs = std::move(pr);
  return lang;
}

// The temperatures a poor window falls back through, the first one first.
std::vector<float> temperatures(const FullParams& p) {
  std::vector<float> temps;
  if (p.temperature_inc > 0) {
    // The small margin allows for rounding in the repeated addition: from 0 in steps of 0.2 it
    // still includes 1.0, giving six attempts.
    for (float t = p.temperature; t < 1.0f + 1e-6f; t += p.temperature_inc) temps.push_back(t);
  }
  // With no increment, or a starting temperature above 1, there is a single attempt.
  if (temps.empty()) temps.push_back(p.temperature);
  return temps;
}

// The tokens every window's prompt ends with: start, language, task, timestamps.
std::vector<int> start_tokens(const Specials& sp, int lang, const FullParams& p) {
  std::vector<int> init{sp.sot};
  if (sp.multilingual) {
    init.push_back(sp.sot + 1 + lang);
    init.push_back(p.translate ? sp.translate : sp.transcribe);
  }
  if (p.no_timestamps) init.push_back(sp.not_);
  return init;
}

// What one window's decoding kept: the best decoder, the no-speech probability,
// and the prompt it ran on (led by the past text when had_prev).
struct Window {
  Decoder best;
  float no_speech = 0;
  bool had_prev = false;
  std::vector<int> prompt;
};

// Decodes the window at `seek`, trying the next temperature while the result is
// poor and a next one is left.
Status decode_window(const Ctx& c, const State& s, const std::vector<float>& temps,
                     const std::vector<int>& init, int n_ctx_budget, std::vector<std::mt19937>& rngs,
                     int seek, int seek_end, Window& w) {
  const FullParams& p = c.p;
  const Specials& sp = c.sp;
  for (size_t ti = 0; ti < temps.size(); ti++) {
    const float t = temps[ti];
    w.prompt.clear();
    w.had_prev = false;
    // Past text is used only below temperature 0.5, so the prompt is rebuilt for each attempt and
    // hotter retries run without it.
    if (t < 0.5f && !s.prompt_past.empty() && n_ctx_budget > 1) {
      // One place is reserved for the prev marker, and the most recent tokens are kept: a budget
      // of 224 takes the last 223.
      const size_t take = std::min(size_t(n_ctx_budget - 1), s.prompt_past.size());
      w.prompt.push_back(sp.prev);
      w.prompt.insert(w.prompt.end(), s.prompt_past.end() - long(take), s.prompt_past.end());
      w.had_prev = true;
    }
    // Index of the start token, where run_decoder reads the no-speech probability. It is 0 when
    // there is no past text.
    const int sot_row = int(w.prompt.size());
    w.prompt.insert(w.prompt.end(), init.begin(), init.end());
    // Greedy decoders would all give the same result, so temperature 0 runs just one.
    const int n_dec = t > 0 ? std::max(1, p.best_of) : 1;
    std::vector<Decoder> decs(static_cast<size_t>(n_dec));
    for (int j = 0; j < n_dec; j++) {
      // All decoders share the prompt, so the first one alone measures no_speech. Each has its own
      // generator, whose state carries on across attempts and windows.
      QTRY(run_decoder(c, decs[size_t(j)], t, w.prompt, sot_row, j == 0 ? &w.no_speech : nullptr,
                       t > 0 ? &rngs[size_t(j)] : nullptr, seek, seek_end));
    }
    int bi = -1;
    for (int j = 0; j < n_dec; j++) {
      const Decoder& d = decs[size_t(j)];
      if (!d.failed && (bi < 0 || d.score > decs[size_t(bi)].score)) bi = j;
    }
    const bool any = bi >= 0;
    // When every decoder failed, the first is kept, so the last temperature still yields a result.
    if (!any) bi = 0;
    w.best = std::move(decs[size_t(bi)]);
    if (ti + 1 < temps.size()) {
      // A weak result is not retried when the window probably holds no speech. A window where
      // every decoder failed is retried regardless.
      if (!any || (w.best.avg_logprob < p.logprob_thold && w.no_speech < p.no_speech_thold))
        continue;
    }
    break;
  }
  return {};
}

// Hands one segment on, with its token times and cut to the longest line when
// those are asked for.
void add_segment(const Model& m, const FullParams& p, Segment g, TimestampState& ts,
                 std::span<const float> energy, Transcript& out) {
  if (p.token_timestamps) {
    token_timestamps(m, g, ts, energy, p.thold_pt, p.thold_ptsum);
    // Wrapping needs token times, so max_len has an effect only together with token_timestamps.
    if (p.max_len > 0) {
      for (Segment& w : wrap_segment(m, std::move(g), p.max_len, p.split_on_word)) {
        out.segments.push_back(std::move(w));
        if (p.new_segment) p.new_segment(out.segments.back());
      }
      return;
    }
  }
  out.segments.push_back(std::move(g));
  if (p.new_segment) p.new_segment(out.segments.back());
}

// Cuts a window's tokens into segments at their timestamps, each kept inside the
// window's time and after the segment before it.
void cut_segments(const Ctx& c, const std::vector<Token>& tc, int seek, int seek_delta,
                  int64_t limit, TimestampState& ts, std::span<const float> energy,
                  Transcript& out) {
  const FullParams& p = c.p;
  const int beg = c.sp.beg;
  auto emit = [&](int64_t t0, int64_t t1, std::string& text, size_t i0, size_t i1) {
    Segment g;
    // Read from the output rather than tracked separately, so it also holds when add_segment split
    // the previous segment into several.
    const int64_t prev_end = out.segments.empty() ? 0 : out.segments.back().t1;
    g.t0 = std::clamp<int64_t>(t0, std::max<int64_t>(seek, prev_end), limit);
    g.t1 = std::clamp<int64_t>(t1, g.t0, limit);
    g.text = std::move(text);
    text.clear();
    g.tokens.assign(tc.begin() + long(i0), tc.begin() + long(i1));
    add_segment(c.m, p, std::move(g), ts, energy, out);
  };
  // The first token's tid is its likeliest timestamp, so a start time exists even if that token is
  // text. tc must not be empty here.
  int64_t t0 = p.no_timestamps ? seek : seek + 2 * int64_t(tc[0].tid - beg);
  std::string text;
  size_t i0 = 0;
  for (size_t i = 0; i < tc.size(); i++) {
    if (tc[i].id < c.sp.eot) text += token_text(c.m, tc[i].id);
    if (tc[i].id > beg && !p.single_segment) {
      const int64_t t1 = seek + 2 * int64_t(tc[i].id - beg);
      if (!text.empty()) emit(t0, t1, text, i0, i + 1);
      text.clear();
      while (i + 1 < tc.size() && tc[i + 1].id > beg) i++;
      // In a run of timestamps the last one opens the next segment. With seek 1000, text closed by
      // beg + 50 and followed by beg + 60 ends at 1100, and the next segment starts at 1120.
      t0 = seek + 2 * int64_t(tc[i].id - beg);
      i0 = i + 1;
    }
  }
  // Text left without a closing timestamp runs to the end of what this window consumed.
  if (!text.empty()) emit(t0, seek + seek_delta, text, i0, tc.size());
}

// The text the next window is prompted with: this window's past and, unless it
// held no speech, its tokens, at most n_text_ctx of them.
std::vector<int> next_past(const Window& w, size_t n_init, bool no_speech_window, int n_text_ctx) {
  std::vector<int> past;
  // Strips the leading prev marker and the start tokens, leaving just the past text that was used.
  if (w.had_prev) past.assign(w.prompt.begin() + 1, w.prompt.end() - long(n_init));
  if (!no_speech_window)
    for (const Token& t : w.best.tokens) past.push_back(t.id);
  // Drops the oldest tokens first.
  if (past.size() > size_t(n_text_ctx)) past.erase(past.begin(), past.end() - n_text_ctx);
  return past;
}

}  // namespace

Result<Transcript> run_decoding(const Model& m, State& s, LogitsSource& src, const FullParams& p,
                                int n_len_org, std::span<const float> samples) {
  const Hparams& hp = hparams(m);
  const Specials& sp = specials(m);
  Ctx c{m, p, sp, src, hp.n_vocab, token_id(m, " "), {}};
  if (p.suppress_nst) c.nst = nst_tokens(m);
  Transcript out;

  int last_pct = -1;
  auto report = [&](int64_t pct) {
    const int v = int(std::clamp<int64_t>(pct, 0, 100));
    // Repeated values pass, but progress never goes backwards.
    if (v < last_pct) return;
    last_pct = v;
    if (p.progress) p.progress(v);
  };

  // Must come before the initial prompt and prompt_tokens are added below, or they would be lost
  // as well.
  if (p.no_context) s.prompt_past.clear();
  const int seek_start = std::max(0, p.offset_ms / 10);
  int seek_end = n_len_org;
  if (p.duration_ms > 0) seek_end = std::min(seek_end, seek_start + p.duration_ms / 10);

  int lang = 0;
  const bool want_detect = p.language.empty() || p.language == "auto" || p.detect_language;
  if (!want_detect) {
    lang = lang_id(p.language);
    if (lang < 0 || (sp.multilingual && lang >= sp.num_languages))
      return errf("Unknown language: {}", p.language);
  }
  // Less than 100 ms gives an empty transcript, not an error. It also ensures that the progress
  // division in the loop has a divisor of at least 10.
  if (seek_end < seek_start + 10) {
    if (!want_detect) out.lang_id = lang;
    report(100);
    return out;
  }
  if (want_detect) {
    Result<int> found = likeliest_language(c, out.lang_probs);
    if (!found.ok()) return found.take_err();
    lang = *found;
    if (p.detect_language) {
      out.lang_id = lang;
      return out;
    }
  }
  out.lang_id = lang;

  const std::vector<float> temps = temperatures(p);
  const std::vector<int> init = start_tokens(sp, lang, p);
  if (!p.initial_prompt.empty()) {
    auto ids = tokenize(m, p.initial_prompt);
    s.prompt_past.insert(s.prompt_past.end(), ids.begin(), ids.end());
  }
  // Control and timestamp ids from the caller are left out, so only text reaches the prompt.
  for (int id : p.prompt_tokens)
    if (id >= 0 && id < sp.eot) s.prompt_past.push_back(id);

  std::vector<float> energy;
  if (p.token_timestamps) energy = token_energy(samples);
  TimestampState ts{};
  std::vector<std::mt19937> rngs;
  // Seeds are the decoder numbers, so sampling draws the same sequence in each run. There is one
  // generator per decoder that decode_window can start.
  for (int j = 0; j < std::max(1, p.best_of); j++) rngs.emplace_back(unsigned(j));

  const int n_ctx_budget = std::min(p.n_max_text_ctx, hp.n_text_ctx / 2);
  int seek = seek_start;
  bool stopped = false;
  for (;;) {
    report(int64_t(100) * (seek - seek_start) / (seek_end - seek_start));
    if (seek + 10 >= seek_end) break;
    // A refusal here ends the run normally with the segments found so far, without reporting 100.
    // An abort returns an error instead.
    if (p.encoder_begin && !p.encoder_begin()) {
      stopped = true;
      break;
    }
    if (!src.encode(seek)) return err(kErrEncoder);
    if (p.abort && p.abort()) return err(kErrAborted);
    // In the last 5 seconds (500 frames) the past text is dropped, except in the first window, so
    // an initial prompt still works on short clips.
    if (seek > seek_start && seek + 500 >= seek_end) s.prompt_past.clear();

    Window w;
    QTRY(decode_window(c, s, temps, init, n_ctx_budget, rngs, seek, seek_end, w));
    // Both signs are needed: a confident decoding is kept even when the no-speech probability is
    // high.
    const bool no_speech_window =
        w.no_speech > p.no_speech_thold && w.best.avg_logprob < p.logprob_thold;
    const auto& tc = w.best.tokens;
    int seek_delta = w.best.seek_delta;
    if (!no_speech_window && !tc.empty()) cut_segments(c, tc, seek, seek_delta, seek_end, ts, energy, out);

    // Text then a final timestamp: nothing unfinished follows, skip the rest of the window.
    if (tc.size() > 1 && tc[tc.size() - 2].id < sp.beg && tc.back().id > sp.beg)
      seek_delta = std::min(seek_end - seek, kWindowFrames);

    s.prompt_past = next_past(w, init.size(), no_speech_window, hp.n_text_ctx);
    // Moving at least one frame guarantees that the loop ends.
    seek += std::max(1, seek_delta);
  }
  if (!stopped) report(100);
  return out;
}

namespace {

// Keeps references to the model, spectrogram and pool, which must outlive it. encode has to run
// before decode, since it fills the cache with the audio the decoder attends to.
struct NetSource : LogitsSource {
  const Model& m;
  const Mel& mel;
  nn::Pool& pool;
  std::vector<float> enc, buf;
  std::unique_ptr<net::Cache, net::CacheDeleter> cache;
  NetSource(const Model& m_, const Mel& mel_, nn::Pool& p)
      : m(m_), mel(mel_), pool(p), cache(net::new_cache(m_)) {}
  bool encode(int seek) override {
    if (!net::encode(m, mel, seek, pool, enc)) return false;
    net::set_cross(m, *cache, enc, pool);
    return true;
  }
  bool decode(std::span<const int> tokens, int n_past, float* last, int row,
              float* at_row) override {
    const size_t V = size_t(hparams(m).n_vocab);
    const int T = int(tokens.size());
    if (row >= 0) {
      // Fetches the start-token row and the last row in one pass, so the no-speech check needs no
      // second run over the prompt.
      const int rows[2] = {row, T - 1};
      buf.resize(2 * V);
      if (!net::decode(m, *cache, tokens, n_past, rows, buf.data(), pool)) return false;
      std::copy_n(buf.data(), V, at_row);
      std::copy_n(buf.data() + V, V, last);
      return true;
    }
    const int rows[1] = {T - 1};
    return net::decode(m, *cache, tokens, n_past, rows, last, pool);
  }
};

// Non-finite samples (a damaged decode upstream) would poison the whole spectrogram.
std::span<const float> finite(std::span<const float> x, std::vector<float>& tmp) {
  // Clean input is returned without a copy. Otherwise the result points into tmp, which the caller
  // must keep alive as long as the span.
  if (std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); })) return x;
  tmp.assign(x.begin(), x.end());
  for (float& v : tmp)
    if (!std::isfinite(v)) v = 0.0f;
  return tmp;
}

}  // namespace

Result<Transcript> full(const Model& m, State& s, const FullParams& p,
                        std::span<const float> samples) {
  if (!has_weights(m)) return err("The Whisper model file holds no weights.");
  if (samples.empty()) return err(kErrEmpty);
  std::vector<float> tmp;
  samples = finite(samples, tmp);
  const int threads = nn::set_threads(p.n_threads);
  if (!s.pool || s.pool->size() != threads) {
    // Destroys the old pool before the new one is built, so the two do not exist at the same time.
    s.pool.reset();
    s.pool = std::make_unique<nn::Pool>(threads);
  }
  const Mel mel = log_mel(samples, mel_filters(m), hparams(m).n_mels, threads);
  NetSource src(m, mel, *s.pool);
  return run_decoding(m, s, src, p, mel.n_len_org, samples);
}

Result<std::vector<float>> detect_language(const Model& m, State& s,
                                           std::span<const float> samples, int n_threads) {
  if (!specials(m).multilingual) return err("This model knows only English.");
  FullParams p = default_params();
  p.n_threads = n_threads;
  p.detect_language = true;
  // Keeps the stored text context intact: detection returns before any prompt is added, so a later
  // transcription can still continue from it.
  p.no_context = false;
  auto r = full(m, s, p, samples);
  if (!r) return r.take_err();
  // Clips under 100 ms return before the language is examined, which leaves this list empty.
  if (r->lang_probs.empty()) return err("The sound is too short to identify its language.");
  return r->lang_probs;
}

}  // namespace whisper
