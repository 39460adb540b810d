/*
 * Checks line-by-line translation at three levels: the background job with a shell script in the
 * helper's place, the embedded helper installed under a temporary home, and the route choice
 * called as a plain function. Most job tests go through translate_job, which waits for the job and
 * folds its outcome into a Got; the fixture tests mostly call helper_path and run directly.
 * Environment variables decide which helper, engine and data are used, so the Env objects have to
 * exist before the call they steer. The last test needs the real Apertium and skips itself when a
 * package is absent.
 */
#include "speech/translate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/fixtures.h"
#include "job_wait.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

// Copies every byte, line ends and NULs included, so the comparisons below are exact.
std::string slurp(const std::string& path) {
  std::vector<uint8_t> b = fixtures::read_file(path);
  return std::string(b.begin(), b.end());
}

// The first line makes /bin/sh run the body and mode 0755 lets the file be started as a program,
// so a body has to be plain shell text.
void write_script(const std::string& path, const std::string& body) {
  const std::string s = "#!/bin/sh\n" + body;
  fixtures::write_file(path, std::vector<uint8_t>(s.begin(), s.end()));
  ::chmod(path.c_str(), 0755);
}

using fixtures::Env;

// The job's outcome: its translated lines, or its error.
struct Got {
  std::vector<std::string> lines;
  // Empty after a success, but also when no outcome could be taken, so a test that expects success
  // compares the lines too.
  std::optional<std::string> error;
};
// Starts one job, waits for it and unpacks what it left. A wait that fails is recorded by EXPECT
// and does not stop the function, so the caller still gets a Got to check.
Got translate_job(const std::vector<std::string>& lines, const std::string& src, const std::string& dst) {
  speech::Job j = translate::translate(lines, src, dst);
  EXPECT_TRUE(wait_done(j));
  std::optional<speech::Outcome> o = speech::take_outcome(j);
  Got g;
  if (!o) return g;
  g.error = o->error;
  // The pointer form of any_cast gives null for another result type instead of throwing; the lines
  // then stay empty and the caller's comparison fails.
  if (o->result.has_value())
    if (auto* t = std::any_cast<speech::result::Translation>(&o->result)) g.lines = t->lines;
  return g;
}

TEST(Translate, RequestIsEscapedByHandAndTolerantAnswerIsRead) {
  fixtures::TempDir dir;
  const std::string helper = dir / "fake", req = dir / "req";
  write_script(helper, "cat > '" + req + "'\nprintf '\\n[ \"A\\\\/1\" ,  \"B\",\"C\\\\u00e9\",\"\\\\ud83d\\\\ude00\"]\\n'\n");
  Env e("QUILLON_TRANSLATE", helper);
  // Four lines go in because the fake answers with four; another count would be an error.
  Got g = translate_job({"a\tb", "q\"", "\x01", "é"}, "en", "fr");
  ASSERT_FALSE(g.error) << *g.error;
  EXPECT_EQ(slurp(req), R"(["a\tb","q\"","\u0001","é"])");
  EXPECT_EQ(g.lines, (std::vector<std::string>{"A/1", "B", "Cé", "😀"}));
  // An empty list still asks the helper when the languages differ.
  Got empty = translate_job({}, "en", "fr");
  // The second run truncates req, so this text can only come from the empty request. The fake
  // still answers four lines, which is why the result itself is not compared.
  EXPECT_EQ(slurp(req), "[]");
}

