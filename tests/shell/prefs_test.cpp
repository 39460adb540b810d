/*
 * Tests the reading, writing and merging of a text settings file, and the keyboard shortcuts and
 * bindings stored in it. The file tests share a fixture that points the home and XDG variables at
 * a new temporary folder; they write raw bytes there, load them, save, and compare both the
 * resulting object and the bytes on disk. Tables of rows pair an input with the expected change to
 * the defaults, or with the expected text. Two pieces of global state outlive a test, the
 * interface language and the published bindings, so the tests that use them set them first and the
 * language is put back to English.
 */
#include "shell/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/text.h"
#include "base/i18n.h"
#include "../support/unprivileged.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace fs = std::filesystem;
using namespace prefs;

namespace {

// Reads in binary mode so that comparisons see the exact bytes, carriage returns and invalid UTF-8
// included. A file that cannot be opened gives an empty string rather than a failure, so a missing
// file shows up in the caller's own check.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The final newline ends the last line and adds no empty one, so "a\nb\n" counts as 2 lines and an
// empty text as 0.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Parses a shortcut that the test expects to be valid. The check is EXPECT because ASSERT returns
// without a value and cannot be used in a function that returns one; after a failure the caller
// goes on with a default Shortcut.
Shortcut sc(std::string_view text) {
  auto s = parse_shortcut(text);
  EXPECT_TRUE(s) << text;
  return s.value_or(Shortcut{});
}

// A fresh HOME and XDG folders per test, so nothing touches the user's settings.
class PrefsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quillon_prefs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* cur = std::getenv(v);
      // The value is copied into a string before the setenv calls below, which may invalidate the
      // pointer from getenv. A variable that was not set is stored as nullopt, which keeps it
      // apart from one set to an empty string.
      saved_.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
    }
    // Only root_ exists at this point. The three folders named here are not created, so a test
    // that writes the file itself has to make the parent folder first.
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // Restores each variable, and unsets those that did not exist before, since setting them to an
    // empty string would leave a different environment for the next test.
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    // Removing the entries of a folder needs write and search permission on it. This widens root_
    // alone, so a test that narrows a folder further down has to widen it again itself.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The complete file that a default Prefs writes, in the order it is written: 19 settings and then
// 42 key lines. An action with no shortcut still gets its line, with nothing after the equals
// sign, as key.stop shows.
const char* const kDefaultFile =
    "language=en\n"
    "appearance=system\n"
    "output_device=\n"
    "input_device=\n"
    "autosave=off\n"
    "backup=0\n"
    "check_updates=1\n"
    "backup_keep=10\n"
    "backup_max_mb=1000\n"
    "normalize_db=-3\n"
    "skip_version=\n"
    "new_channels=0\n"
    "convert_opened=1\n"
    "new_rate=44100\n"
    "new_bits=16\n"
    "session_bits=32\n"
    "session_rate=44100\n"
    "session_channels=2\n"
    "font_scale=1\n"
    "key.play=Space\n"
    "key.stop=\n"
    "key.record=R\n"
    "key.start=Home\n"
    "key.end=End\n"
    "key.shuttle_back=J\n"
    "key.shuttle_pause=K\n"
    "key.shuttle_fwd=L\n"
    "key.undo=Ctrl+Z\n"
    "key.redo=Ctrl+Shift+Z\n"
    "key.cut=Ctrl+X\n"
    "key.copy=Ctrl+C\n"
    "key.paste=Ctrl+V\n"
    "key.delete=Backspace\n"
    "key.select_all=Ctrl+A\n"
    "key.deselect=Escape\n"
    "key.zoom_in=Equals\n"
    "key.zoom_out=Minus\n"
    "key.left=Left\n"
    "key.right=Right\n"
    "key.mark_in=I\n"
    "key.mark_out=O\n"
    "key.split=S\n"
    "key.trim_left=Q\n"
    "key.trim_right=W\n"
    "key.clip_fade_in=A\n"
    "key.clip_fade_out=D\n"
    "key.envelope=E\n"
    "key.duplicate=Ctrl+D\n"
    "key.delete_track=Ctrl+Backspace\n"
    "key.new=Ctrl+N\n"
    "key.open=Ctrl+O\n"
    "key.save=Ctrl+S\n"
    "key.save_as=Ctrl+Shift+S\n"
    "key.export=Ctrl+E\n"
    "key.mode=Ctrl+M\n"
    "key.prefs=Ctrl+Comma\n"
    "key.repeat_fx=Ctrl+R\n"
    "key.trim=Ctrl+T\n"
    "key.close=Ctrl+W\n"
    "key.close_all=Ctrl+Alt+W\n"
    "key.properties=Ctrl+I\n";

TEST_F(PrefsFile, DefaultFileIsExact) {
  Prefs p;
  // The message after << is evaluated only when the assertion fails, so the second save runs only
  // to fetch the error text.
  ASSERT_TRUE(p.save().ok()) << p.save().error();
  EXPECT_EQ(Prefs::path(), root_ / "config/Quillon/prefs.txt");
  std::string text = read_file(Prefs::path());
  EXPECT_EQ(text, kDefaultFile);
  // 19 settings plus 42 bindings. A new setting or action changes this number here and in the
  // other tests that count lines.
  EXPECT_EQ(lines_of(text).size(), 61u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "config/Quillon"), {}), 1);
}

