// Model loading, vocabulary, languages and the network passes.
#include "speech/engine/whisper_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/text.h"
#include "platform/memory.h"
#include "speech/engine/ggml_file.h"
#include "speech/engine/nn.h"

namespace whisper {

namespace {

// Turns a ggml model file into an in-memory Model and runs its encoder and decoder. The loader
// parses the header, filters and vocabulary, then matches each tensor against a table of expected
// shapes whose entries point into the Model, and fills them once the whole set has passed. After
// loading, the network passes take the Model as const, and what changes while decoding lives in a
// Cache. For each audio window the order is encode, then set_cross to project the result into the
// cache, then decode calls that append tokens at growing positions. decode refuses to run until
// set_cross has been called.
struct Block {
  std::vector<float> attn_ln_w, attn_ln_b, q_b, v_b, o_b;
  nn::Weight q_w, k_w, v_w, o_w;
  std::vector<float> mlp_ln_w, mlp_ln_b, mlp0_b, mlp2_b;
  nn::Weight mlp0_w, mlp2_w;
  // Decoder blocks only.
  std::vector<float> x_ln_w, x_ln_b, xq_b, xv_b, xo_b;
  nn::Weight xq_w, xk_w, xv_w, xo_w;
};

struct Lang {
  const char* code;
  const char* name;
};

// The order is data: index i belongs to token sot + 1 + i, so moving an entry renames languages in
// token_text and lang_id. A model with 99 languages reaches indexes 0 to 98; the last entry, 99,
// needs the 51866-token vocabulary.
constexpr std::array<Lang, 100> kLangs = {{
    {"en", "english"},     {"zh", "chinese"},    {"de", "german"},      {"es", "spanish"},
    {"ru", "russian"},     {"ko", "korean"},     {"fr", "french"},      {"ja", "japanese"},
    {"pt", "portuguese"},  {"tr", "turkish"},    {"pl", "polish"},      {"ca", "catalan"},
    {"nl", "dutch"},       {"ar", "arabic"},     {"sv", "swedish"},     {"it", "italian"},
    {"id", "indonesian"},  {"hi", "hindi"},      {"fi", "finnish"},     {"vi", "vietnamese"},
    {"he", "hebrew"},      {"uk", "ukrainian"},  {"el", "greek"},       {"ms", "malay"},
    {"cs", "czech"},       {"ro", "romanian"},   {"da", "danish"},      {"hu", "hungarian"},
    {"ta", "tamil"},       {"no", "norwegian"},  {"th", "thai"},        {"ur", "urdu"},
    {"hr", "croatian"},    {"bg", "bulgarian"},  {"lt", "lithuanian"},  {"la", "latin"},
    {"mi", "maori"},       {"ml", "malayalam"},  {"cy", "welsh"},       {"sk", "slovak"},
    {"te", "telugu"},      {"fa", "persian"},    {"lv", "latvian"},     {"bn", "bengali"},
    {"sr", "serbian"},     {"az", "azerbaijani"}, {"sl", "slovenian"},  {"kn", "kannada"},
    {"et", "estonian"},    {"mk", "macedonian"}, {"br", "breton"},      {"eu", "basque"},
    {"is", "icelandic"},   {"hy", "armenian"},   {"ne", "nepali"},      {"mn", "mongolian"},
    {"bs", "bosnian"},     {"kk", "kazakh"},     {"sq", "albanian"},    {"sw", "swahili"},
    {"gl", "galician"},    {"mr", "marathi"},    {"pa", "punjabi"},     {"si", "sinhala"},
    {"km", "khmer"},       {"sn", "shona"},      {"yo", "yoruba"},      {"so", "somali"},
    {"af", "afrikaans"},   {"oc", "occitan"},    {"ka", "georgian"},    {"be", "belarusian"},
    {"tg", "tajik"},       {"sd", "sindhi"},     {"gu", "gujarati"},    {"am", "amharic"},
    {"yi", "yiddish"},     {"lo", "lao"},        {"uz", "uzbek"},       {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},  {"tk", "turkmen"},     {"nn", "nynorsk"},
    {"mt", "maltese"},     {"sa", "sanskrit"},   {"lb", "luxembourgish"}, {"my", "myanmar"},
    {"bo", "tibetan"},     {"tl", "tagalog"},    {"mg", "malagasy"},    {"as", "assamese"},
    {"tt", "tatar"},       {"haw", "hawaiian"},  {"ln", "lingala"},     {"ha", "hausa"},
    {"ba", "bashkir"},     {"jw", "javanese"},   {"su", "sundanese"},   {"yue", "cantonese"},
}};

}  // namespace

// Fields own their data, so nothing here points into the file's bytes. vocab may be shorter than
// hp.n_vocab, because ids past the stored entries get their text from token_text.
struct Model {
  Hparams hp;
  Specials sp{};
  std::vector<float> filters;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int> token_to_id;
  // Length in bytes of the longest vocabulary entry; it bounds how far tokenize looks ahead.
  size_t longest_token = 0;
  // Stays false for a vocabulary-only file, which makes encode and decode return false instead of
  // reading empty vectors.
  bool weights = false;