// Each script reads its whole input first, so that the request can be written to the end before
// the script exits.
TEST(Translate, HelperFailuresBecomeMessages) {
  struct Case {
    const char* script;
    const char* src;
    const char* dst;
    std::string want;
  };
  // The first three scripts exit with 0, so the answer itself is judged: an array with a missing
  // comma and no end, an object, and three strings for two lines. The others exit with 1, and the
  // word that opens their error output picks the message; no output gives the bare sentence, and a
  // doubled FAILED: prefix is dropped whole, leaving "boom".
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
      {"cat >/dev/null; echo 'NOT_INSTALLED apertium-eng-spa apertium-fr-es' >&2; exit 1", "en", "fr",
       "The English → French translation is not installed on this computer yet. Install the Debian packages "
       "apertium-eng-spa, apertium-fr-es (for example: sudo apt install apertium-eng-spa apertium-fr-es), "
       "then try again."},
      {"cat >/dev/null; echo UNSUPPORTED >&2; exit 1", "", "ja",
       "Translating Detect automatically into Japanese is not supported on this computer."},
      {"cat >/dev/null; echo 'UNSUPPORTED apertium-afr-nld' >&2; exit 1", "en", "nl",
       "Translating English into Dutch is not supported on this computer. The nearest Debian package: "
       "apertium-afr-nld (Afrikaans → Dutch)."},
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
    // Has to stop the test here when there is no error, since the next line dereferences it.
    ASSERT_TRUE(g.error) << c.script;
    EXPECT_EQ(*g.error, c.want) << c.script;
  }
}

TEST(Translate, MissingHelperAndSameLanguage) {
  fixtures::TempDir dir;
  {
    // Nothing is ever created at this path, so starting the helper fails. The message is checked
    // by its opening and by the file name, not word for word.
    Env e("QUILLON_TRANSLATE", dir / "absent");
    Got g = translate_job({"x", "y"}, "en", "fr");
    ASSERT_TRUE(g.error);
    EXPECT_TRUE(g.error->starts_with("Translation failed: could not start the translator (")) << *g.error;
    EXPECT_NE(g.error->find("absent"), std::string::npos) << *g.error;
  }
  // Same primary subtag: the lines come back and nothing runs.
  const std::string marker = dir / "ran", helper = dir / "h";
  // A run would show twice: the marker file would exist, and the empty array would not match the
  // two lines sent.
  write_script(helper, "touch '" + marker + "'; echo '[]'");
  Env e("QUILLON_TRANSLATE", helper);
  // A region on the source and a script on the target are both ignored. The tab must come back as
  // a tab, which shows the lines were handed through.
  for (auto [src, dst] : {std::pair{"en-GB", "en"}, std::pair{"zh", "zh-Hant"}}) {
    Got g = translate_job({"keep\tme", "é"}, src, dst);
    EXPECT_FALSE(g.error);
    EXPECT_EQ(g.lines, (std::vector<std::string>{"keep\tme", "é"}));
  }
  EXPECT_FALSE(fs::exists(marker));
}

// One code is treated differently by each lookup: "zh" is sent to the helper as zh-Hans, is not a
// known target and so gives "Other", and has the plain label "Chinese". A label that is not known
// falls back to the code itself.
TEST(Translate, Names) {
  EXPECT_EQ(translate::helper_code(""), "auto");
  EXPECT_EQ(translate::helper_code("zh"), "zh-Hans");
  EXPECT_EQ(translate::helper_code("fr"), "fr");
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
  // Declared first because the Env members below are built from its path, and members are built in
  // order of declaration.
  fixtures::TempDir home;
  Env h{"HOME", home.path.string()};
  Env x{"XDG_DATA_HOME", home / "data"};
  // Given no value, so that helper_path turns to the installed copy and not to a helper named from
  // outside.
  Env q{"QUILLON_TRANSLATE", std::nullopt};
};

// The old file is in place before helper_path is called, so an existing copy with other content
// must be noticed and not merely found.
TEST_F(Installed, DifferingCopyIsReplaced) {
  const fs::path file = platform::paths::bin_dir() / "quillon-translate";
  fs::create_directories(file.parent_path());
  fixtures::write_file(file.string(), {'o', 'l', 'd'});
  Result<std::string> p = translate::helper_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, file.string());
  EXPECT_EQ(slurp(file.string()), translate::embedded_helper());
  // The mask keeps the nine read, write and execute bits and leaves out the set-id and sticky
  // bits.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0755));
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_NE(e.path().extension(), ".new") << "no temporary copy is left";
}

