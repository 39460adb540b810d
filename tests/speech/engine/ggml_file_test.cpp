/*
 * Tests reading of ggml model files, from single number formats up to whole Whisper and Silero
 * models. Fixed values are checked against real files, and tests that need such a file are skipped
 * when it is absent. Other models are generated in memory, so their record positions can be
 * computed and single fields damaged. The loaders must answer each damaged, cut, special or too
 * large file with an error result.
 */
#include "speech/engine/ggml_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../model_builder.h"
#include "../../support/fixtures.h"
#include "speech/engine/silero.h"
#include "speech/engine/whisper_engine.h"

namespace {

const std::string kModels = testmodel::models_dir();

std::vector<uint8_t> slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  // The empty braces make a default iterator, which marks the end of the stream. A file that
  // cannot be opened gives no bytes.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(GgmlHalf, ConvertsBothWays) {
  // Each float here is exactly what the half value stands for, so equality works in both
  // directions. The table holds the largest finite half (65504), the smallest normal one (0x0400),
  // the smallest subnormal one (0x0001) and infinity.
  struct Case {
    uint16_t h;
    float f;
  } cases[] = {{0x0000, 0.0f},          {0x3c00, 1.0f},         {0xc000, -2.0f},
               {0x7bff, 65504.0f},      {0x0001, 5.9604645e-8f}, {0x0400, 6.1035156e-5f},
               {0x3555, 0.33325195f},   {0x7c00, INFINITY}};
  for (const Case& c : cases) {
    EXPECT_EQ(ggml::f16_to_f32(c.h), c.f) << std::hex << c.h;
    EXPECT_EQ(ggml::f32_to_f16(c.f), c.h) << c.f;
  }
  // The value lies halfway between 0x3c00 and 0x3c01, and the even pattern wins.
  EXPECT_EQ(ggml::f32_to_f16(1.0f + 1.0f / 2048), 0x3c00);  // tie rounds to even
  // Anything too large for a half becomes infinity instead of wrapping.
  EXPECT_EQ(ggml::f32_to_f16(1e6f), 0x7c00);
  // NaN is unequal even to itself, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(ggml::f16_to_f32(ggml::f32_to_f16(NAN))));
}

TEST(GgmlQuant, BlocksDecode) {
  // One q8_0 block and one q4_0 block with d = 0.5.
  std::vector<uint8_t> file;
  // Writes the low byte first, the byte order of the file.
  auto put16 = [&](uint16_t v) { file.push_back(uint8_t(v)), file.push_back(uint8_t(v >> 8)); };
  put16(0x3800);  // 0.5
  // Signed bytes from -16 to 15, which the scale of 0.5 turns into -8 to 7.5.
  for (int j = 0; j < 32; j++) file.push_back(uint8_t(int8_t(j - 16)));
  put16(0x3800);
  // Two values share a byte: the low half holds element j and the high half element j + 16. Stored
  // values are 8 too high, so a stored 0 decodes to -8 × 0.5 = -4.
  for (int j = 0; j < 16; j++) file.push_back(uint8_t((j & 0xf) | ((15 - j) << 4)));
  // The sizes are the 2-byte scale plus the values: 2 + 32 = 34 bytes for q8_0 and 2 + 16 = 18 for
  // q4_0, which therefore starts at offset 34.
  ggml::TensorInfo q8{"a", ggml::Type::q8_0, 1, {32, 1, 1, 1}, 32, 0, 34};
  ggml::TensorInfo q4{"b", ggml::Type::q4_0, 1, {32, 1, 1, 1}, 32, 34, 18};
  float y[32];
  ASSERT_TRUE(ggml::to_f32(file, q8, y).ok());
  for (int j = 0; j < 32; j++) EXPECT_EQ(y[j], 0.5f * float(j - 16));
  ASSERT_TRUE(ggml::to_f32(file, q4, y).ok());
  for (int j = 0; j < 16; j++) {
    EXPECT_EQ(y[j], 0.5f * float(j - 8));
    EXPECT_EQ(y[j + 16], 0.5f * float(15 - j - 8));
  }
  // The file has 52 bytes, and 40 + 18 = 58 goes past them.
  q4.offset = 40;  // data would run past the end
  EXPECT_FALSE(ggml::to_f32(file, q4, y).ok());
}

