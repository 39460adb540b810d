// scripts/desktop-entry: the entry a file manager's "Open With" reads, and the icons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "../support/fixtures.h"
#include <fmt/format.h>

#include "base/pngfile.h"
#include "platform/process.h"
#include "app/main_args.h"

namespace fs = std::filesystem;

namespace {

// A file that is missing gives an empty string, so the test then fails on the content it expects.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key=` in the entry's group, or nothing.
std::optional<std::string> value_of(const std::string& entry, const std::string& key) {
  // The line must begin with the key and its "=", so asking for "Exec" does not stop at
  // "TryExec=". The first match wins, and a key with nothing after the "=" gives an empty string,
  // not nullopt.
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return std::nullopt;
}

// Every file under `dir`, with its contents.
std::map<std::string, std::vector<uint8_t>> tree(const fs::path& dir) {
  // Paths are kept relative to `dir` and sorted by the map, so two snapshots compare with ==.
  // Empty folders leave no trace in it.
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = fixtures::read_file(e.path());
  return out;
}

}  // namespace

TEST(DesktopEntry, InstallsTheEntryAndIconsOnceWithoutADisplay) {
  fixtures::TempDir home;
  const std::string bin = std::string(QUILLON_TEST_BIN_DIR) + "/quillon";
  const fs::path data = home / "share";
  platform::process::Options o;
  // HOME points into the temporary folder, and both display variables are empty, so a step that
  // needed a window would fail here.
  o.env = {"HOME=" + home.path.string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  const std::vector<std::string> cmd = {std::string(QUILLON_SOURCE_DIR) + "/scripts/desktop-entry", "--bin", bin,
                                        "--data-dir", data.string()};
  auto first = platform::process::run(cmd, o);
  // ok() says whether the script could be run at all, status what it returned; the two are checked
  // apart so a failure shows the right text.
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->status, 0) << first->err;

  const std::string entry = read_text(data / "applications/quillon.desktop");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  EXPECT_EQ(value_of(entry, "Type"), "Application");
  // The quotes keep a path with spaces in one piece, and %F is the desktop entry code for a list
  // of files.
  EXPECT_EQ(value_of(entry, "Exec"), "\"" + bin + "\" %F") << "several files, as paths";
  EXPECT_EQ(value_of(entry, "TryExec"), bin);
  EXPECT_EQ(value_of(entry, "Icon"), "quillon");
  const std::string mime = value_of(entry, "MimeType").value_or("");
  // The leading ";" makes each search match a whole list item: ";audio/ogg;" is not found inside
  // ";x-audio/ogg;". The last type needs its closing semicolon too.
  for (const char* t : {"audio/x-wav;", "audio/mpeg;", "audio/flac;", "audio/ogg;", "video/mp4;", "video/quicktime;",
                        "application/mxf;"})
    EXPECT_NE((";" + mime).find(std::string(";") + t), std::string::npos) << t;

  // The icon theme's sizes, drawn by the program as --write-iconset draws them.
  const fs::path set = home / "set";
  // Written to a folder of its own, as the reference for the installed icons.
  ASSERT_EQ(app::write_iconset(set.string(), stderr), 0);
  // The iconset has no "64x64" name: its 64-pixel picture is "32x32@2x", which is compared with
  // the theme's 64x64 folder.
  for (auto [name, px] : std::vector<std::pair<const char*, uint32_t>>{
           {"16x16", 16}, {"32x32", 32}, {"32x32@2x", 64}, {"128x128", 128}, {"256x256", 256}, {"512x512", 512}}) {
    const fs::path icon = data / "icons/hicolor" / fmt::format("{0}x{0}", px) / "apps/quillon.png";
    auto img = pngfile::read_rgba(icon.string());
    ASSERT_TRUE(img.ok()) << icon << ": " << img.error();
    EXPECT_EQ(img->width, px);
    EXPECT_EQ(img->height, px);
    // Compared byte for byte, so a picture of the right size but drawn or encoded differently
    // fails.
    EXPECT_EQ(fixtures::read_file(icon), fixtures::read_file(set / fmt::format("icon_{}.png", name))) << name;
  }

  // Run again: nothing changes and nothing is left behind.
  const auto before = tree(data);
  auto second = platform::process::run(cmd, o);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->status, 0) << second->err;
  EXPECT_EQ(tree(data), before);

  // The command of the entry starts the program.
  auto version = platform::process::run({bin, "--version"}, o);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->status, 0);
}

TEST(DesktopEntry, RefusesAProgramPathTheEntryCannotHold) {
  fixtures::TempDir home;
  const fs::path data = home / "share";
  // The "$" is a reserved character in an Exec value. The script has to refuse such a path with an
  // error message and a failing status.
  auto r = platform::process::run({std::string(QUILLON_SOURCE_DIR) + "/scripts/desktop-entry", "--bin",
                                   home / "odd$name/quillon", "--data-dir", data.string()});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->status, 0);
  EXPECT_NE(r->err.find("cannot be written in a desktop entry"), std::string::npos) << r->err;
  // The data folder did not exist before, so finding it would mean the script had started to
  // install before it refused.
  EXPECT_FALSE(fs::exists(data));
}