TEST_F(PrefsFile, MissingEmptyOrInvalidFileGivesDefaults) {
  // No folder exists yet, so this is the first start: loading must neither fail nor need the file.
  EXPECT_EQ(Prefs::load(), Prefs{});
  fs::create_directories(Prefs::path().parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the load on the next line.
  std::ofstream(Prefs::path()) << "";
  EXPECT_EQ(Prefs::load(), Prefs{});
  // The accented bytes here are well-formed two-byte UTF-8, so the language beside them has to
  // load normally.
  std::ofstream(Prefs::path(), std::ios::binary) << "language=fr\nskip_version=\xC3\xA9t\xC3\xA9\n";
  EXPECT_EQ(Prefs::load().language, Lang::Fr);
}

// A byte that is not UTF-8 (a Latin-1 device name) spoils only its own value:
// every other setting survives the load and the next save.
TEST_F(PrefsFile, InvalidBytesSpoilOnlyTheirValue) {
  fs::create_directories(Prefs::path().parent_path());
  // Three kinds of bytes that UTF-8 forbids: a lone Latin-1 byte, an overlong two-byte form and an
  // encoded surrogate. Good settings stand before and after them, so a reader that gave up at the
  // first bad byte would lose the key.play line at the end.
  std::ofstream(Prefs::path(), std::ios::binary)
      << "language=fr\nbackup=1\noutput_device=Carte \xE9tendue\n\xC0\xAF\nskip_version=\xED\xA0\x80\n"
         "key.play=K\n";
  Prefs p = Prefs::load();
  EXPECT_EQ(p.language, Lang::Fr);
  EXPECT_TRUE(p.backup);
  EXPECT_EQ(p.shortcut(Action::Play), sc("K"));
  ASSERT_TRUE(p.output_device.has_value());
  // Only the readable start is checked, which leaves open what the bad byte turns into in memory.
  EXPECT_TRUE(p.output_device->starts_with("Carte ")) << *p.output_device;
  ASSERT_TRUE(p.save().ok());
  std::string text = read_file(Prefs::path());
  // The unreadable bytes stay as they were, in their lines.
  EXPECT_NE(text.find("output_device=Carte \xE9tendue\n"), std::string::npos);
  // This line has no equals sign, so it belongs to no setting and must be carried through as a
  // line of its own.
  EXPECT_NE(text.find("\n\xC0\xAF\n"), std::string::npos);
  EXPECT_NE(text.find("skip_version=\xED\xA0\x80\n"), std::string::npos);
  EXPECT_EQ(Prefs::load(), p);
  // Loading and saving with no change must give back the same bytes. Any difference here would add
  // up over repeated starts.
  ASSERT_TRUE(Prefs::load().save().ok());
  EXPECT_EQ(read_file(Prefs::path()), text) << "a second save changed the file";

  // A value the user changes is written as the new value.
  p.output_device = "USB";
  // The original bytes may be written back only while the value is unchanged. If they won over the
  // new value, the user's choice of device would be lost at this save.
  ASSERT_TRUE(p.save().ok());
  text = read_file(Prefs::path());
  EXPECT_EQ(text.find("Carte"), std::string::npos);
  EXPECT_EQ(Prefs::load().output_device, "USB");

  // The program's own invalid bytes are not saved either.
  Prefs q;
  // This object was never loaded, so there are no original bytes to preserve, and the values have
  // to be turned into valid UTF-8 on the way out.
  q.language = Lang::Fr;
  q.input_device = "Mic \xB5";
  q.skip_version = "0.9\xFF";
  ASSERT_TRUE(q.save().ok());
  text = read_file(Prefs::path());
  // A lossy conversion leaves text alone only when it is already valid, so equality shows that the
  // whole file is UTF-8.
  EXPECT_EQ(text::utf8_lossy(text, text::Lossy::PerByte), text) << "saved text is not UTF-8";
  Prefs back = Prefs::load();
  EXPECT_EQ(back.language, Lang::Fr);
  EXPECT_TRUE(back.input_device && back.input_device->starts_with("Mic "));
}

// A file full of junk bytes keeps its size on every save and is never written
// past what the reader accepts, so the settings survive the next start.
TEST_F(PrefsFile, JunkBytesNeverGrowTheFilePastTheReader) {
  fs::create_directories(Prefs::path().parent_path());
  std::string junk;
  // 4000 lines of 201 bytes make 804,000 bytes, which is below the limit of 1,048,576. If each bad
  // byte were saved as a three-byte replacement character, the lines would take about 2.4 million
  // bytes and the next load would refuse the file.
  for (int i = 0; i < 4000; i++) junk += std::string(200, char(0xFF)) + "\n";
  std::ofstream(Prefs::path(), std::ios::binary) << "language=fr\nappearance=light\nautosave=5\n" << junk;
  const std::string before = read_file(Prefs::path());
  // Several rounds are needed because growth could come a little at a time. Each size is compared
  // with the first file and not with the previous round, so small steps cannot slip through.
  for (int round = 0; round < 3; round++) {
    Prefs p = Prefs::load();
    ASSERT_EQ(p.language, Lang::Fr) << "round " << round;
    EXPECT_EQ(p.appearance, Theme::Light);
    EXPECT_EQ(p.autosave, Autosave::Min5);
    ASSERT_TRUE(p.save().ok());
    // The 4096 bytes leave room for the settings and key lines that the first save adds to the
    // three in the fixture.
    EXPECT_LT(read_file(Prefs::path()).size(), before.size() + 4096);
  }

  // Lines past the reader's cap are dropped rather than written unreadable.
  std::ofstream(Prefs::path(), std::ios::binary) << "language=fr\n" << junk << junk;
  // Twice the junk is about 1.6 million bytes. The file begins with a valid language=fr, so
  // getting plain defaults shows that an oversized file is refused as a whole and not read up to
  // the limit.
  ASSERT_EQ(Prefs::load(), Prefs{}) << "the fixture should be over the cap";
  Prefs big;
  big.language = Lang::Fr;
  // 8000 lines of 201 bytes come to 1,608,000 bytes, well over the limit of 1 << 20. The save must
  // still succeed, keep the settings and leave out enough of these lines to fit.
  for (int i = 0; i < 8000; i++) big.other_lines.push_back(std::string(200, char(0xFF)));
  ASSERT_TRUE(big.save().ok());
  EXPECT_LE(read_file(Prefs::path()).size(), size_t(1) << 20);
  // Reads the file back, since a size within the limit alone would not show that the settings were
  // among the lines kept.
  EXPECT_EQ(Prefs::load().language, Lang::Fr);
}

// A preferences file that exists but cannot be read gives the defaults, is never
// waited on, and is kept aside before the first save rather than overwritten.
TEST_F(PrefsFile, UnreadableFileIsKeptAside) {
  // The expected place is the same folder and file name with ".unreadable" appended, so prefs.txt
  // becomes prefs.txt.unreadable.
  const fs::path file = Prefs::path(), aside = fs::path(file.string() + ".unreadable");
  // One kind of obstacle: make puts it at the path of the preferences file, and kept checks that
  // the same object is found at the path it is given.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<bool(const fs::path&)> kept;
  };
  // Opening a fifo for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end, so a plain open and read would hang on either. The folder has an entry in it, so a
  // file cannot simply be renamed over it. The last file is over 2 MiB and starts with a valid
  // setting that must not be taken.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"folder", [&] { fs::create_directories(file / "x"); },
       [](const fs::path& p) { return fs::is_directory(p / "x"); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       [](const fs::path& p) { return fs::read_symlink(p) == "/dev/zero"; }},
      {"too large", [&] { std::ofstream(file) << "language=fr\n" << std::string(2 << 20, '#'); },
       [](const fs::path& p) { return fs::file_size(p) > (2u << 20); }},
  };
  for (const Case& c : cases) {
    // Clears the whole folder, so an object kept aside by the previous case cannot satisfy the
    // check for this one.
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    c.make();
    EXPECT_EQ(Prefs::load(), Prefs{}) << c.what;
    Prefs p;
    p.language = Lang::Fr;
    ASSERT_TRUE(p.save().ok()) << c.what;
    EXPECT_TRUE(c.kept(aside)) << c.what;
    // Shows that a readable file now stands where the obstacle was, holding the values just saved.
    EXPECT_EQ(Prefs::load(), p) << c.what;
    // The file at the normal path is readable by now, so this save must replace it in place.
    // Moving it aside again would overwrite the user's original.
    ASSERT_TRUE(Prefs{}.save().ok());
    EXPECT_TRUE(c.kept(aside)) << c.what << ": a second save moved it again";
  }
}

