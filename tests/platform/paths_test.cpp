/*
 * Checks how the platform paths are resolved from the environment, the user's `user-dirs.dirs`
 * file and the password database. The fixture saves and clears the variables in `kVars`, then
 * points HOME at a new temp folder, so each expected path is built from `root_`. Tests change
 * variables mid-body and ask again, which needs the path functions to read the environment on
 * every call. The last two tests cover the file readers, which must refuse special files and
 * oversized ones.
 */
#include "platform/paths.h"
#include "platform/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;
namespace paths = platform::paths;

namespace {

// A variable that a test sets must be listed here, because only these are cleared before a test
// and restored after it.
const char* const kVars[] = {"HOME",           "XDG_CONFIG_HOME",  "XDG_DATA_HOME",
                             "XDG_CACHE_HOME", "XDG_DOWNLOAD_DIR", "XDG_MUSIC_DIR",
                             "QUILLON_MODEL_DIR"};

// Every test starts with HOME in a fresh temp folder and no XDG variables.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* cur = std::getenv(v);
      // The value is copied because the pointer from getenv may not outlive the unsetenv below. An
      // unset variable becomes nullopt, which keeps it distinct from one set to an empty string.
      saved_[v] = cur ? std::optional<std::string>(cur) : std::nullopt;
      unsetenv(v);
    }
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quillon_paths_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HOME", root_.c_str(), 1);
  }
  // GoogleTest runs this even when an assertion in SetUp fails, so the saved variables are still
  // put back.
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    fs::remove_all(root_);
  }
  void write_user_dirs(const fs::path& config_home, const std::string& text) {
    fs::create_directories(config_home);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test asks for a path.
    std::ofstream(config_home / "user-dirs.dirs") << text;
  }
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Paths, DefaultsUnderHome) {
  EXPECT_EQ(paths::home(), root_);
  EXPECT_EQ(paths::prefs_file(), root_ / ".config/Quillon/prefs.txt");
  EXPECT_EQ(paths::autosave_dir(), root_ / ".local/share/Quillon/Autosave");
  EXPECT_EQ(paths::backups_dir(), root_ / ".local/share/Quillon/Backups");
  EXPECT_EQ(paths::models_dir(), root_ / ".local/share/Quillon/Models");
  EXPECT_EQ(paths::bin_dir(), root_ / ".local/share/Quillon/bin");
  EXPECT_EQ(paths::manual_cache_dir(), root_ / ".cache/Quillon/manual");
  EXPECT_EQ(paths::downloads_dir(), root_ / "Downloads");
  EXPECT_EQ(paths::music_dir(), root_ / "Music");
  // Nothing is created by asking.
  EXPECT_FALSE(fs::exists(root_ / ".config"));
  EXPECT_FALSE(fs::exists(root_ / ".local"));
}

TEST_F(Paths, XdgVariablesWhenAbsolute) {
  setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  // The download and music folders are used as given, with no Quillon subfolder added, unlike the
  // base directories above.
  setenv("XDG_DOWNLOAD_DIR", "/srv/dl", 1);
  setenv("XDG_MUSIC_DIR", "/srv/music", 1);
  EXPECT_EQ(paths::prefs_file(), root_ / "cfg/Quillon/prefs.txt");
  EXPECT_EQ(paths::autosave_dir(), root_ / "data/Quillon/Autosave");
  EXPECT_EQ(paths::models_dir(), root_ / "data/Quillon/Models");
  EXPECT_EQ(paths::manual_cache_dir(), root_ / "cache/Quillon/manual");
  EXPECT_EQ(paths::downloads_dir(), fs::path("/srv/dl"));
  EXPECT_EQ(paths::music_dir(), fs::path("/srv/music"));

  // Relative or empty values are invalid by the base-directory rules.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  setenv("XDG_DATA_HOME", "", 1);
  setenv("XDG_DOWNLOAD_DIR", "dl", 1);
  EXPECT_EQ(paths::prefs_file(), root_ / ".config/Quillon/prefs.txt");
  EXPECT_EQ(paths::backups_dir(), root_ / ".local/share/Quillon/Backups");
  EXPECT_EQ(paths::downloads_dir(), root_ / "Downloads");
}