// Four translations started at once all find the helper, written once.
TEST_F(Installed, TranslationsStartedTogetherAllFindTheHelper) {
  std::vector<std::thread> ts;
  // Sized before the threads start, and each thread writes only at its own index, so no lock is
  // needed.
  std::vector<std::string> got(4), errors(4);
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] {
      Result<std::string> p = translate::helper_path();
      (p ? got[i] : errors[i]) = p ? *p : p.error();
    });
  // All threads must end before the results are read. The checks are made after that, on the
  // test's own thread, because a failed ASSERT only leaves the function it stands in.
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(errors[i], "");
    EXPECT_EQ(slurp(got[i]), translate::embedded_helper());
  }
}

// Runs the embedded helper against a scripted engine that tags each line with the mode it went
// through, so the expected strings show the path taken, stage by stage.
TEST_F(Installed, HelperChainsApertiumPairsThroughAPivot) {
  Result<std::string> helper = translate::helper_path();
  ASSERT_TRUE(helper) << helper.error();
  // A stand-in apertium that, like the real one, starts each line with a capital
  // (every line ends a sentence for it), and marks it with its mode; one pair that
  // fails and one that answers a line too many; the modes present stand for the pairs.
  const std::string bin = home / "fakebin", data = home / "apertium";
  fs::create_directories(bin);
  fs::create_directories(data + "/modes");
  // The loop leaves the last argument, the mode, in m. spa-ita reads its input and fails with 3,
  // and pt-es prints each line twice. For the rest, sed raises the first letter, even behind
  // digits or quotes, and puts the tag before a closing " ." so that this mark stays last in the
  // line for the next stage.
  write_script(bin + "/apertium",
               "for a; do m=$a; done\n"
               "case $m in spa-ita) cat >/dev/null; echo 'broken mode' >&2; exit 3;; pt-es) sed p;;"
               " *) LC_ALL=C.UTF-8 sed -E \"s/^([^[:alpha:]]*)([[:alpha:]])/\\\\1\\\\U\\\\2/; s/( \\\\.)?\\$/ ~$m\\\\1/\";; esac\n");
  for (const char* m : {"eng-spa", "es-fr", "spa-ita", "pt-es"})
    fixtures::write_file(data + "/modes/" + m + ".mode", {'x'});
  // The scripted engine comes first so that it is found before a real one; the old PATH stays
  // behind it for sed, cat and whatever else the helper needs.
  Env path("PATH", bin + ":" + std::getenv("PATH"));
  Env dd("APERTIUM_DATADIR", data);

  // English → French has no pair: it goes through Spanish, each line kept apart.
  std::vector<std::string> chain;
  // The third text is built with its length, 3, since a plain literal would end at the NUL. The
  // NUL and the newline each come back as one blank, because either could break the pairing of
  // lines. "auto" is taken as English, as the chain checked below shows.
  Result<std::vector<std::string>> r =
      translate::run({"Hello \"you\"", "Line\ntwo", std::string("a\0b", 3)}, "auto", "fr", &chain);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"Hello \"you\" ~eng-spa ~es-fr", "Line two ~eng-spa ~es-fr",
                                          "a b ~eng-spa ~es-fr"}));
  EXPECT_EQ(chain, (std::vector<std::string>{"en", "es", "fr"}));
  r = translate::run({"x"}, "en", "es", &chain);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"x ~eng-spa"});
  // The vector still held three codes from the run before, so run must replace its content and not
  // append.
  EXPECT_EQ(chain, (std::vector<std::string>{"en", "es"}));
  // Each line is its own sentence for the run and comes back without the mark that
  // made it one, without blanks at its ends, its first letter in the case of the
  // source line's (a line that goes on with a sentence keeps its small letter); a
  // byte that is not UTF-8 spoils only its own line; an empty line stays empty.
  r = translate::run({"I saw the big", "red car yesterday.", "  Why?  ", "", "bad \xFF byte", "élan vital.",
                      "« ça » va", "42 apples"},
                     "en", "es");
  ASSERT_TRUE(r) << r.error();
  // The engine answers "42 Apples ~eng-spa" for the last line, and the source's small a is put
  // back. The empty line carries no tag, so nothing the engine made of it is let through. The byte
  // FF comes back as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(*r, (std::vector<std::string>{"I saw the big ~eng-spa", "red car yesterday. ~eng-spa", "Why? ~eng-spa", "",
                                          "bad \xEF\xBF\xBD byte ~eng-spa", "élan vital. ~eng-spa", "« ça » va ~eng-spa",
                                          "42 apples ~eng-spa"}));

  struct Case {
    const char *src, *dst, *want;
  };
  // These are the raw texts run passes on, newline included, before the job words them for people.
  // A mode counts for one direction: es-fr is present, yet French to Spanish lacks its own. In the
  // last case two lines become four.
  for (const Case& c : {
           Case{"fr", "es", "NOT_INSTALLED apertium-fr-es\n"},
           Case{"en", "pt", "NOT_INSTALLED apertium-es-pt\n"},  // its first half is there
           Case{"en", "de", "UNSUPPORTED\n"},
           Case{"en", "nl", "UNSUPPORTED apertium-afr-nld\n"},
           Case{"en", "it", "FAILED: apertium: broken mode\n"},  // the second stage of the chain
           Case{"pt", "es", "FAILED: the translator returned a different number of lines\n"},
       }) {
    Result<std::vector<std::string>> f = translate::run({"x", "y"}, c.src, c.dst);
    ASSERT_FALSE(f) << c.src << " " << c.dst;
    EXPECT_EQ(f.error(), c.want) << c.src << " " << c.dst;
  }
  {
    // The pairs without the engine: apertium itself is the package to install.
    const std::string empty = home / "emptybin";
    fs::create_directories(empty);
    // The mode files are still found through the data directory, so only the engine is named as
    // missing. The block ends this PATH's life before the status calls below, which expect an
    // engine.
    Env no_engine("PATH", empty);
    Result<std::vector<std::string>> f = translate::run({"x"}, "en", "fr");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "NOT_INSTALLED apertium\n");
  }

  platform::process::Options none;
  // The call itself succeeds, since the program ran; the refusal of a missing target is in the
  // exit status and the error text.
  auto usage = platform::process::run({*helper, "en"}, none);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 1);
  EXPECT_EQ(usage->err, "usage: quillon-translate <source> <target>\n");
  // "installed" needs every hop of the chain, "supported" means a route whose modes are not all
  // there, as es-pt is absent. The exit status is 0 even for "unsupported", so a caller has to
  // read the word.
  for (auto [src, dst, want] : {std::tuple{"en", "es", "installed\n"}, std::tuple{"en", "fr", "installed\n"},
                                std::tuple{"es", "pt", "supported\n"}, std::tuple{"en", "de", "unsupported\n"}}) {
    auto st = platform::process::run({*helper, "--status", src, dst}, none);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 0);
    EXPECT_EQ(st->out, want) << src << " " << dst;
  }
  platform::process::Options bad;
  // The pair en-es is installed, so only the input can be the reason for the failure.
  bad.input = "not json";
  auto b = platform::process::run({*helper, "en", "es"}, bad);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 1);
  EXPECT_EQ(b->err, "bad input\n");
}