// Mode 000 needs a user the permission bits apply to.
TEST_F(PrefsFile, ModeZeroFileIsKeptAside) {
  // Root can read a file of mode 000, so run as root the unreadable case would not arise without
  // switching user.
  auto user = fixtures::unprivileged_user();
  if (!user) GTEST_SKIP() << "running as root and no unprivileged user (nobody) exists";
  const fs::path file = Prefs::path();
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "language=fr\nbackup=1\n";
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // The tree is handed over and not just the file, because renaming a file needs write permission
  // on its folder and none on the file itself.
  fixtures::give_to(*user, root_);
  // The body reports through its return value: 1 when the load gave something other than defaults,
  // 2 when the save failed, 0 when both went well.
  int rc = fixtures::run_as(*user, [&] {
    if (!(Prefs::load() == Prefs{})) return 1;
    return Prefs{}.save().ok() ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  // Gives the owner access again so that the content can be compared even when the test does not
  // run as root.
  ASSERT_EQ(::chmod((file.string() + ".unreadable").c_str(), 0600), 0);
  EXPECT_EQ(read_file(file.string() + ".unreadable"), "language=fr\nbackup=1\n");
  EXPECT_EQ(Prefs::load(), Prefs{});
}

// A linked preferences file stays a link, and its target keeps its mode.
TEST_F(PrefsFile, SavesThroughLinkKeepingTheMode) {
  const fs::path file = Prefs::path(), real = root_ / "dotfiles" / "quillon.txt";
  fs::create_directories(real.parent_path());
  fs::create_directories(file.parent_path());
  std::ofstream(real) << "language=fr\n";
  // Mode 0600 is narrower than what a new file usually gets, so a target replaced by a fresh file
  // would most likely show a different mode below.
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, file);
  Prefs p = Prefs::load();
  ASSERT_EQ(p.language, Lang::Fr);
  p.backup = true;
  ASSERT_TRUE(p.save().ok());
  // Renaming a new file over the link's own path would leave a regular file there and the target
  // with its old content. This check and the load from the real path together rule that out.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(Prefs::load_from(real), p);
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The text is a whole file and want edits a default Prefs into the expected result, so an empty
// lambda means that the text changes nothing.
struct LoadCase {
  const char* text;
  std::function<void(Prefs&)> want;  // applied to the defaults
};

// A number that can be read but lies out of range is clamped, and one that cannot be read leaves
// the default: backup_keep=500 gives 200 and 0 gives 1, while -1 and 4294967296 leave 10. In the
// same way normalize_db=-1e99 becomes -24, but nan and -inf are ignored. Rates, bit depths and
// channel counts are picked from a fixed set and not clamped, so new_rate=44101 has no effect.
TEST(PrefsLoad, ValueRules) {
  // The last line for a setting decides, even when it is bad: backup_keep=5 followed by
  // backup_keep=x gives the default 10, not 5. Key lines differ, as text that is no shortcut
  // unbinds the action instead of leaving its default. A few exact pairs, such as key.split=B and
  // key.clip_fade_in=I, leave the default in place, although B is accepted for key.mark_in. The
  // numbers in keys[...] are action positions, so 8 is undo and 22 is split.
  const LoadCase cases[] = {
      // Words are exact and case-sensitive, keys too.
      {"language=FR", [](Prefs&) {}},
      {"language=fr", [](Prefs& p) { p.language = Lang::Fr; }},
      {"Language=fr", [](Prefs&) {}},
      {"appearance=Dark", [](Prefs&) {}},
      {"appearance=dark", [](Prefs& p) { p.appearance = Theme::Dark; }},
      {"appearance=light", [](Prefs& p) { p.appearance = Theme::Light; }},
      {"autosave=2", [](Prefs&) {}},
      {"autosave=1", [](Prefs& p) { p.autosave = Autosave::Min1; }},
      {"autosave=5", [](Prefs& p) { p.autosave = Autosave::Min5; }},
      {"autosave=10", [](Prefs& p) { p.autosave = Autosave::Min10; }},
      {"autosave=action", [](Prefs& p) { p.autosave = Autosave::EveryAction; }},
      // Clamps and integers.
      {"backup_keep=0", [](Prefs& p) { p.backup_keep = 1; }},
      {"backup_keep=500", [](Prefs& p) { p.backup_keep = 200; }},
      {"backup_keep=-1", [](Prefs&) {}},
      {"backup_keep=ten", [](Prefs&) {}},
      {"backup_keep=+7", [](Prefs& p) { p.backup_keep = 7; }},
      {"backup_keep=++7", [](Prefs&) {}},
      {"backup_keep=7x", [](Prefs&) {}},
      {"backup_keep=4294967296", [](Prefs&) {}},  // too wide for 32 bits
      {"backup_max_mb=3", [](Prefs& p) { p.backup_max_mb = 10; }},
      {"backup_max_mb=999999", [](Prefs& p) { p.backup_max_mb = 100000; }},
      {"normalize_db=6", [](Prefs& p) { p.normalize_db = 0; }},
      {"normalize_db=-40", [](Prefs& p) { p.normalize_db = -24; }},
      {"normalize_db=loud", [](Prefs&) {}},
      {"normalize_db=nan", [](Prefs&) {}},
      {"normalize_db=-inf", [](Prefs&) {}},
      {"normalize_db=-1.5e1", [](Prefs& p) { p.normalize_db = -15; }},
      {"normalize_db=-.5", [](Prefs& p) { p.normalize_db = -0.5f; }},
      {"normalize_db=-1e99", [](Prefs& p) { p.normalize_db = -24; }},
      {"normalize_db=1e", [](Prefs&) {}},
      {"font_scale=2", [](Prefs& p) { p.font_scale = 1.6f; }},
      {"font_scale=0.5", [](Prefs& p) { p.font_scale = 0.8f; }},
      {"font_scale=+1.25", [](Prefs& p) { p.font_scale = 1.25f; }},
      {"new_rate=44101", [](Prefs&) {}},
      {"new_rate=192000", [](Prefs&) {}},
      {"new_rate=22050", [](Prefs& p) { p.new_rate = 22050; }},
      {"new_bits=12", [](Prefs&) {}},
      {"new_bits=24", [](Prefs& p) { p.new_bits = 24; }},
      {"session_bits=12", [](Prefs&) {}},
      {"session_bits=8", [](Prefs& p) { p.session_bits = 8; }},
      {"session_rate=96000", [](Prefs&) {}},
      {"session_rate=48000", [](Prefs& p) { p.session_rate = 48000; }},
      {"new_channels=3", [](Prefs&) {}},
      {"new_channels=1", [](Prefs& p) { p.new_channels = 1; }},
      {"session_channels=0", [](Prefs&) {}},
      {"session_channels=+1", [](Prefs&) {}},
      {"session_channels=1", [](Prefs& p) { p.session_channels = 1; }},
      // Flags: only one exact word changes them.
      {"check_updates=no", [](Prefs&) {}},
      {"check_updates=", [](Prefs&) {}},
      {"check_updates=0", [](Prefs& p) { p.check_updates = false; }},
      {"convert_opened=0", [](Prefs& p) { p.convert_opened = false; }},
      {"backup=yes", [](Prefs&) {}},
      {"backup=1", [](Prefs& p) { p.backup = true; }},
      // Texts, spaces, splitting and order.
      {"output_device=  USB Audio  ", [](Prefs& p) { p.output_device = "USB Audio"; }},
      {"input_device=", [](Prefs&) {}},
      {"skip_version=a=b", [](Prefs& p) { p.skip_version = "a=b"; }},
      {"  language \t=  fr  ", [](Prefs& p) { p.language = Lang::Fr; }},
      {"language=fr\nlanguage=en", [](Prefs&) {}},
      {"backup_keep=5\nbackup_keep=x", [](Prefs&) {}},
      {"language=fr\r\nbackup=1\r\n", [](Prefs& p) { p.language = Lang::Fr, p.backup = true; }},
      {"no equals here\nbackup=1\nunknown=3", [](Prefs& p) { p.backup = true; }},
      {"\xEF\xBB\xBFlanguage=fr", [](Prefs& p) { p.language = Lang::Fr; }},
      // Key lines.
      {"key.stop=Ctrl+Q", [](Prefs& p) { p.keys[1].shortcut = sc("Ctrl+Q"); }},
      {"key.play=", [](Prefs& p) { p.keys[0].shortcut.reset(); }},
      {" key.undo = Cmd + Z ", [](Prefs&) {}},
      {"key.undo=cmd+Z", [](Prefs& p) { p.keys[8].shortcut.reset(); }},
      {"key.undo=Ctrl+", [](Prefs& p) { p.keys[8].shortcut.reset(); }},
      {"key.nope=A\nkey.PLAY=K\nkey.=A", [](Prefs&) {}},
      {"key.split=B", [](Prefs&) {}},
      {"key.split=Shift+B", [](Prefs& p) { p.keys[22].shortcut = sc("Shift+B"); }},
      {"key.clip_fade_out=O", [](Prefs&) {}},
      {"key.clip_fade_out=S", [](Prefs&) {}},
      {"key.clip_fade_in=I", [](Prefs&) {}},
      {"key.clip_fade_in=B", [](Prefs& p) { p.keys[25].shortcut = sc("B"); }},
      {"key.mark_in=B", [](Prefs& p) { p.keys[20].shortcut = sc("B"); }},
  };
  // The values only: lines and bindings that were not understood are kept
  // as they were (see LinesItDoesNotUnderstand… below).
  auto values = [](Prefs p) {
    p.other_lines.clear();
    for (Binding& b : p.keys) b.unread.clear();
    return p;
  };
  // Each row starts from new defaults on both sides, so no row depends on the one before.
  for (const auto& c : cases) {
    Prefs want;
    c.want(want);
    Prefs got = values(Prefs::parse(c.text));
    // Comparing the text first makes a failure show which setting differs; the equality check
    // after it compares the objects themselves.
    EXPECT_EQ(got.to_text(), want.to_text()) << "file: " << c.text;
    EXPECT_TRUE(got == want) << "file: " << c.text;
    // Bad or unknown key lines must neither add nor remove entries, because the bindings are
    // looked up by position elsewhere.
    EXPECT_EQ(got.keys.size(), ACTION_COUNT);
  }
}

// Builds settings that differ from the defaults yet stay within the accepted ranges, so a round
// trip is not altered by clamping. Some values sit right on a limit, such as 200 backups and 10
// MB, and -0.1 and 1.15 have no exact binary form, which puts the float formatting to the test.
Prefs everything_changed() {
  Prefs p;
  p.language = Lang::Fr;
  p.appearance = Theme::Light;
  p.output_device = "Built-in Audio Analog Stereo";
  p.input_device = "USB Mic (hw:2,0)";
  p.autosave = Autosave::EveryAction;
  p.backup = true;
  p.check_updates = false;
  p.backup_keep = 200;
  p.backup_max_mb = 10;
  p.normalize_db = -0.1f;
  p.skip_version = "1.2.0-beta.1";
  p.new_channels = 2;
  p.convert_opened = false;
  p.new_rate = 96000;
  p.new_bits = 32;
  p.session_bits = 24;
  p.session_rate = 48000;
  p.session_channels = 1;
  p.font_scale = 1.15f;
  // Every binding different from its default, some with every modifier.
  for (size_t i = 0; i < p.keys.size(); i++) {
    Shortcut s;
    // Walks from F1 to F35 and starts over, so entry 35 uses F1 again. Because 35 is odd, two
    // entries that share a key differ in Ctrl, and no two bindings are the same. Entry 15 gets all
    // three modifiers and becomes Ctrl+Alt+Shift+F16.
    s.key = Key(size_t(Key::F1) + i % 35);
    s.mods.ctrl = i % 2;
    s.mods.alt = i % 3 == 0;
    s.mods.shift = i % 5 < 2;
    p.keys[i].shortcut = s;
  }
  // Play has a shortcut by default, so clearing it covers a removed binding, which must come back
  // empty and not as Space.
  p.keys[0].shortcut.reset();
  return p;
}

TEST_F(PrefsFile, SaveLoadRoundTrip) {
  Prefs p = everything_changed();
  ASSERT_TRUE(p.save().ok());
  Prefs back = Prefs::load();
  EXPECT_EQ(back.to_text(), p.to_text());
  EXPECT_TRUE(back == p);
  EXPECT_EQ(lines_of(read_file(Prefs::path())).size(), 61u);
  // The unbound action is written as an empty value. Without that line, the next load would give
  // Play its default again.
  EXPECT_NE(read_file(Prefs::path()).find("font_scale=1.15\nkey.play=\n"), std::string::npos);

  // Saving again replaces the whole content; surrounding spaces come back trimmed.
  Prefs q;
  q.skip_version = "  2.0  ";
  ASSERT_TRUE(q.save().ok());
  Prefs r = Prefs::load();
  EXPECT_EQ(r.skip_version, "2.0");
  // The first save stored French, so reading English shows that the second one left nothing of it
  // behind.
  EXPECT_EQ(r.language, Lang::En);
}

TEST_F(PrefsFile, FloatsWrittenShortWithoutExponent) {
  // The value 1e-7 is one that common formatting would write with an exponent. It is above the
  // upper limit of 0, so it is used only to check the text.
  const std::pair<float, const char*> cases[] = {
      {-3.0f, "normalize_db=-3\n"},    {-0.1f, "normalize_db=-0.1\n"},
      {-23.99f, "normalize_db=-23.99\n"}, {1e-7f, "normalize_db=0.0000001\n"},
      {-12.5f, "normalize_db=-12.5\n"},
  };
  for (auto [f, want] : cases) {
    Prefs p;
    p.normalize_db = f;
    std::string text = p.to_text();
    EXPECT_NE(text.find(want), std::string::npos) << want;
    // Values outside the range from -24 to 0 would be clamped on reading and could not compare
    // equal. For the others the comparison is exact, so the short text must still identify the
    // same float.
    if (f >= -24.0f && f <= 0.0f) {
      EXPECT_EQ(Prefs::parse(text).normalize_db, f) << want;
    }
  }
}

TEST_F(PrefsFile, ValuesCannotAddLines) {
  Prefs p;
  using namespace std::string_literals;
  // The s suffix builds a string of the full length. From a plain literal the copy would stop at
  // the zero byte, and the x after it would never reach the test.
  p.skip_version = "1.0\nbackup=1\r\nlanguage=fr\0x"s;
  p.output_device = "Dev\nkey.play=";
  ASSERT_TRUE(p.save().ok());
  std::string text = read_file(Prefs::path());
  EXPECT_EQ(lines_of(text).size(), 61u);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  Prefs back = Prefs::load();
  EXPECT_FALSE(back.backup);
  EXPECT_EQ(back.language, Lang::En);
  // Line breaks and the zero byte are taken out with nothing put in their place, so the pieces
  // join up into one value on one line.
  EXPECT_EQ(back.skip_version, "1.0backup=1language=frx");
  EXPECT_EQ(back.output_device, "Devkey.play=");
  // Had the device name broken into two lines, its second half would read as key.play= and unbind
  // Play.
  EXPECT_EQ(back.keys, default_keys());
}

TEST_F(PrefsFile, SaveFailuresReportTheSystemMessage) {
  // The config home is a regular file: its folder cannot be made.
  std::ofstream(root_ / "config") << "not a folder";
  Status s = Prefs{}.save();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  // The path itself contains "prefs", so this also shows that the message does not quote the path.
  EXPECT_EQ(s.error().find("prefs"), std::string::npos) << s.error();  // no prefix of ours
  EXPECT_EQ(read_file(root_ / "config"), "not a folder");

  // A read-only folder with no file in it: nothing can be written, nothing stays.
  if (auto user = fixtures::unprivileged_user()) {
    fs::path dir = root_ / "ro";
    fs::create_directories(dir);
    fixtures::give_to(*user, root_);
    // With write permission removed from the folder, the system refuses to create any file in it,
    // a temporary one included.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    int rc = fixtures::run_as(*user, [&] { return Prefs{}.save_to(dir / "prefs.txt").error() == "Permission denied" ? 0 : 1; });
    // Done before the checks so that the folder can be listed, and so that TearDown can empty it,
    // as it widens only root_.
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 0);
  }
}

// ---------------------------------------------------------------- shortcuts

TEST(Keys, NamesInOrder) {
  // The numbers pin the layout of the enum: digits start at 36, letters ten later at 46, and
  // function keys 26 after that at 72. Code that computes a key by adding to the first of a group,
  // as everything_changed does with F1, depends on these runs having no gaps.
  EXPECT_EQ(key_name(Key::Down), "Down");
  EXPECT_EQ(key_name(Key::Quote), "Quote");
  EXPECT_EQ(size_t(Key::Quote), 35u);
  EXPECT_EQ(size_t(Key::Num0), 36u);
  EXPECT_EQ(size_t(Key::A), 46u);
  EXPECT_EQ(size_t(Key::F1), 72u);
  EXPECT_EQ(key_name(Key::F35), "F35");
  EXPECT_EQ(key_name(Key::BrowserBack), "BrowserBack");
  EXPECT_EQ(size_t(Key::Clear), KEY_COUNT - 1);
  EXPECT_EQ(key_name(Key::Clear), "Clear");
  // Every key's name parses back to it, alone and with every modifier set.
  std::set<std::string_view> names;
  for (size_t i = 0; i < KEY_COUNT; i++) {
    Key k = Key(i);
    names.insert(key_name(k));
    for (int m = 0; m < 8; m++) {
      // The modifiers are in the order alt, ctrl, shift, so m = 5 stands for Alt+Shift. The eight
      // values of m cover every combination.
      Shortcut s{{bool(m & 1), bool(m & 2), bool(m & 4)}, k};
      EXPECT_EQ(parse_shortcut(shortcut_text(s)), s) << shortcut_text(s);
    }
  }
  // Two keys with the same name would make the set smaller, and the stored text could then not
  // tell them apart.
  EXPECT_EQ(names.size(), KEY_COUNT);
}

TEST(Shortcuts, ParseTextSymbol) {
  struct Row {
    const char* in;
    const char* text;
    const char* symbol;
  };
  // Cmd and Command are read as Ctrl, so Ctrl+Cmd+Q folds into Ctrl+Q. The stored text puts
  // modifiers in the order Ctrl, Alt, Shift whatever the input order, and a repeated modifier
  // counts once. Equals and Plus are both shown as "+", so a symbol cannot always be turned back
  // into its key.
  const Row rows[] = {
      {"Ctrl+Comma", "Ctrl+Comma", "Ctrl+,"},
      {"Ctrl + ,", "Ctrl+Comma", "Ctrl+,"},
      {"Cmd+Comma", "Ctrl+Comma", "Ctrl+,"},
      {"Command+Shift+Z", "Ctrl+Shift+Z", "Ctrl+Shift+Z"},
      {"Ctrl+Cmd+Q", "Ctrl+Q", "Ctrl+Q"},
      {"Shift+Alt+Ctrl+x", "Ctrl+Alt+Shift+X", "Ctrl+Alt+Shift+X"},
      {"Ctrl+Alt+W", "Ctrl+Alt+W", "Ctrl+Alt+W"},
      {"Shift+Shift+a", "Shift+A", "Shift+A"},
      {"Ctrl+Backspace", "Ctrl+Backspace", "Ctrl+⌫"},
      {"  Space  ", "Space", "Space"},
      {"ArrowLeft", "Left", "←"},
      {"ArrowRight", "Right", "→"},
      {"ArrowUp", "Up", "⏶"},
      {"Alt+Down", "Alt+Down", "Alt+⏷"},
      {"Escape", "Escape", "Esc"},
      {"Equals", "Equals", "+"},
      {"=", "Equals", "+"},
      {"Plus", "Plus", "+"},
      {"Minus", "Minus", "−"},
      {"-", "Minus", "−"},
      {"`", "Backtick", "`"},
      {"'", "Quote", "Quote"},
      {"Ctrl+[", "Ctrl+OpenBracket", "Ctrl+["},
      {"}", "CloseCurlyBracket", "}"},
      {"Shift+/", "Shift+Slash", "Shift+/"},
      {"\\", "Backslash", "\\"},
      {"7", "7", "7"},
      {"F35", "F35", "F35"},
      {"Home", "Home", "Home"},
      {"Tab", "Tab", "Tab"},
      {"MediaPlayPause", "MediaPlayPause", "MediaPlayPause"},
  };
  for (const auto& r : rows) {
    auto s = parse_shortcut(r.in);
    ASSERT_TRUE(s) << r.in;
    EXPECT_EQ(shortcut_text(s), r.text) << r.in;
    EXPECT_EQ(shortcut_symbol(s), r.symbol) << r.in;
    // Only the stored text has to parse back to the same shortcut, since that is what the file
    // holds.
    EXPECT_EQ(parse_shortcut(shortcut_text(s)), s) << r.in;
  }
  // Modifier and key names are case-sensitive, although a single letter may be lower case. The
  // plus sign separates the parts and therefore cannot name a key, which has to be written as
  // Plus. Modifiers with no key after them are refused too.
  for (const char* bad : {"", "   ", "cmd+Z", "ctrl+Z", "Ctrl+", "Ctrl++", "+", "Hyper+A",
                          "Super+A", "Option+A", "Ctrl+Foo", "space", "AB", "Ctrl+ +A",
                          "Ctrl+Shift", "Arrowleft", "+A"}) {
    EXPECT_FALSE(parse_shortcut(bad)) << bad;
  }
  // An action without a shortcut gives empty text, which is what puts nothing after the equals
  // sign in the file.
  EXPECT_EQ(shortcut_text(std::nullopt), "");
  EXPECT_EQ(shortcut_symbol(std::nullopt), "");
}

// French shows the keys as French keyboards name them; what is stored stays the same.
TEST(Shortcuts, ShownInFrenchStoredInEnglish) {
  struct Row {
    const char* in;
    const char* label_en;
    const char* label_fr;
    const char* symbol_fr;
  };
  const Row rows[] = {
      {"Space", "Space", "Espace", "Espace"},
      {"Home", "Home", "Début", "Début"},
      {"Ctrl+Shift+Z", "Ctrl+Shift+Z", "Ctrl+Maj+Z", "Ctrl+Maj+Z"},
      {"Shift+Delete", "Shift+Delete", "Maj+Suppr", "Maj+Suppr"},
      {"Escape", "Escape", "Échap", "Échap"},
      {"Alt+Left", "Alt+Left", "Alt+Gauche", "Alt+←"},
      {"Ctrl+Comma", "Ctrl+Comma", "Ctrl+Virgule", "Ctrl+,"},
      {"PageDown", "PageDown", "Page suiv.", "Page suiv."},
      {"F5", "F5", "F5", "F5"},
      {"Ctrl+R", "Ctrl+R", "Ctrl+R", "Ctrl+R"},
  };
  for (const auto& r : rows) {
    const auto s = parse_shortcut(r.in);
    // This check can leave the test early, so it comes before the language is switched and cannot
    // leave French on for later tests.
    ASSERT_TRUE(s) << r.in;
    i18n::LANG = i18n::Lang::En;
    EXPECT_EQ(shortcut_label(s), r.label_en) << r.in;
    i18n::LANG = i18n::Lang::Fr;
    EXPECT_EQ(shortcut_label(s), r.label_fr) << r.in;
    // The symbol and the label part ways for some keys: Alt+Left has the label Alt+Gauche but
    // keeps the arrow as its symbol.
    EXPECT_EQ(shortcut_symbol(s), r.symbol_fr) << r.in;
    // In these rows the English label is the same as the stored name, so one column serves for
    // both checks.
    EXPECT_EQ(shortcut_text(s), r.label_en) << r.in << ": the stored form";
    i18n::LANG = i18n::Lang::En;
  }
  // A preferences file written while French is chosen keeps the stored names.
  Prefs p;
  i18n::LANG = i18n::Lang::Fr;
  // The language matters only while the text is built, so it is put back before any of the checks.
  const std::string text = p.to_text();
  i18n::LANG = i18n::Lang::En;
  EXPECT_NE(text.find("key.play=Space\n"), std::string::npos);
  EXPECT_EQ(text.find("Espace"), std::string::npos);
  // The translated names are for display alone. If one were ever written to the file, the binding
  // could not be read again.
  EXPECT_EQ(parse_shortcut("Espace"), std::nullopt);
}

TEST(Shortcuts, GlfwMapping) {
  EXPECT_EQ(key_from_glfw(GLFW_KEY_A), Key::A);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_Z), Key::Z);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_0), Key::Num0);
  // Keypad keys share the key of their main counterpart, so one binding answers to both; a key
  // code with no counterpart, such as keypad multiply, gives nullopt.
  EXPECT_EQ(key_from_glfw(GLFW_KEY_KP_9), Key::Num9);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_F25), Key::F25);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_EQUAL), Key::Equals);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_KP_ADD), Key::Plus);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_BACKSPACE), Key::Backspace);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_DELETE), Key::Delete);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_LEFT), Key::Left);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_KP_ENTER), Key::Enter);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_KP_MULTIPLY), std::nullopt);
  EXPECT_EQ(key_from_glfw(GLFW_KEY_UNKNOWN), std::nullopt);
  // Control and Super both set the one ctrl flag, which matches how Cmd is read in text. The
  // fields are in the order alt, ctrl, shift.
  Mods m = mods_from_glfw(GLFW_MOD_CONTROL | GLFW_MOD_SHIFT | GLFW_MOD_SUPER);
  EXPECT_EQ(m, (Mods{false, true, true}));
  // Lock states must be ignored, or no shortcut would match while Num Lock is on.
  EXPECT_EQ(mods_from_glfw(GLFW_MOD_ALT | GLFW_MOD_NUM_LOCK), (Mods{true, false, false}));
}