// A head count whose product by 64 passes the int range must not wrap onto the
// width (384 = 64 × 6 = 64 × (2^26 + 6) modulo 2^32).
TEST(WhisperFile, HeadCountsThatOverflowAreRefused) {
  const std::string path = kModels + "/vocab-only-ggml-tiny.bin";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "test model missing";
  const std::vector<uint8_t> good = fixtures::read_file(path);
  // The unpatched file must load first, so that the failures below can come only from the changed
  // field.
  ASSERT_TRUE(whisper::load_model_from_bytes(good).ok());
  struct Case {
    size_t field;  // 32-bit header field after the magic
    const char* what;
  };
  for (Case c : {Case{3, "the audio head count is 67108870"}, Case{7, "the text head count is 67108870"}}) {
    std::vector<uint8_t> b = good;
    const uint32_t v = (1u << 26) + 6;
    // Writes the value low byte first; the magic takes 4 bytes, so field 3 starts at byte 16.
    for (int k = 0; k < 4; ++k) b[4 + 4 * c.field + size_t(k)] = uint8_t(v >> (8 * k));
    auto m = whisper::load_model_from_bytes(b);
    ASSERT_FALSE(m.ok()) << c.what;
    // The message must name the count itself, which shows that the load stopped at this check and
    // not at a later one.
    EXPECT_NE(m.error().find(c.what), std::string::npos) << m.error();
  }
}