// The job names the chain the helper went through in its log.
TEST(Translate, JobLogNamesTheChain) {
  fixtures::TempDir dir;
  const std::string helper = dir / "h";
  // Writes to the error output and still exits with 0: the chain line feeds the log and must not
  // turn the run into a failure.
  write_script(helper, "cat >/dev/null; echo 'chain: en es fr' >&2; echo '[\"Salut\"]'");
  Env e("QUILLON_TRANSLATE", helper);
  speech::Job j = translate::translate({"Hi"}, "en", "fr");
  ASSERT_TRUE(wait_done(j));
  // The job's worker shares these fields, so they are read under the job's mutex.
  std::lock_guard lock(j->mu);
  EXPECT_EQ(j->log, "English → Spanish → French (Apertium)");
  ASSERT_FALSE(j->error);
}

TEST(Translate, RoutesPreferInstalledThenShortThenFewerPackages) {
  using apertium::Route;
  // Installed: the modes listed.
  auto only = [](std::vector<std::string> modes) {
    // Captures the list by value because the returned predicate outlives the parameter it comes
    // from.
    return [modes](const apertium::Pair& p) {
      return std::find(modes.begin(), modes.end(), p.mode) != modes.end();
    };
  };
  auto hops = [](const Route& r) {
    std::string s;
    for (const apertium::Pair* p : r.hops) s += (s.empty() ? "" : " ") + std::string(p->mode);
    return s;
  };
  const std::vector<std::string> all = {"eng-spa", "es-fr", "spa-ita", "es-pt", "eng-cat", "cat-ita", "ukr-rus"};
  struct Case {
    const char *src, *dst;
    std::vector<std::string> installed;
    // Whether the engine itself is there. When it is not, a route is Missing even with all modes
    // present, and the one package named is apertium.
    bool apertium;
    Route::Kind kind;
    // Ready fills hops only, Missing fills hops and packages, Unreached fills at most nearest, and
    // Same fills none of them.
    std::string hops, packages, nearest;
  };
  // Being installed outranks the preferred pivot: English to Italian goes through Spanish when
  // both ways are ready, but through Catalan when spa-ita is absent. With one half present only
  // the other package is listed. For German to Spanish the suggestion depends on what is there:
  // apertium-eng-spa with nothing installed, apertium-fr-es once eng-spa is.
  const Case cases[] = {
      {"en", "es", all, true, Route::Ready, "eng-spa", "", ""},
      {"auto", "fr", all, true, Route::Ready, "eng-spa es-fr", "", ""},
      {"en", "it", all, true, Route::Ready, "eng-spa spa-ita", "", ""},  // Spanish before Catalan
      {"en", "it", {"eng-spa", "eng-cat", "cat-ita"}, true, Route::Ready, "eng-cat cat-ita", "", ""},
      {"en", "fr", {}, true, Route::Missing, "eng-spa es-fr", "apertium-eng-spa apertium-fr-es", ""},
      {"en", "fr", {"eng-spa"}, true, Route::Missing, "eng-spa es-fr", "apertium-fr-es", ""},
      {"en", "es", all, false, Route::Missing, "eng-spa", "apertium", ""},
      {"en-GB", "en", {}, false, Route::Same, "", "", ""},
      {"zh-Hans", "zh-Hant", {}, false, Route::Same, "", "", ""},
      {"en", "nl", all, true, Route::Unreached, "", "", "apertium-afr-nld"},
      {"en", "ru", {}, true, Route::Unreached, "", "", "apertium-rus-ukr"},
      {"en", "ru", all, true, Route::Unreached, "", "", "apertium-rus-ukr"},  // installed, and still only from Ukrainian
      {"de", "es", all, true, Route::Unreached, "", "", "apertium-fr-es"},  // French → Spanish is not there
      {"de", "es", {}, true, Route::Unreached, "", "", "apertium-eng-spa"},
      {"en", "de", {}, true, Route::Unreached, "", "", ""},
  };
  for (const Case& c : cases) {
    // The modes and the engine are passed in as a predicate and a flag, so the table needs no
    // Apertium on the machine.
    const Route r = apertium::route(c.src, c.dst, only(c.installed), c.apertium);
    std::string pk;
    for (const std::string& p : r.packages) pk += (pk.empty() ? "" : " ") + p;
    const std::string what = std::string(c.src) + " → " + c.dst;
    EXPECT_EQ(r.kind, c.kind) << what;
    EXPECT_EQ(hops(r), c.hops) << what;
    EXPECT_EQ(pk, c.packages) << what;
    // A null nearest is compared as an empty string, so a suggestion where none is due fails as
    // well.
    EXPECT_EQ(r.nearest ? r.nearest->package : "", c.nearest) << what;
  }
}