TEST_F(Paths, ModelDirOverride) {
  // Unlike the XDG variables, this override is accepted when relative and returned unchanged; an
  // empty value counts as unset.
  setenv("QUILLON_MODEL_DIR", "some/models", 1);
  EXPECT_EQ(paths::models_dir(), fs::path("some/models"));
  setenv("QUILLON_MODEL_DIR", "", 1);
  EXPECT_EQ(paths::models_dir(), root_ / ".local/share/Quillon/Models");
}

TEST_F(Paths, WithoutAHomeTheUserDatabasesIsUsedNeverTheWorkingFolder) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/') << "the test needs a user with a home";
  // The cast gives all three elements the type const char*; a bare nullptr would stop the list's
  // type from being deduced.
  for (const char* home : {(const char*)nullptr, "", "relative/home"}) {
    SCOPED_TRACE(home ? home : "unset");
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(paths::home(), fs::path(pw->pw_dir));
    EXPECT_EQ(paths::home_folder(), fs::path(pw->pw_dir));
    EXPECT_EQ(paths::prefs_file(), fs::path(pw->pw_dir) / ".config/Quillon/prefs.txt");
    EXPECT_EQ(paths::downloads_dir(), fs::path(pw->pw_dir) / "Downloads");
    EXPECT_EQ(paths::known_cache_dir(), fs::path(pw->pw_dir) / ".cache/Quillon");
  }
}

TEST_F(Paths, UserDirsFile) {
  // The literal is split after \xA9 because the "c" that follows is a hex digit and would be read
  // as part of the escape. The music line also covers leading spaces and escaped quotes.
  write_user_dirs(root_ / ".config",
                  "# written by xdg-user-dirs-update\n"
                  "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9" "chargements\"\n"
                  "  XDG_MUSIC_DIR=\"/mnt/My \\\"Music\\\"\"\n");
  EXPECT_EQ(paths::downloads_dir(), root_ / "T\xC3\xA9l\xC3\xA9" "chargements");
  EXPECT_EQ(paths::music_dir(), fs::path("/mnt/My \"Music\""));

  // The variable wins over the file; the file follows XDG_CONFIG_HOME.
  setenv("XDG_DOWNLOAD_DIR", "/srv/dl", 1);
  EXPECT_EQ(paths::downloads_dir(), fs::path("/srv/dl"));
  setenv("XDG_CONFIG_HOME", (root_ / "other").c_str(), 1);
  // A bare $HOME resolves to the home folder itself, while a relative entry is rejected and the
  // default Downloads is used.
  write_user_dirs(root_ / "other", "XDG_MUSIC_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=relative\n");
  // While set, the variable would hide the file's relative entry from the check below.
  unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(paths::music_dir(), root_);
  EXPECT_EQ(paths::downloads_dir(), root_ / "Downloads");
}

TEST_F(Paths, SpecialUserDirsFileIsIgnoredWithoutWaiting) {
  // A FIFO with no writer would block a plain open for ever.
  fs::create_directories(root_ / ".config");
  ASSERT_EQ(mkfifo((root_ / ".config" / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(paths::music_dir(), root_ / "Music");
  EXPECT_FALSE(platform::files::read_regular(root_ / ".config" / "user-dirs.dirs", 100));
  EXPECT_TRUE(platform::files::open_regular(root_ / ".config" / "user-dirs.dirs").not_regular);
  // A device that never reaches an end is refused too, not cut to its first 100 bytes.
  EXPECT_FALSE(platform::files::read_regular("/dev/zero", 100));
}

TEST_F(Paths, ReadRegularIsCapped) {
  std::ofstream(root_ / "f") << "12345";
  // The limit is inclusive: five bytes pass a cap of 5, but a cap of 4 yields no value at all
  // instead of "1234".
  EXPECT_EQ(platform::files::read_regular(root_ / "f", 5), "12345");
  EXPECT_FALSE(platform::files::read_regular(root_ / "f", 4));
  EXPECT_EQ(platform::files::open_regular(root_ / "missing").error, ENOENT);
}

}  // namespace