// ---------------------------------------------------------------- bindings

TEST(Bindings, TableAndScopes) {
  const auto& all = ActionInfo::all();
  std::set<std::string_view> ids;
  for (size_t i = 0; i < ACTION_COUNT; i++) {
    // An action's number is its position in the table. The tests index the bindings with it, so
    // the table and the enum have to keep the same order.
    EXPECT_EQ(size_t(all[i].action), i);
    ids.insert(all[i].key);
    // Every default text parses; only Stop starts unbound.
    EXPECT_EQ(parse_shortcut(all[i].default_).has_value(), all[i].action != Action::Stop);
    Scope want = Scope::Everywhere;
    // Positions 10, 11 and 14 are cut, copy and select all, and 37 onwards runs from repeat_fx to
    // properties. Positions 22 to 29 run from split to delete_track. An action inserted in the
    // middle shifts these numbers and the ones used in the ValueRules table.
    if (i == 10 || i == 11 || i == 14 || i >= 37) want = Scope::Editor;
    if (i >= 22 && i <= 29) want = Scope::Multitrack;
    EXPECT_EQ(all[i].scope, want) << all[i].key;
  }
  // Each id forms the name of a key line in the file, so two equal ids would make two actions
  // share one line.
  EXPECT_EQ(ids.size(), ACTION_COUNT);
  EXPECT_EQ(ActionInfo::of(Action::Properties).key, "properties");
  EXPECT_EQ(ActionInfo::of(Action::Export).label, "Export…");
}