TEST(WhisperFile, VocabOnlyTiny) {
  const std::string path = kModels + "/vocab-only-ggml-tiny.bin";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "test model missing";
  auto m = whisper::load_model(path);
  ASSERT_TRUE(m.ok()) << m.error();
  const whisper::Hparams& h = whisper::hparams(**m);
  const int expect[11] = {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
  const int got[11] = {h.n_vocab,      h.n_audio_ctx,  h.n_audio_state, h.n_audio_head,
                       h.n_audio_layer, h.n_text_ctx,  h.n_text_state,  h.n_text_head,
                       h.n_text_layer, h.n_mels,       h.ftype};
  for (int i = 0; i < 11; i++) EXPECT_EQ(got[i], expect[i]) << "field " << i;
  // The file ends after its vocabulary, so it loads without any tensors.
  EXPECT_FALSE(whisper::has_weights(**m));
  // The file stores 50257 of the 51865 tokens. The remaining 1608 have no stored text, and the
  // loader supplies names such as "[_BEG_]".
  EXPECT_EQ(whisper::n_vocab_stored(**m), 50257);

  // Filters: 80 × 201, peaks at the verified bins, nothing on bins 0 and 200.
  auto f = whisper::mel_filters(**m);
  // One row of 201 bins for each of the 80 bands, so band b starts at b × 201.
  ASSERT_EQ(f.size(), 80u * 201u);
  float mx = 0;
  for (float v : f) mx = std::max(mx, v);
  EXPECT_NEAR(mx, 0.02588f, 1e-5f);
  for (auto [band, peak] : {std::pair{0, 1}, {20, 20}, {40, 43}, {79, 192}}) {
    const float* row = f.data() + band * 201;
    EXPECT_EQ(std::max_element(row, row + 201) - row, peak) << "band " << band;
  }
  for (int j = 0; j < 80; j++) {
    EXPECT_EQ(f[size_t(j) * 201], 0.0f);
    EXPECT_EQ(f[size_t(j) * 201 + 200], 0.0f);
  }

  // The last entries follow from the beginning token 50364: token 50364 + n is named with n, up to
  // 51864 for 1500.
  struct Tok {
    int id;
    const char* text;
  } toks[] = {{0, "!"},          {11, ","},       {13, "."},         {220, " "},
              {256, " t"},       {264, " the"},   {2425, " Hello"},  {50256, ""},
              {50257, "[_EOT_]"}, {50258, "[_SOT_]"}, {50259, "[_LANG_en]"},
              {50358, "[_TRANSLATE_]"}, {50363, "[_NOT_]"}, {50364, "[_BEG_]"},
              {50365, "[_TT_1]"}, {51864, "[_TT_1500]"}};
  for (const Tok& t : toks) EXPECT_EQ(whisper::token_text(**m, t.id), t.text) << t.id;
  EXPECT_EQ(whisper::token_id(**m, " Hello"), 2425);

  const whisper::Specials& s = whisper::specials(**m);
  EXPECT_TRUE(s.multilingual);
  EXPECT_EQ(s.num_languages, 99);
  // The 99 languages sit between sot and translate: 50258 + 1 + 99 = 50358. The ids after that are
  // consecutive.
  const int ids[] = {s.eot, s.sot, s.translate, s.transcribe, s.solm, s.prev, s.nosp, s.not_, s.beg};
  const int want[] = {50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364};
  for (int i = 0; i < 9; i++) EXPECT_EQ(ids[i], want[i]);
  EXPECT_EQ(whisper::tokenize(**m, " Hello"), std::vector<int>{2425});
}

TEST(WhisperFile, SpecialsOfEnglishOnly) {
  testmodel::Dims d;
  // One token fewer than the multilingual 51865 marks an English-only model. All special ids move
  // down by one, and the language count still takes its 99 places: 50257 + 1 + 99 = 50357.
  d.n_vocab = 51864;
  auto b = testmodel::build(d, false);
  auto m = whisper::load_model_from_bytes(b.bytes);
  ASSERT_TRUE(m.ok()) << m.error();
  const whisper::Specials& s = whisper::specials(**m);
  EXPECT_FALSE(s.multilingual);
  EXPECT_EQ(s.num_languages, 99);
  EXPECT_EQ(s.eot, 50256);
  EXPECT_EQ(s.sot, 50257);
  EXPECT_EQ(s.translate, 50357);
  EXPECT_EQ(s.beg, 50363);
}

TEST(WhisperFile, CorruptCopiesFailCleanly) {
  const std::string path = kModels + "/vocab-only-ggml-tiny.bin";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "test model missing";
  const auto good = slurp(path);
  // The byte offsets below were taken from a file of exactly this size, so another file must stop
  // the test here.
  ASSERT_EQ(good.size(), 575451u);
  // Every truncation point in the header and filters, and a spread through the vocabulary.
  for (size_t cut : {0ul, 3ul, 4ul, 20ul, 47ul, 48ul, 52ul, 1000ul, 64375ul, 64376ul, 64380ul,
                     300000ul, 575450ul}) {
    // The filters end at 48 + 8 + 80 × 201 × 4 = 64376, where the vocabulary count begins. The
    // cuts hit that border, one byte before it, the end of the count at 64380 and one byte short
    // of the whole file.
    std::vector<uint8_t> b(good.begin(), good.begin() + long(cut));
    auto m = whisper::load_model_from_bytes(b);
    EXPECT_FALSE(m.ok()) << "cut at " << cut;
    if (!m.ok()) {
      EXPECT_FALSE(m.error().empty());
    }
  }
  // Each patch overwrites one 32-bit field: the magic at 0, header fields up to byte 47, the
  // filter dimensions at 48 and 52, the vocabulary count at 64376 and the first token's length at
  // 64380. Most values are just off, such as 385 for a width of 384, since wild ones are easier to
  // catch.
  struct Patch {
    size_t at;
    int32_t v;
    const char* why;
  } patches[] = {{0, 0x12345678, "magic"},
                 {4, 2000000000, "vocab size"},
                 {12, 385, "state width"},
                 {8, 1501, "audio context"},
                 {48, 81, "filter bands"},
                 {52, 200, "filter bins"},
                 {64376, 60000, "vocab count"},
                 {64380, 0x7fffffff, "token length"}};
  for (const Patch& p : patches) {
    // A fresh copy for each patch, so that the faults do not pile up.
    auto b = good;
    std::memcpy(b.data() + p.at, &p.v, 4);
    EXPECT_FALSE(whisper::load_model_from_bytes(b).ok()) << p.why;
  }
}

// Generated models: right count of tensors; each kind of damage is reported.
TEST(WhisperFile, GeneratedModelsAndTheirFaults) {
  testmodel::Dims d;
  d.n_audio_layer = 2;
  d.n_text_layer = 1;
  auto b = testmodel::build(d, true);
  // 11 tensors belong to no layer, each audio layer adds 15 and each text layer 24, so this model
  // has 11 + 30 + 24 = 65.
  EXPECT_EQ(b.w.size(), size_t(11 + 15 * 2 + 24 * 1));
  auto ok = whisper::load_model_from_bytes(b.bytes);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(whisper::has_weights(**ok));

  // Locate records to damage them.
  ggml::Reader r{b.bytes};
  auto v = testmodel::synthetic_vocab();
  // Magic, 11 header fields, two filter dimensions, the filters and the vocabulary count come
  // before the words; each word then takes 4 bytes of length plus its text. The vocabulary must be
  // the one the builder wrote, or the first record is missed.
  size_t start = 4 + 44 + 8 + 80 * 201 * 4 + 4;
  for (auto& s : v) start += 4 + s.size();
  r.pos = start;
  auto recs = ggml::read_tensors(r);
  ASSERT_TRUE(recs.ok()) << recs.error();
  ASSERT_EQ(recs->size(), b.w.size());
  const ggml::TensorInfo& first = recs->front();
  const size_t rec0 = start;

  // An assertion that fails in here leaves only the lambda, so the later cases still run. An empty
  // needle accepts any message.
  auto expect_fail = [&](std::vector<uint8_t> bytes, const char* why, const char* needle) {
    auto m = whisper::load_model_from_bytes(bytes);
    ASSERT_FALSE(m.ok()) << why;
    EXPECT_NE(m.error().find(needle), std::string::npos) << why << ": " << m.error();
  };
  {
    auto x = b.bytes;
    // A record is 12 bytes of header, 4 bytes for each dimension, the name and then the data.
    // Flipping this bit changes the case of the letter, which gives a name of the same length that
    // no tensor has.
    x[rec0 + 12 + 4 * size_t(first.n_dims)] ^= 0x20;  // first letter of the name
    expect_fail(x, "unknown name", "unknown tensor");
  }
  {
    auto x = b.bytes;
    // One more than the true first extent, which sits right after the 12-byte header.
    int32_t e = int32_t(first.ne[0]) + 1;
    std::memcpy(x.data() + rec0 + 12, &e, 4);
    expect_fail(x, "wrong extent", "");
  }
  {
    auto x = b.bytes;
    x.resize(x.size() - 10);
    expect_fail(x, "truncated record", "Truncated");
  }
  {
    // Drop the last record entirely.
    const ggml::TensorInfo& last = recs->back();
    // Goes back from the data over the name, the extents and the 12-byte header to where the
    // record begins. Cutting there leaves a well-formed file with one tensor too few.
    const size_t rec_start = last.offset - last.name.size() - 12 - 4 * size_t(last.n_dims);
    auto x = b.bytes;
    x.resize(rec_start);
    expect_fail(x, "missing tensor", "lacks tensor");
  }
  for (size_t extra : {1ul, 11ul}) {
    // Fewer bytes than a record header are padding, not a damaged record.
    auto x = b.bytes;
    x.resize(x.size() + extra, 0);
    auto m = whisper::load_model_from_bytes(x);
    EXPECT_TRUE(m.ok()) << extra << ": " << m.error();
  }
  {
    auto x = b.bytes;
    // Twelve zero bytes read as a header with no dimensions and an empty name. No dimensions is
    // allowed for a scalar, so the name length is what gets refused.
    x.resize(x.size() + 12, 0);
    expect_fail(x, "a twelfth trailing byte starts a record", "name length");
  }
  {
    auto x = b.bytes;
    // An extent list holds four entries, so a count of 9 must be refused before any extents are
    // read.
    int32_t dims = 9;
    std::memcpy(x.data() + rec0, &dims, 4);
    expect_fail(x, "bad n_dims", "dimensions");
  }
}

TEST(SileroFile, RecordsAtVerifiedOffsets) {
  const std::string path = kModels + "/ggml-silero-v5.1.2.bin";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "test model missing";
  const auto bytes = slurp(path);
  ASSERT_EQ(bytes.size(), 885098u);
  ggml::Reader r{bytes};
  uint32_t magic;
  int32_t len;
  std::string type;
  ASSERT_TRUE(r.u32(magic) && r.i32(len) && r.bytes(size_t(len), type));
  EXPECT_EQ(type, "silero-16k");
  int32_t v;
  // The magic, the length and the ten letters of the type end at byte 18, and 22 header words of 4
  // bytes then lead to 106, where the tensors start.
  std::vector<int32_t> h;
  while (r.pos < 106 && r.i32(v)) h.push_back(v);
  EXPECT_EQ(r.pos, 106u);
  EXPECT_EQ(h, (std::vector<int32_t>{5, 1, 2, 512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64,
                                      128, 3, 128, 128, 128, 1}));
  auto t = ggml::read_tensors(r);
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_EQ(t->size(), 15u);
  const size_t data_at[15] = {166,    99288,  99860,  149062, 149378, 174004, 174320, 223522,
                              224082, 486274, 748460, 750550, 752645, 752942, 753002};
  for (size_t i = 0; i < 15; i++) EXPECT_EQ((*t)[i].offset, data_at[i]) << (*t)[i].name;
  // A tensor without dimensions is a scalar and still counts one element, not zero.
  EXPECT_EQ((*t)[13].n_dims, 0);
  EXPECT_EQ((*t)[13].n_elements, 1);
  // The last tensor ends exactly at the end of the file, so no record was missed and nothing is
  // left over.
  EXPECT_EQ(t->back().offset + t->back().nbytes, bytes.size());
  float b2[2];
  // Works on a copy cut down to two 4-byte values, so that the conversion stays within b2.
  ggml::TensorInfo head = (*t)[1];
  head.n_elements = 2;
  head.nbytes = 8;
  ASSERT_TRUE(ggml::to_f32(bytes, head, b2).ok());
  EXPECT_NEAR(b2[0], 0.20334f, 1e-5f);
  EXPECT_NEAR(b2[1], -0.24448f, 1e-5f);
  EXPECT_TRUE(silero::load_model(path).ok());

  // The cuts fall in the type name, in the last header word, in the first tensor's data, two bytes
  // into the scalar at 752942 and one byte before the end.
  for (size_t cut : {10ul, 105ul, 200ul, 752944ul, 885097ul}) {
    std::vector<uint8_t> x(bytes.begin(), bytes.begin() + long(cut));
    EXPECT_FALSE(silero::load_model_from_bytes(x).ok()) << cut;
  }
  EXPECT_FALSE(silero::load_model(kModels + "/no-such-file.bin").ok());
}

TEST(ModelFile, SpecialFilesAreRefusedWithoutBlocking) {
  fixtures::TempDir dir;
  const std::string fifo = dir / "model.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe that has no writer would normally wait, and /dev/zero never ends, so both have
  // to be refused by their file type before any reading.
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    auto m = ggml::map_file(p);
    ASSERT_FALSE(m.ok()) << p;
    EXPECT_EQ(m.error(), "Not a regular file: " + p);
  }
}

}  // namespace

TEST(WhisperFile, MemoryIsWeighedBeforeAnythingIsAllocated) {
  testmodel::Dims d;
  d.n_state = 256;
  d.n_head = 4;
  d.n_audio_layer = 2;
  d.n_text_layer = 2;
  fixtures::TempDir dir;
  const std::string path = dir / "ggml-test.bin";
  uint64_t size = 0;
  {
    auto b = testmodel::build(d, true, 1, 0.2f, true, false);
    size = b.bytes.size();
    fixtures::write_file(path, b.bytes);
  }
  // Loading without a limit first proves the file good, so the refusal below can only be about
  // memory.
  ASSERT_TRUE(whisper::load_model(path).ok()) << "the model loads where memory suffices";
  // Room for the mapped file and a little more, not for the unpacked weights.
  const int st = fixtures::with_memory_limit(size + (12u << 20), [&] {
    // The returned number becomes the status checked below, where 0 means refused with the right
    // message. A model that loads is a failure here.
    auto m = whisper::load_model(path);
    if (m.ok()) return 1;
    return m.error().starts_with("Not enough memory to load the model") ? 0 : 2;
  });
  EXPECT_EQ(st, 0) << "1: it loaded; 2: another error; above 128: the allocation killed it";
}
