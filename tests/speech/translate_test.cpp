#include "speech/translate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/fixtures.h"
#include "job_wait.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::vector<uint8_t> b = fixtures::read_file(path);
  return std::string(b.begin(), b.end());
}

void write_script(const std::string& path, const std::string& body) {
  const std::string s = "#!/bin/sh\n" + body;
  fixtures::write_file(path, std::vector<uint8_t>(s.begin(), s.end()));
  ::chmod(path.c_str(), 0755);
}

struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, const std::optional<std::string>& v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v) setenv(name.c_str(), v->c_str(), 1);
    else unsetenv(name.c_str());
  }
  ~Env() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// The job's outcome: its translated lines, or its error.
struct Got {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};
Got translate_job(const std::vector<std::string>& lines, const std::string& src, const std::string& dst) {
  speech::Job j = translate::translate(lines, src, dst);
  EXPECT_TRUE(wait_done(j));
  std::optional<speech::Outcome> o = speech::take_outcome(j);
  Got g;
  if (!o) return g;
  g.error = o->error;
  if (o->result)
    if (auto* t = std::get_if<speech::result::Translation>(&*o->result)) g.lines = t->lines;
  return g;
}

TEST(Translate, RequestIsEscapedByHandAndTolerantAnswerIsRead) {
  fixtures::TempDir dir;
  const std::string helper = dir / "fake", req = dir / "req";
  write_script(helper, "cat > '" + req + "'\nprintf '\\n[ \"A\\\\/1\" ,  \"B\",\"C\\\\u00e9\",\"\\\\ud83d\\\\ude00\"]\\n'\n");
  Env e("QUILLON_TRANSLATE", helper);
  Got g = translate_job({"a\tb", "q\"", "\x01", "é"}, "en", "fr");
  ASSERT_FALSE(g.error) << *g.error;
  EXPECT_EQ(slurp(req), R"(["a\tb","q\"","\u0001","é"])");
  EXPECT_EQ(g.lines, (std::vector<std::string>{"A/1", "B", "Cé", "😀"}));
  // An empty list still asks the helper when the languages differ.
  Got empty = translate_job({}, "en", "fr");
  EXPECT_EQ(slurp(req), "[]");
}

TEST(Translate, HelperFailuresBecomeMessages) {
  struct Case {
    const char* script;
    const char* src;
    const char* dst;
    std::string want;
  };
  const Case cases[] = {
      {"cat >/dev/null; echo '[\"x\" \"y\"'", "en", "fr",
       "Translation failed: unexpected answer from the translator"},
      {"cat >/dev/null; echo '{\"x\":1}'", "en", "fr",
       "Translation failed: unexpected answer from the translator"},
      {"cat >/dev/null; echo '[\"1\",\"2\",\"3\"]'", "en", "fr",
       "Translation failed: the translator returned a different number of lines"},
      {"cat >/dev/null; echo 'NOT_INSTALLED apertium-fr-es' >&2; exit 1", "fr", "de",
       "The French → German translation is not installed on this computer yet. Install the Debian "
       "package apertium-fr-es (for example: sudo apt install apertium-fr-es), then try again."},
      {"cat >/dev/null; echo UNSUPPORTED >&2; exit 1", "", "ja",
       "Translating Detect automatically into Japanese is not supported on this computer."},
      {"cat >/dev/null; exit 1", "en", "fr", "Translation failed."},
      {"cat >/dev/null; echo 'FAILED: FAILED: boom' >&2; exit 1", "en", "fr", "Translation failed: boom"},
  };
  fixtures::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const std::string helper = dir / ("h" + std::to_string(n++));
    write_script(helper, c.script);
    Env e("QUILLON_TRANSLATE", helper);
    Got g = translate_job({"one", "two"}, c.src, c.dst);
    ASSERT_TRUE(g.error) << c.script;
    EXPECT_EQ(*g.error, c.want) << c.script;
  }
}