// The key-binding list shows every action's label in French too.
TEST(Bindings, EveryLabelHasItsFrench) {
  for (const ActionInfo& info : ActionInfo::all()) {
    const auto t = i18n::table();
    // The English label itself is the search key, so rewording a label without its table entry
    // fails here.
    const auto it = std::find_if(t.begin(), t.end(), [&](const i18n::Pair& p) { return p.en == info.label; });
    ASSERT_NE(it, t.end()) << info.label;
    EXPECT_FALSE(it->fr.empty()) << info.label;
  }
}

TEST(Bindings, Conflicts) {
  Prefs p;
  using V = std::vector<Action>;
  // Two actions conflict when they have the same shortcut and their scopes can be active together.
  // A shortcut that works everywhere meets both other scopes, while editor and multitrack never
  // meet each other.
  EXPECT_EQ(p.conflicts(Action::Redo, sc("Ctrl+Z")), V{Action::Undo});
  EXPECT_EQ(p.conflicts(Action::Undo, sc("Ctrl+Z")), V{});  // itself is no conflict
  EXPECT_EQ(p.conflicts(Action::Trim, sc("S")), V{});       // Split is multitrack only
  EXPECT_EQ(p.conflicts(Action::MarkIn, sc("Space")), V{Action::Play});
  EXPECT_EQ(p.conflicts(Action::Split, sc("Ctrl+A")), V{});  // Select all is editor only
  EXPECT_EQ(p.conflicts(Action::Play, sc("Ctrl+A")), V{Action::SelectAll});
  EXPECT_EQ(p.conflicts(Action::Duplicate, sc("Ctrl+Backspace")), V{Action::DeleteTrack});
  EXPECT_EQ(p.conflicts(Action::Play, sc("Ctrl+Shift+A")), V{});  // modifiers must match too
  // D already belongs to the multitrack clip_fade_out, so with Stop and Close it is now bound in
  // all three scopes. Play, which works everywhere, meets all three; Trim, editor only, meets Stop
  // and Close; Envelope, multitrack only, meets Stop and ClipFadeOut. The results come in action
  // order.
  p.keys[size_t(Action::Stop)].shortcut = sc("D");
  p.keys[size_t(Action::Close)].shortcut = sc("D");
  EXPECT_EQ(p.conflicts(Action::Play, sc("D")), (V{Action::Stop, Action::ClipFadeOut, Action::Close}));
  EXPECT_EQ(p.conflicts(Action::Trim, sc("D")), (V{Action::Stop, Action::Close}));
  EXPECT_EQ(p.conflicts(Action::Envelope, sc("D")), (V{Action::Stop, Action::ClipFadeOut}));
}