// Debian's own Apertium, as scripts/setup installs it, through the installed helper.
TEST_F(Installed, RealApertiumTranslatesEnglishLineByLine) {
  if (!apertium::on_path("apertium")) GTEST_SKIP() << "apertium is not installed (scripts/setup installs it)";
  // These four modes cover the chains of all targets below, each of which starts with eng-spa.
  for (const char* mode : {"eng-spa", "es-fr", "es-pt", "spa-ita"})
    for (const apertium::Pair& p : apertium::PAIRS)
      if (std::string_view(p.mode) == mode && !apertium::mode_installed(p))
        GTEST_SKIP() << p.package << " is not installed (scripts/setup installs it)";
  const std::vector<std::string> lines = {"Hello, how are you today?",
                                          "The weather is nice and I want to go outside."};
  struct Want {
    const char *target, *log;
  };
  const Want wants[] = {{"es", "English → Spanish (Apertium)"},
                        {"fr", "English → Spanish → French (Apertium)"},
                        {"pt", "English → Spanish → Portuguese (Apertium)"},
                        {"it", "English → Spanish → Italian (Apertium)"}};
  // All four at once: each is a chain of apertium pipelines that mostly loads its data.
  std::vector<speech::Job> jobs;
  for (const Want& w : wants) jobs.push_back(translate::translate(lines, "en", w.target));
  std::vector<std::vector<std::string>> got;
  for (size_t n = 0; n < jobs.size(); ++n) {
    const Want& w = wants[n];
    // Passes a limit of its own, as the four chains compete while they load.
    ASSERT_TRUE(wait_done(jobs[n], 300)) << w.target;
    std::string log;
    {
      // The log is copied inside a block, so the lock is released before take_outcome is handed
      // the job.
      std::lock_guard lock(jobs[n]->mu);
      log = jobs[n]->log;
    }
    std::optional<speech::Outcome> o = speech::take_outcome(jobs[n]);
    ASSERT_TRUE(o);
    ASSERT_FALSE(o->error) << w.target << ": " << *o->error;
    ASSERT_TRUE(o->result.has_value());
    const auto* t = std::any_cast<speech::result::Translation>(&o->result);
    ASSERT_TRUE(t);
    // Must hold before the lines are indexed. The wording is left open, since it belongs to the
    // installed language data; a line only has to be there and differ from its source.
    ASSERT_EQ(t->lines.size(), lines.size()) << w.target;
    for (size_t k = 0; k < lines.size(); ++k) {
      EXPECT_FALSE(t->lines[k].empty()) << w.target;
      EXPECT_NE(t->lines[k], lines[k]) << w.target;
    }
    // The final full stop stays with its line.
    EXPECT_TRUE(t->lines[1].ends_with(".")) << w.target << ": " << t->lines[1];
    EXPECT_EQ(log, w.log);
    got.push_back(t->lines);
  }
  // Words stay on their own line, even where a line does not end a sentence.
  Result<std::vector<std::string>> split = translate::run({"I saw the big", "red car yesterday."}, "en", "es");
  ASSERT_TRUE(split) << split.error();
  ASSERT_EQ(split->size(), 2u);
  // Looks for "coche", the Spanish for car, without its first letter so that a capital does not
  // matter. It belongs to the second line alone.
  EXPECT_EQ((*split)[0].find("oche"), std::string::npos) << (*split)[0];
  EXPECT_NE((*split)[1].find("oche"), std::string::npos) << (*split)[1];
  for (const std::string& l : *split) {
    EXPECT_FALSE(l.starts_with(' ') || l.ends_with(' ')) << "[" << l << "]";
    // A blank before the full stop would be the sentence mark added for the engine, not removed
    // afterwards.
    EXPECT_FALSE(l.ends_with(" .")) << l;
  }
  // The source line has no full stop, so one here would have been added on the way.
  EXPECT_FALSE((*split)[0].ends_with(".")) << (*split)[0];
  // Each chain ran to its end: no target reads like another (a chain stopped at its
  // pivot would give the Spanish lines).
  for (size_t a = 0; a < got.size(); ++a)
    for (size_t b = a + 1; b < got.size(); ++b)
      for (size_t k = 0; k < lines.size(); ++k)
        EXPECT_NE(got[a][k], got[b][k]) << wants[a].target << " " << wants[b].target << ": " << got[a][k];
}

}  // namespace