  std::vector<float> conv1_w, conv1_b, conv2_w, conv2_b, enc_pos, ln_post_w, ln_post_b;
  std::vector<Block> enc, dec;
  // The token embedding stays in f16 when stored so (rows widened as they are read).
  nn::Weight tok_emb;
  std::vector<float> dec_pos, dec_ln_w, dec_ln_b;
};

// Defined here because the header only declares Model, and delete needs the complete type to run
// its destructor.
void ModelDeleter::operator()(Model* m) const { delete m; }

const Hparams& hparams(const Model& m) { return m.hp; }
const Specials& specials(const Model& m) { return m.sp; }
bool has_weights(const Model& m) { return m.weights; }
std::span<const float> mel_filters(const Model& m) { return m.filters; }
int n_vocab_stored(const Model& m) { return int(m.vocab.size()); }

int lang_max_id() { return int(kLangs.size()) - 1; }

// Matches codes and names exactly, case included: "fr" and "french" both give 6, "French" gives
// -1.
int lang_id(std::string_view s) {
  for (size_t i = 0; i < kLangs.size(); i++)
    if (s == kLangs[i].code || s == kLangs[i].name) return int(i);
  return -1;
}

const char* lang_str(int id) {
  if (id < 0 || id >= int(kLangs.size())) return nullptr;
  return kLangs[size_t(id)].code;
}

// Stored entries win over made-up names, so the special ids are looked at only when the file has
// no text for them. With 51865 tokens beg is 50364, so id 50389 gives "[_TT_25]" when it is not
// stored. An id outside the vocabulary gives an empty string.
std::string token_text(const Model& m, int id) {
  if (id >= 0 && id < int(m.vocab.size())) return m.vocab[size_t(id)];
  const Specials& s = m.sp;
  if (id < 0 || id >= m.hp.n_vocab) return {};
  if (id > s.beg) return "[_TT_" + std::to_string(id - s.beg) + "]";
  if (id == s.eot) return "[_EOT_]";
  if (id == s.sot) return "[_SOT_]";
  if (id == s.translate) return "[_TRANSLATE_]";
  if (id == s.transcribe) return "[_TRANSCRIBE_]";
  if (id == s.solm) return "[_SOLM_]";
  if (id == s.prev) return "[_PREV_]";
  if (id == s.nosp) return "[_NOSP_]";
  if (id == s.not_) return "[_NOT_]";
  if (id == s.beg) return "[_BEG_]";
  // Language tokens sit between sot and translate. With sot at 50258, id 50264 maps to index 5 and
  // gives "[_LANG_ko]".
  if (id > s.sot && id <= s.sot + s.num_languages) {
    const char* c = lang_str(id - s.sot - 1);
    return std::string("[_LANG_") + (c ? c : "?") + "]";
  }
  return "[_extra_token_" + std::to_string(id) + "]";
}

int token_id(const Model& m, std::string_view bytes) {
  auto it = m.token_to_id.find(std::string(bytes));
  return it == m.token_to_id.end() ? -1 : it->second;
}

namespace {

// Bytes from 0x80 up count as letters, which keeps the bytes of a multi-byte UTF-8 character in
// one run instead of splitting it between pieces.
bool is_letter(unsigned char c) { return std::isalpha(c) || c >= 0x80; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// GPT-2 style pre-split: contractions, letter runs, digit runs, other-symbol runs,
// each with an optional leading space, and whitespace runs.
std::vector<std::string_view> split_words(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const size_t n = t.size();
  // Classes: 0 whitespace, 1 letter, 2 digit, 3 anything else. A run is a stretch of equal
  // classes.
  auto cls = [&](size_t k) -> int {
    const unsigned char c = static_cast<unsigned char>(t[k]);
    return is_letter(c) ? 1 : is_digit(c) ? 2 : text::is_space(char(c)) ? 0 : 3;
  };
  while (i < n) {
    // Tried before the general runs, so "don't" splits into "don" and "'t". An apostrophe inside a
    // run of other symbols does not get here, since that run has already taken it.
    if (t[i] == '\'') {
      static const char* kC[] = {"s", "t", "re", "ve", "m", "ll", "d"};
      bool hit = false;
      for (const char* c : kC) {
        const size_t l = std::strlen(c);
        if (t.substr(i + 1, l) == c) {
          out.push_back(t.substr(i, l + 1));
          i += l + 1;
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    size_t j = i;
    // A space joins the following word, so "a b" gives "a" and " b". A space before more
    // whitespace does not, and is handled as a whitespace run.
    if (t[j] == ' ' && j + 1 < n && cls(j + 1) != 0) j++;
    const int c = cls(j);
    if (c == 0) {
      // Whitespace run; the last space stays to lead the next word.
      size_t e = j;
      while (e < n && cls(e) == 0) e++;
      // In "a  b" the run of two spaces is cut to one, and the second leads " b". The length test
      // matters: giving back the sole character of a run would leave e equal to i, and the loop
      // would not advance.
      if (e < n && e - i > 1) e--;
      out.push_back(t.substr(i, e - i));
      i = e;
      continue;
    }
    size_t e = j;
    while (e < n && cls(e) == c) e++;
    out.push_back(t.substr(i, e - i));
    i = e;
  }
  return out;
}

}  // namespace

// Takes the longest vocabulary entry at each position and does not backtrack, so a piece can split
// differently than under merge-rule tokenization. Matches do not cross the pieces from
// split_words.
std::vector<int> tokenize(const Model& m, std::string_view text) {
  std::vector<int> ids;
  for (std::string_view w : split_words(text)) {
    size_t i = 0;
    while (i < w.size()) {
      bool found = false;
      // Tries lengths from longest to shortest and stops before the empty string, so a match moves
      // i forward by at least one byte. With an empty vocabulary longest_token is 0 and the loop
      // body does not run.
      for (size_t j = std::min(w.size(), i + m.longest_token); j > i; j--) {
        const int id = token_id(m, w.substr(i, j - i));
        if (id >= 0) {
          ids.push_back(id);
          i = j;
          found = true;
          break;
        }
      }
      if (!found) i++;  // no entry holds this byte
    }
  }
  return ids;
}

namespace {

// The special ids follow the ordinary tokens, so the size alone fixes them. For 51865: eot 50257,
// sot 50258, 99 languages, translate 50358, beg 50364. For 51864 everything from eot on sits one
// lower; for 51866 the hundredth language pushes translate and what follows one higher. Each size
// leaves 1501 ids from beg to the end.
Specials make_specials(int n_vocab) {
  Specials s{};
  s.multilingual = n_vocab >= 51865;
  const int ml = s.multilingual ? 1 : 0;
  s.num_languages = n_vocab - 51765 - ml;
  s.eot = 50256 + ml;
  s.sot = 50257 + ml;
  s.translate = s.sot + 1 + s.num_languages;
  s.transcribe = s.translate + 1;
  s.solm = s.translate + 2;
  s.prev = s.translate + 3;
  s.nosp = s.translate + 4;
  s.not_ = s.translate + 5;
  s.beg = s.translate + 6;
  return s;
}

// Runs before any size from the header is used, so later allocations and index arithmetic rest on
// these ranges. The vocabulary range also keeps num_languages at 99 or 100, within kLangs.
Status check_hparams(const Hparams& h) {
  auto bad = [](const char* what, int v) {
    return errf("Unsupported Whisper model: {} is {}.", what, v);
  };
  if (h.n_vocab < 51864 || h.n_vocab > 51866) return bad("the vocabulary size", h.n_vocab);
  // Must equal half of kWindowFrames: the second convolution in encode has stride 2 and turns 3000
  // frames into 1500 rows.
  if (h.n_audio_ctx != 1500) return bad("the audio context", h.n_audio_ctx);
  if (h.n_audio_state < 64 || h.n_audio_state > 4096 || h.n_audio_state % 64 != 0)
    return bad("the audio state width", h.n_audio_state);
  // One width serves both halves of the network: expect_block takes a single n, and the decoder's
  // cross-attention projects encoder rows of that same width.
  if (h.n_text_state != h.n_audio_state) return bad("the text state width", h.n_text_state);
  // In 64 bits: a hostile count would overflow, and wrap onto the width.
  if (int64_t(h.n_audio_head) * 64 != h.n_audio_state) return bad("the audio head count", h.n_audio_head);
  if (int64_t(h.n_text_head) * 64 != h.n_text_state) return bad("the text head count", h.n_text_head);
  if (h.n_audio_layer < 1 || h.n_audio_layer > 64) return bad("the audio layer count", h.n_audio_layer);
  if (h.n_text_layer < 1 || h.n_text_layer > 64) return bad("the text layer count", h.n_text_layer);
  if (h.n_text_ctx < 16 || h.n_text_ctx > 448) return bad("the text context", h.n_text_ctx);
  if (h.n_mels < 1 || h.n_mels > 256) return bad("the mel band count", h.n_mels);
  if (h.ftype < 0) return bad("the storage type", h.ftype);
  return {};
}

// What the loader demands of one tensor and where its values go. dst and half point into the
// Model, so the vectors holding the Blocks must have their final size before entries are made.
struct Expect {
  std::array<int64_t, 4> ne;
  std::vector<float>* dst;
  // Where an f16 tensor also keeps its halves; without `keep_f32` only those.
  std::vector<uint16_t>* half = nullptr;
  bool keep_f32 = true;
  bool seen = false;
};

using Shape = std::array<int64_t, 4>;

// Registers one block's tensors under the prefix p. Shapes list the innermost dimension first, so
// {n, 4n} is 4n rows of n inputs each. Key projections have no bias, which is why the matching
// nn::linear calls pass nullptr.
void expect_block(std::map<std::string, Expect>& e, const std::string& p, Block& b, int n,
                  bool cross) {
  const Shape v{n, 1, 1, 1}, mm{n, n, 1, 1}, up{n, 4 * n, 1, 1}, dn{4 * n, n, 1, 1},
      f{4 * n, 1, 1, 1};
  auto add = [&](const std::string& s, Shape sh, std::vector<float>& d) {
    e[p + s] = Expect{sh, &d};
  };
  // Decoder products run a row or a few at a time: those read the f16 form.
  auto mat = [&](const std::string& s, Shape sh, nn::Weight& wt, bool half) {
    e[p + s] = Expect{sh, &wt.f, half ? &wt.h : nullptr};
  };
  add("attn_ln.weight", v, b.attn_ln_w);
  add("attn_ln.bias", v, b.attn_ln_b);
  mat("attn.query.weight", mm, b.q_w, cross);
  add("attn.query.bias", v, b.q_b);
  mat("attn.key.weight", mm, b.k_w, cross);
  mat("attn.value.weight", mm, b.v_w, cross);
  add("attn.value.bias", v, b.v_b);
  mat("attn.out.weight", mm, b.o_w, cross);
  add("attn.out.bias", v, b.o_b);
  add("mlp_ln.weight", v, b.mlp_ln_w);
  add("mlp_ln.bias", v, b.mlp_ln_b);
  mat("mlp.0.weight", up, b.mlp0_w, cross);
  add("mlp.0.bias", f, b.mlp0_b);
  mat("mlp.2.weight", dn, b.mlp2_w, cross);
  add("mlp.2.bias", v, b.mlp2_b);
  // Encoder blocks end here and leave their cross-attention fields empty.
  if (!cross) return;
  add("cross_attn_ln.weight", v, b.x_ln_w);
  add("cross_attn_ln.bias", v, b.x_ln_b);
  mat("cross_attn.query.weight", mm, b.xq_w, true);
  add("cross_attn.query.bias", v, b.xq_b);
  // Unlike the query and output matrices, these two run over all the audio rows at once, in
  // set_cross, so they do not ask for the f16 form.
  mat("cross_attn.key.weight", mm, b.xk_w, false);
  mat("cross_attn.value.weight", mm, b.xv_w, false);
  add("cross_attn.value.bias", v, b.xv_b);
  mat("cross_attn.out.weight", mm, b.xo_w, true);
  add("cross_attn.out.bias", v, b.xo_b);
}

std::string shape_str(const Shape& s) {
  return fmt::format("[{}, {}, {}, {}]", s[0], s[1], s[2], s[3]);
}

}  // namespace

// Reads strictly in file order: magic, eleven header integers, mel filters, vocabulary, tensors.
// Everything kept is copied out of bytes, so the caller may release them afterwards. On an error
// the partly filled model is freed with m.
Result<ModelPtr> load_model_from_bytes(std::span<const uint8_t> bytes) {
  ggml::Reader r{bytes};
  uint32_t magic = 0;
  if (!r.u32(magic) || magic != ggml::kMagic)
    return err("This is not a Whisper model file (its first bytes are wrong).");
  ModelPtr m(new Model);
  Hparams& h = m->hp;
  int32_t v[11];
  for (int32_t& x : v)
    if (!r.i32(x)) return err("The Whisper model file is truncated in its header.");
  // Positional: the order in the file must match the order in which Hparams declares its members.
  h = Hparams{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
  QTRY(check_hparams(h));
  m->sp = make_specials(h.n_vocab);

  int32_t n_mel = 0, n_fft = 0;
  if (!r.i32(n_mel) || !r.i32(n_fft))
    return err("The Whisper model file is truncated in its mel filters.");
  if (n_mel != h.n_mels || n_fft != 201)
    return errf("The Whisper model's mel filters are {} × {}, expected {} × 201.", n_mel, n_fft,
                h.n_mels);
  // Checked before the resize, and it is also why the loop below can ignore the result of r.u32.
  // For 80 bands it asks for 80 × 201 = 16080 floats, or 64320 bytes.
  if (r.remaining() / 4 < size_t(n_mel) * size_t(n_fft))
    return err("The Whisper model file is truncated in its mel filters.");
  m->filters.resize(size_t(n_mel) * size_t(n_fft));
  for (float& f : m->filters) {
    uint32_t u;
    r.u32(u);
    // Copies the bit pattern; assigning u to f would convert the integer's value instead.
    std::memcpy(&f, &u, 4);
  }

  int32_t count = 0;
  if (!r.i32(count)) return err("The Whisper model file is truncated before its vocabulary.");
  // Fewer entries than n_vocab are fine, as token_text names the rest. A negative count has to be
  // refused before the cast to size_t makes it huge.
  if (count < 0 || count > h.n_vocab)
    return errf("The Whisper model's vocabulary has {} entries, more than its {} tokens.", count,
                h.n_vocab);
  m->vocab.resize(size_t(count));
  for (int i = 0; i < count; i++) {
    uint32_t len = 0;
    if (!r.u32(len) || !r.bytes(len, m->vocab[size_t(i)]))
      return errf("The Whisper model file is truncated in vocabulary entry {}.", i);
    m->token_to_id[m->vocab[size_t(i)]] = i;  // the last id wins for repeated entries
    m->longest_token = std::max<size_t>(m->longest_token, len);
  }

  auto tensors = ggml::read_tensors(r);
  if (!tensors) return tensors.take_err();
  if (tensors->empty()) return m;  // vocab-only model

  const int n = h.n_audio_state, M = h.n_mels;
  std::map<std::string, Expect> ex;
  Model& w = *m;
  ex["encoder.conv1.weight"] = Expect{{3, M, n, 1}, &w.conv1_w};
  ex["encoder.conv1.bias"] = Expect{{1, n, 1, 1}, &w.conv1_b};
  ex["encoder.conv2.weight"] = Expect{{3, n, n, 1}, &w.conv2_w};
  ex["encoder.conv2.bias"] = Expect{{1, n, 1, 1}, &w.conv2_b};
  ex["encoder.positional_embedding"] = Expect{{n, h.n_audio_ctx, 1, 1}, &w.enc_pos};
  ex["encoder.ln_post.weight"] = Expect{{n, 1, 1, 1}, &w.ln_post_w};
  ex["encoder.ln_post.bias"] = Expect{{n, 1, 1, 1}, &w.ln_post_b};
  ex["decoder.token_embedding.weight"] =
      Expect{{n, h.n_vocab, 1, 1}, &w.tok_emb.f, &w.tok_emb.h, false};
  ex["decoder.positional_embedding"] = Expect{{n, h.n_text_ctx, 1, 1}, &w.dec_pos};
  ex["decoder.ln.weight"] = Expect{{n, 1, 1, 1}, &w.dec_ln_w};
  ex["decoder.ln.bias"] = Expect{{n, 1, 1, 1}, &w.dec_ln_b};
  // Sized before expect_block stores pointers to the blocks' fields; a later resize could move the
  // blocks and leave those pointers dangling.
  w.enc.resize(size_t(h.n_audio_layer));
  w.dec.resize(size_t(h.n_text_layer));
  for (int b = 0; b < h.n_audio_layer; b++)
    expect_block(ex, fmt::format("encoder.blocks.{}.", b), w.enc[size_t(b)], n, false);
  for (int b = 0; b < h.n_text_layer; b++)
    expect_block(ex, fmt::format("decoder.blocks.{}.", b), w.dec[size_t(b)], n, true);

  // Every tensor is checked, and what they take once unpacked weighed against the
  // memory there is, before anything is allocated: a file that is mostly holes
  // may ask for far more than it holds.
  uint64_t need = 0;
  for (const ggml::TensorInfo& t : *tensors) {
    auto it = ex.find(t.name);
    if (it == ex.end()) return errf("The Whisper model file holds an unknown tensor {}.", t.name);
    Expect& e = it->second;
    if (e.seen) return errf("The Whisper model file holds tensor {} twice.", t.name);
    if (t.ne != e.ne)
      return errf("Tensor {} has the shape {}, expected {}.", t.name, shape_str(t.ne),
                  shape_str(e.ne));
    // Written as a subtraction because offset + nbytes could overflow and appear to fit.
    if (t.offset > bytes.size() || t.nbytes > bytes.size() - t.offset)
      return errf("Tensor {} lies outside the file.", t.name);
    e.seen = true;
    const bool half = e.half && t.type == ggml::Type::f16;
    // Bytes per element once unpacked: 6 for an f16 matrix kept in both forms, 2 for the f16 token
    // embedding, 4 for everything else. An f16 embedding of 384 × 51865 thus counts about 40 MB
    // rather than 80.
    need += uint64_t(t.n_elements) * ((half ? 2 : 0) + (!half || e.keep_f32 ? 4 : 0));
  }
  // Unknown and repeated tensors were refused above, so with this check the file's set matches the
  // table exactly.
  for (const auto& [name, e] : ex)
    if (!e.seen) return errf("The Whisper model file lacks tensor {}.", name);
  if (const uint64_t room = platform::memory::available_bytes(); need > room)
    return errf("Not enough memory to load the model: it needs {} MB and {} MB are free.", need >> 20, room >> 20);

  for (const ggml::TensorInfo& t : *tensors) {
    // The lookup cannot fail, since the first pass refused names that are not in the table.
    Expect& e = ex.find(t.name)->second;
    if (e.half && t.type == ggml::Type::f16) {
      if (t.nbytes < 2 * size_t(t.n_elements)) return errf("Tensor {} lies outside the file.", t.name);
      e.half->resize(size_t(t.n_elements));
      const uint8_t* src = bytes.data() + t.offset;
      // Puts each half together from two little-endian bytes, so src needs no alignment: 0x00 0x3C
      // becomes 0x3C00, which is 1.0.
      for (size_t i = 0; i < e.half->size(); i++)
        (*e.half)[i] = uint16_t(src[2 * i] | (src[2 * i + 1] << 8));
      if (!e.keep_f32) continue;
    }
    // Also reached by a token embedding stored in another type; its halves then stay empty, which
    // is how decode knows to read the floats.
    e.dst->resize(size_t(t.n_elements));
    QTRY(ggml::to_f32(bytes, t, e.dst->data()));
  }
  m->weights = true;
  return m;
}

// The mapping f lasts until this function returns, which is long enough because the model keeps
// its own copies.
Result<ModelPtr> load_model(const std::string& path) {
  auto f = ggml::map_file(path);
  if (!f) return f.take_err();
  return load_model_from_bytes(f->bytes());
}

// ---- network ----------------------------------------------------------------

namespace net {

// State of one decoding sequence: rows of k and v before the current position belong to tokens
// already run. It also holds decode's scratch buffers, so two decode calls must not share a cache
// at the same time.
struct Cache {
  int n_ctx = 0, n = 0;
  std::vector<std::vector<float>> k, v;  // per layer, n_text_ctx × n
  // Per layer, the encoder output's keys and values in half floats: each step reads
  // all of them, so half the bytes is most of their cost.
  std::vector<nn::HalfKV> x;
  // A step's activations, kept so a step allocates nothing.
  std::vector<float> xs, a, q, att, h, sel;
  // Set by set_cross and not cleared here, so a new window needs its own set_cross call; otherwise
  // decode goes on using the previous window's audio.
  bool cross_set = false;
};

void CacheDeleter::operator()(Cache* c) const { delete c; }

// Reserves every position up front, so decode can write rows in place without moving earlier ones.
// With 448 positions of width 384 that is 172032 floats per layer for keys and as many for values.
std::unique_ptr<Cache, CacheDeleter> new_cache(const Model& m) {
  std::unique_ptr<Cache, CacheDeleter> c(new Cache);
  const Hparams& h = m.hp;
  c->n_ctx = h.n_text_ctx;
  c->n = h.n_text_state;
  const size_t L = size_t(h.n_text_layer);
  c->k.assign(L, std::vector<float>(size_t(h.n_text_ctx) * size_t(c->n)));
  c->v = c->k;
  c->x.resize(L);
  return c;
}

namespace {

// One encoder block, updating x in place: attention, then the feed-forward part, each working on a
// normalized copy in a and adding its result back to x. The scratch vectors must be distinct from
// x and from each other; their old contents do not matter.
void self_block(nn::Pool& pool, const Block& b, std::vector<float>& x, int T, int n, int heads,
                std::vector<float>& a, std::vector<float>& q, std::vector<float>& k,
                std::vector<float>& v, std::vector<float>& att, std::vector<float>& h) {
  const size_t Tn = size_t(T) * size_t(n);
  a.assign(x.begin(), x.begin() + long(Tn));
  nn::layer_norm(pool, a.data(), T, n, b.attn_ln_w.data(), b.attn_ln_b.data());
  q.resize(Tn);
  k.resize(Tn);
  v.resize(Tn);
  att.resize(Tn);
  nn::linear(pool, a.data(), T, n, b.q_w, b.q_b.data(), n, q.data());
  nn::linear(pool, a.data(), T, n, b.k_w, nullptr, n, k.data());
  nn::linear(pool, a.data(), T, n, b.v_w, b.v_b.data(), n, v.data());
  // Self-attention without a causal mask: each audio row may look at all T rows, later ones
  // included.
  nn::attention(pool, q.data(), T, k.data(), v.data(), T, n, heads, false, 0, att.data());
  nn::linear(pool, att.data(), T, n, b.o_w, b.o_b.data(), n, x.data(), true);

  a.assign(x.begin(), x.begin() + long(Tn));
  nn::layer_norm(pool, a.data(), T, n, b.mlp_ln_w.data(), b.mlp_ln_b.data());
  h.resize(Tn * 4);
  nn::linear(pool, a.data(), T, n, b.mlp0_w, b.mlp0_b.data(), 4 * n, h.data());
  nn::gelu(pool, h.data(), h.size());
  nn::linear(pool, h.data(), T, 4 * n, b.mlp2_w, b.mlp2_b.data(), n, x.data(), true);
}

}  // namespace

// Encodes the 3000 frames from seek into 1500 rows of width n in out. out must not be one of pool
// buffers 0 to 5, which are overwritten on the way. A false result may leave out partly computed.
bool encode(const Model& m, const Mel& mel, int seek, nn::Pool& pool, std::vector<float>& out) {
  if (!m.weights || mel.n_mel != m.hp.n_mels || seek < 0) return false;
  const int M = m.hp.n_mels, n = m.hp.n_audio_state, A = m.hp.n_audio_ctx;
  const int F = kWindowFrames;
  // Positions as rows; frames past the spectrogram are zero. Buffers live in the pool
  // so that window after window maps no fresh memory.
  std::vector<float>& x0 = pool.buffer(0);
  // assign rather than resize, because the blocks of an earlier window reused this buffer and the
  // padding rows must be zero.
  x0.assign(size_t(F) * size_t(M), 0.0f);
  for (int j = 0; j < M; j++) {
    const float* band = mel.data.data() + size_t(j) * size_t(mel.n_frames);
    // Turns band-major data into one row per frame. With seek 2000 and 4000 frames in all, rows 0
    // to 1999 are filled and the last 1000 stay zero; a seek past the end gives an all-zero
    // window.
    for (int f = 0; f < F && seek + f < mel.n_frames; f++)
      x0[size_t(f) * size_t(M) + size_t(j)] = band[seek + f];
  }
  std::vector<float>& c1 = pool.buffer(1);
  std::vector<float>& col = pool.buffer(2);
  c1.resize(size_t(F) * size_t(n));
  nn::conv1d_k3(pool, x0.data(), F, M, m.conv1_w.data(), m.conv1_b.data(), n, 1, c1.data(), col);
  nn::gelu(pool, c1.data(), c1.size());
  std::vector<float>& x = out;
  x.resize(size_t(A) * size_t(n));
  nn::conv1d_k3(pool, c1.data(), F, n, m.conv2_w.data(), m.conv2_b.data(), n, 2, x.data(), col);
  nn::gelu(pool, x.data(), x.size());
  for (size_t i = 0; i < x.size(); i++) x[i] += m.enc_pos[i];

  // The convolutions are done with buffers 0 to 2 by now, so the blocks can take them over as
  // scratch.
  for (const Block& b : m.enc)
    self_block(pool, b, x, A, n, m.hp.n_audio_head, pool.buffer(0), pool.buffer(1),
               pool.buffer(2), pool.buffer(3), pool.buffer(4), pool.buffer(5));
  nn::layer_norm(pool, x.data(), A, n, m.ln_post_w.data(), m.ln_post_b.data());
  // A NaN or infinity would spread through cross-attention into all later logits, so it is
  // reported here as a failed run.
  for (float f : x)
    if (!std::isfinite(f)) return false;
  return true;
}

// The pool and its buffers last for this one call; a caller with many windows avoids rebuilding
// them by passing its own pool.
bool encode(const Model& m, const Mel& mel, int seek, int threads, std::vector<float>& out) {
  nn::Pool pool(threads);
  return encode(m, mel, seek, pool, out);
}

// Projects the encoder output once per window into each layer's cross keys and values, so decode
// steps need not repeat it. enc must hold the n_audio_ctx × n values of a successful encode, and
// must not be pool buffer 0 or 1, which are scratch here.
void set_cross(const Model& m, Cache& c, const std::vector<float>& enc, nn::Pool& pool) {
  const int A = m.hp.n_audio_ctx, n = m.hp.n_text_state;
  std::vector<float>& k = pool.buffer(0);
  std::vector<float>& v = pool.buffer(1);
  k.resize(size_t(A) * size_t(n));
  v.resize(k.size());
  for (size_t l = 0; l < m.dec.size(); l++) {
    const Block& b = m.dec[l];
    nn::linear(pool, enc.data(), A, n, b.xk_w, nullptr, n, k.data());
    nn::linear(pool, enc.data(), A, n, b.xv_w, b.xv_b.data(), n, v.data());
    nn::set_half_kv(pool, c.x[l], k.data(), v.data(), A, n);
  }
  c.cross_set = true;
}

void set_cross(const Model& m, Cache& c, const std::vector<float>& enc) {
  nn::Pool one(1);
  set_cross(m, c, enc, one);
}

// Runs T tokens at positions n_past to n_past + T - 1 and stores their keys and values in the
// cache. Positions before n_past must already have been run on this cache; calling with a smaller
// n_past overwrites from there, which is how a sequence restarts. logits needs room for
// rows.size() × n_vocab floats.
bool decode(const Model& m, Cache& c, std::span<const int> tokens, int n_past,
            std::span<const int> rows, float* logits, nn::Pool& pool) {
  const Hparams& hp = m.hp;
  const int T = int(tokens.size()), n = hp.n_text_state, V = hp.n_vocab;
  // The last position must fit the context: with 448 positions and n_past 446, two tokens pass and
  // three fail. These checks and the two below come before any write to the cache.
  if (!m.weights || !c.cross_set || T == 0 || n_past < 0 || n_past + T > hp.n_text_ctx)
    return false;
  for (int id : tokens)
    if (id < 0 || id >= V) return false;
  for (int r : rows)
    if (r < 0 || r >= T) return false;
  const nn::Kernels& kern = nn::kernels();
  const size_t Tn = size_t(T) * size_t(n);
  std::vector<float>& x = c.xs;
  x.resize(Tn);
  for (int t = 0; t < T; t++) {
    float* xr = x.data() + size_t(t) * size_t(n);
    const size_t row = size_t(tokens[size_t(t)]) * size_t(n);
    // The loader fills exactly one form of the embedding, so empty halves mean the floats are
    // there.
    if (m.tok_emb.h.empty())
      std::copy_n(m.tok_emb.f.data() + row, n, xr);
    else
      kern.f16_to_f32(m.tok_emb.h.data() + row, xr, size_t(n));
    const float* p = m.dec_pos.data() + size_t(n_past + t) * size_t(n);
    for (int i = 0; i < n; i++) xr[i] += p[i];
  }
  std::vector<float>&a = c.a, &q = c.q, &att = c.att, &h = c.h;
  a.resize(Tn);
  q.resize(Tn);
  att.resize(Tn);
  h.resize(Tn * 4);
  const int heads = hp.n_text_head;
  for (size_t l = 0; l < m.dec.size(); l++) {
    const Block& b = m.dec[l];
    float* K = c.k[l].data();
    float* Vc = c.v[l].data();
    std::copy_n(x.data(), Tn, a.data());
    nn::layer_norm(a.data(), T, n, b.attn_ln_w.data(), b.attn_ln_b.data());
    nn::linear(pool, a.data(), T, n, b.q_w, b.q_b.data(), n, q.data());
    // Keys and values go straight into the cache after the n_past rows already there, so attention
    // sees old and new rows as one block.
    nn::linear(pool, a.data(), T, n, b.k_w, nullptr, n, K + size_t(n_past) * size_t(n));
    nn::linear(pool, a.data(), T, n, b.v_w, b.v_b.data(), n, Vc + size_t(n_past) * size_t(n));
    // T queries over n_past + T rows, masked so that a token does not see later ones. With n_past
    // 4 and one token, a single query looks at five rows.
    nn::attention(pool, q.data(), T, K, Vc, n_past + T, n, heads, true, n_past, att.data());
    nn::linear(pool, att.data(), T, n, b.o_w, b.o_b.data(), n, x.data(), true);

    std::copy_n(x.data(), Tn, a.data());
    nn::layer_norm(a.data(), T, n, b.x_ln_w.data(), b.x_ln_b.data());
    nn::linear(pool, a.data(), T, n, b.xq_w, b.xq_b.data(), n, q.data());
    // The cross form reads the keys and values prepared by set_cross and writes nothing to the
    // cache, as the audio stays the same from step to step.
    nn::attention(pool, q.data(), T, c.x[l], n, att.data());
    nn::linear(pool, att.data(), T, n, b.xo_w, b.xo_b.data(), n, x.data(), true);

    std::copy_n(x.data(), Tn, a.data());
    nn::layer_norm(a.data(), T, n, b.mlp_ln_w.data(), b.mlp_ln_b.data());
    nn::linear(pool, a.data(), T, n, b.mlp0_w, b.mlp0_b.data(), 4 * n, h.data());
    nn::gelu(pool, h.data(), h.size());
    nn::linear(pool, h.data(), T, 4 * n, b.mlp2_w, b.mlp2_b.data(), n, x.data(), true);
  }
  // With no rows asked for, the call just extends the cache; logits is not touched and the costly
  // product with the vocabulary is skipped.
  if (rows.empty()) return true;
  std::vector<float>& sel = c.sel;
  sel.resize(rows.size() * size_t(n));
  // Gathers the wanted rows side by side, so the final norm and the vocabulary product run on
  // those alone.
  for (size_t r = 0; r < rows.size(); r++)
    std::copy_n(x.data() + size_t(rows[r]) * size_t(n), n, sel.data() + r * size_t(n));
  nn::layer_norm(sel.data(), int(rows.size()), n, m.dec_ln_w.data(), m.dec_ln_b.data());
  // A few rows at a time so each pass over the embedding serves several of them.
  for (size_t r = 0; r < rows.size(); r += 4) {
    const int R = int(std::min<size_t>(4, rows.size() - r));
    // The token embedding doubles as the output matrix, giving one score per vocabulary entry. Six
    // rows go through as a group of four and a group of two.
    nn::linear(pool, sel.data() + r * size_t(n), R, n, m.tok_emb, nullptr, V,
               logits + r * size_t(V));
  }
  // On false the cache already holds this step's keys and values, so a retry should pass the same
  // n_past to overwrite them.
  for (size_t i = 0; i < rows.size() * size_t(V); i++)
    if (!std::isfinite(logits[i])) return false;
  return true;
}

bool decode(const Model& m, Cache& c, std::span<const int> tokens, int n_past,
            std::span<const int> rows, float* logits) {
  nn::Pool one(1);
  return decode(m, c, tokens, n_past, rows, logits, one);
}

}  // namespace net

}  // namespace whisper