TEST(Translate, MissingHelperAndSameLanguage) {
  fixtures::TempDir dir;
  {
    Env e("QUILLON_TRANSLATE", dir / "absent");
    Got g = translate_job({"x", "y"}, "en", "fr");
    ASSERT_TRUE(g.error);
    EXPECT_TRUE(g.error->starts_with("Translation failed: could not start the translator (")) << *g.error;
    EXPECT_NE(g.error->find("absent"), std::string::npos) << *g.error;
  }
  // Same primary subtag: the lines come back and nothing runs.
  const std::string marker = dir / "ran", helper = dir / "h";
  write_script(helper, "touch '" + marker + "'; echo '[]'");
  Env e("QUILLON_TRANSLATE", helper);
  for (auto [src, dst] : {std::pair{"en-GB", "en"}, std::pair{"zh", "zh-Hant"}}) {
    Got g = translate_job({"keep\tme", "é"}, src, dst);
    EXPECT_FALSE(g.error);
    EXPECT_EQ(g.lines, (std::vector<std::string>{"keep\tme", "é"}));
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Translate, Names) {
  EXPECT_EQ(translate::apple_code(""), "auto");
  EXPECT_EQ(translate::apple_code("zh"), "zh-Hans");
  EXPECT_EQ(translate::apple_code("fr"), "fr");
  EXPECT_EQ(translate::target_name("zh-Hant"), "Chinese (Traditional)");
  EXPECT_EQ(translate::target_name("zh"), "Other");
  EXPECT_EQ(translate::target_name("auto"), "Other");
  EXPECT_EQ(translate::lang_label("zh"), "Chinese");
  EXPECT_EQ(translate::lang_label("zh-Hans"), "Chinese (Simplified)");
  EXPECT_EQ(translate::lang_label("auto"), "Detect automatically");
  EXPECT_EQ(translate::lang_label("xx"), "xx");
}

// The installed copy under a temporary home, with the embedded helper.
struct Installed : ::testing::Test {
  fixtures::TempDir home;
  Env h{"HOME", home.path.string()};
  Env x{"XDG_DATA_HOME", home / "data"};
  Env q{"QUILLON_TRANSLATE", std::nullopt};
};

TEST_F(Installed, DifferingCopyIsReplaced) {
  const fs::path file = platform::paths::bin_dir() / "quillon-translate";
  fs::create_directories(file.parent_path());
  fixtures::write_file(file.string(), {'o', 'l', 'd'});
  Result<std::string> p = translate::helper_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, file.string());
  EXPECT_EQ(slurp(file.string()), translate::embedded_helper());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
}

TEST_F(Installed, RealHelperWithApertium) {
  Result<std::string> helper = translate::helper_path();
  ASSERT_TRUE(helper) << helper.error();
  // A stand-in apertium that prefixes each line, and one installed pair.
  const std::string bin = home / "fakebin", data = home / "apertium";
  fs::create_directories(bin);
  fs::create_directories(data + "/modes");
  write_script(bin + "/apertium", "sed 's/^/es:/'\n");
  fixtures::write_file(data + "/modes/eng-spa.mode", {'x'});
  Env path("PATH", bin + ":" + std::getenv("PATH"));
  Env dd("APERTIUM_DATADIR", data);

  Result<std::vector<std::string>> r = translate::run({"Hello \"you\"", "Line\ntwo"}, "auto", "es");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"es:Hello \"you\"", "es:Line two"}));

  Result<std::vector<std::string>> missing = translate::run({"x"}, "fr", "es");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "NOT_INSTALLED apertium-fr-es\n");
  Result<std::vector<std::string>> other = translate::run({"x"}, "en", "de");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "UNSUPPORTED\n");

  platform::process::Options none;
  auto usage = platform::process::run({*helper, "en"}, none);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 1);
  EXPECT_EQ(usage->err, "usage: quillon-translate <source> <target>\n");
  for (auto [src, dst, want] : {std::tuple{"en", "es", "installed\n"}, std::tuple{"es", "fr", "supported\n"},
                                std::tuple{"en", "de", "unsupported\n"}}) {
    auto st = platform::process::run({*helper, "--status", src, dst}, none);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 0);
    EXPECT_EQ(st->out, want);
  }
  platform::process::Options bad;
  bad.input = "not json";
  auto b = platform::process::run({*helper, "en", "es"}, bad);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 1);
  EXPECT_EQ(b->err, "bad input\n");
}

}  // namespace