TEST(Bindings, ResetKeys) {
  Prefs p = everything_changed();
  p.reset_keys();
  EXPECT_EQ(p.keys, default_keys());
  ASSERT_EQ(p.keys.size(), ACTION_COUNT);
  EXPECT_FALSE(p.shortcut(Action::Stop));
  EXPECT_EQ(p.shortcut(Action::CloseAll), (Shortcut{{true, true, false}, Key::W}));
  EXPECT_EQ(p.shortcut(Action::Left), (Shortcut{{}, Key::Left}));
  EXPECT_EQ(p.language, Lang::Fr);  // only the bindings reset
}

TEST(Bindings, PublishSymbolTip) {
  {
    // The published bindings are global and may hold those of an earlier test, so they are emptied
    // first. The inner block gives the lock back before the lookups that follow.
    std::unique_lock lock(CURRENT.lock);
    CURRENT.keys.clear();
  }
  // With nothing published a lookup gives an empty symbol, and the tip is the bare label without
  // empty brackets.
  EXPECT_EQ(symbol(Action::Undo), "");
  EXPECT_EQ(tip("Undo", Action::Undo), "Undo");

  Prefs p;
  publish(p);
  EXPECT_EQ(symbol(Action::Undo), "Ctrl+Z");
  EXPECT_EQ(symbol(Action::Prefs), "Ctrl+,");
  EXPECT_EQ(symbol(Action::ZoomOut), "−");
  EXPECT_EQ(symbol(Action::Stop), "");
  EXPECT_EQ(tip("Undo", Action::Undo), "Undo (Ctrl+Z)");
  EXPECT_EQ(tip("Stop", Action::Stop), "Stop");

  // The published copy changes only on the next publish.
  p.keys[size_t(Action::Undo)].shortcut.reset();
  p.keys[size_t(Action::Stop)].shortcut = sc("Alt+Period");
  // Undo was already unbound in p, yet the old symbol is still shown, so changes under way in a
  // settings object do not reach the published bindings early.
  EXPECT_EQ(symbol(Action::Undo), "Ctrl+Z");
  publish(p);
  EXPECT_EQ(symbol(Action::Undo), "");
  EXPECT_EQ(tip("Stop", Action::Stop), "Stop (Alt+.)");
}

}  // namespace

TEST_F(PrefsFile, LinesItDoesNotUnderstandAndMistypedBindingsSurviveASave) {
  // Mixes one valid setting with a comment, an unknown setting, a mistyped modifier, an unknown
  // command and a line without an equals sign. Each of the last five must survive for its own
  // reason.
  const std::string theirs =
      "# my settings\n"
      "language=fr\n"
      "future_setting=on\n"
      "key.play=Ctrl+Shfit+P\n"
      "key.no_such_command=Ctrl+Q\n"
      "just words\n";
  fs::create_directories(Prefs::path().parent_path());
  std::ofstream(Prefs::path(), std::ios::binary) << theirs;
  Prefs p = Prefs::load();
  EXPECT_EQ(p.language, Lang::Fr);
  EXPECT_FALSE(p.shortcut(Action::Play)) << "the mistyped binding binds nothing";
  // Changes an unrelated setting, so the save has something new to write while the other lines
  // have to stay.
  p.normalize_db = -1.0f;
  ASSERT_TRUE(p.save().ok());
  const std::string text = read_file(Prefs::path());
  // Each line is searched for with its newline, so text added at its end would be noticed. The
  // order of the lines is not checked.
  for (const char* l : {"# my settings\n", "future_setting=on\n", "key.play=Ctrl+Shfit+P\n",
                        "key.no_such_command=Ctrl+Q\n", "just words\n", "normalize_db=-1\n"})
    EXPECT_NE(text.find(l), std::string::npos) << l << " in:\n" << text;
  EXPECT_EQ(Prefs::load().to_text(), text) << "and a second round keeps the same file";

  // Binding the command for real replaces the text it could not read.
  for (Binding& b : p.keys)
    if (b.action == Action::Play) b.shortcut = parse_shortcut("Ctrl+P"), b.unread.clear();
  ASSERT_TRUE(p.save().ok());
  // The mistyped text must give way once there is a real shortcut, or the next start would read it
  // again and leave Play unbound.
  EXPECT_NE(read_file(Prefs::path()).find("key.play=Ctrl+P\n"), std::string::npos);
}
