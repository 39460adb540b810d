// The Preferences window drawn headless by the real dialog host: the key capture
// on synthetic key events, the save after every change into a temporary config
// folder, the controls clicked by the words they show, and the device rescan on
// a real JACK dummy server.
#include "app/menus/prefs_dialog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/i18n.h"
#include "platform/audio_io.h"
#include "platform/paths.h"
#include "app/app.h"
#include "shell/shortcuts.h"
#include "app/menus/prefs_ui.h"
#include "../support/drawn_text.h"
#include "app_fixture.h"
#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "headless_app.h"

namespace fs = std::filesystem;
using gui::window::KeyEvent;
using prefs::Action;

namespace {

KeyEvent ev(KeyEvent::Kind kind, int key = -1, int mods = 0) {
  KeyEvent e;
  e.kind = kind;
  e.key = key;
  e.mods = mods;
  return e;
}
KeyEvent press(int key, int mods = 0) { return ev(KeyEvent::Press, key, mods); }

const int CTRL = GLFW_MOD_CONTROL, SHIFT = GLFW_MOD_SHIFT;

std::optional<prefs::Shortcut> sc(const char* text) { return prefs::parse_shortcut(text); }

struct Prefs : ::testing::Test {
  fixtures::TempDir home;
  std::unique_ptr<QuillonApp> a;
  ImGuiContext* ctx = nullptr;
  app_fixture::FakeFrame tf;

  void SetUp() override {
    app_fixture::use_temp_home(home);
    a = app_fixture::make_app();
    ctx = gui_test::make_context(ImVec2(1320, 820));
    ImGui::GetIO().MouseDoubleClickTime = 0.0001f;
    a->open_prefs();
    frame();
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    i18n::LANG = i18n::Lang::En;
  }

  // One frame of the dialog host with this frame's key events.
  void frame(std::vector<KeyEvent> keys = {}) {
    tf.keys = std::move(keys);
    ImGui::NewFrame();
    a->layout.ui_frame = &tf;
    a->dialogs();
    a->layout.ui_frame = nullptr;
    ImGui::Render();
  }
  void click_at(ImVec2 p) {
    headless::click_at(p, [&] { frame(); });
  }
  // Clicks the `nth` place (top first) where the text shows; false when it does not.
  bool click(std::string_view text, size_t nth = 0) {
    frame();
    frame();
    const std::vector<ImRect> at = drawn::find_all(text);
    if (at.size() <= nth) return false;
    click_at(at[nth].GetCenter());
    return true;
  }
  bool shows(std::string_view text) { return !drawn::find_all(text).empty(); }
  // Opens a tab and lets the window settle to its size.
  void tab(size_t t) {
    a->asks.prefs_tab = app::PrefsTab(t);
    for (int i = 0; i < 4; ++i) frame();
  }

  fs::path file() const { return platform::paths::prefs_file(); }
  // The file's identity: every write replaces it with a new file.
  // The file's inode: a save replaces the file, so a new inode means a write. Each
  // file seen is held open, so that its number cannot come back for a later file.
  std::optional<ino_t> written() const {
    const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    held.push_back(fd);
    if (!ok) return std::nullopt;
    return st.st_ino;
  }
  mutable std::vector<int> held;
  ~Prefs() override {
    for (int fd : held) ::close(fd);
  }
  std::string text() const {
    std::ifstream in(file());
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Prefs, CaptureTable) {
  struct Case {
    const char* what;
    Action captured;
    std::vector<KeyEvent> keys;
    std::optional<prefs::Shortcut> bound;  // the captured command's binding afterwards
    std::vector<std::pair<Action, std::optional<prefs::Shortcut>>> others;
    bool ends;
  };
  const Case cases[] = {
      {"Ctrl+Z for Redo unbinds Undo", Action::Redo, {press(GLFW_KEY_Z, CTRL)}, sc("Ctrl+Z"), {{Action::Undo, std::nullopt}}, true},
      {"Space for Mark in unbinds Play", Action::MarkIn, {press(GLFW_KEY_SPACE)}, sc("Space"), {{Action::Play, std::nullopt}}, true},
      {"S for Trim keeps Split on S", Action::Trim, {press(GLFW_KEY_S)}, sc("S"), {{Action::Split, sc("S")}}, true},
      {"a Copy event alone binds Ctrl+C", Action::Stop, {ev(KeyEvent::Copy, GLFW_KEY_C, CTRL)}, sc("Ctrl+C"), {{Action::Copy, std::nullopt}}, true},
      {"Paste event", Action::Record, {ev(KeyEvent::Paste, GLFW_KEY_V, CTRL)}, sc("Ctrl+V"), {{Action::Paste, std::nullopt}}, true},
      {"modifiers alone, repeats, releases and Super keep waiting", Action::Record,
       {press(GLFW_KEY_LEFT_CONTROL, CTRL), press(GLFW_KEY_LEFT_SHIFT, SHIFT), press(GLFW_KEY_LEFT_SUPER, GLFW_MOD_SUPER),
        press(GLFW_KEY_K, GLFW_MOD_SUPER), ev(KeyEvent::Repeat, GLFW_KEY_Q), ev(KeyEvent::Release, GLFW_KEY_Q),
        ev(KeyEvent::Text)},
       sc("R"), {}, false},
      {"the first key of the frame counts", Action::Record, {press(GLFW_KEY_LEFT_SHIFT, SHIFT), press(GLFW_KEY_F5, SHIFT), press(GLFW_KEY_F6)},
       sc("Shift+F5"), {}, true},
      {"Escape keeps the binding", Action::Undo, {press(GLFW_KEY_ESCAPE)}, sc("Ctrl+Z"), {{Action::Redo, sc("Ctrl+Shift+Z")}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a->prefs.reset_keys();
    fs::remove(file());
    tab(3);
    a->asks.capture = c.captured;
    frame();
    frame(c.keys);
    EXPECT_EQ(a->prefs.shortcut(c.captured), c.bound);
    for (auto& [other, s] : c.others) EXPECT_EQ(a->prefs.shortcut(other), s) << prefs::ActionInfo::of(other).label;
    EXPECT_EQ(!a->asks.capture, c.ends);
    const bool changed = c.ends && c.captured != Action::Undo;
    EXPECT_EQ(written().has_value(), changed) << "a change is saved in its frame, a cancel writes nothing";
    if (changed) {
      EXPECT_NE(text().find("key." + std::string(prefs::ActionInfo::of(c.captured).key) + "=" +
                                       prefs::shortcut_text(c.bound)),
                           std::string::npos);
    }
    a->asks.capture.reset();
  }
}

TEST_F(Prefs, ChangeMovesTheWaitingRowAndEveryEndingTurnsBindingsBackOn) {
  tab(3);
  ASSERT_TRUE(click("Change", 0));
  EXPECT_EQ(a->asks.capture, Action::Play);
  ASSERT_TRUE(click("Change", 1));
  EXPECT_EQ(a->asks.capture, Action::Stop);
  EXPECT_EQ(drawn::find_all("Press a key…").size(), 1u);

  // Once the capture is over the keys work as before: Escape is the Cancel of a
  // dialog still open (it would have ended the capture otherwise), then Ctrl+M
  // switches the mode.
  auto mode_fires = [&] {
    auto dispatch = [&](KeyEvent e) {
      std::vector<KeyEvent> k{e};
      a->dispatch_keys(k, false, a->sessions.multitrack, [&](size_t i) { k[i].consumed = true; });
    };
    if (a->dialog) dispatch(press(GLFW_KEY_ESCAPE));
    if (a->dialog) return false;
    const bool before = a->sessions.multitrack;
    dispatch(press(GLFW_KEY_M, CTRL));
    return a->sessions.multitrack != before;
  };
  struct Ending {
    const char* what;
    std::function<void()> end;
  };
  const Ending endings[] = {
      {"a tab click", [&] { ASSERT_TRUE(click(i18n::tr("Key Bindings"))); }},
      {"Close", [&] { ASSERT_TRUE(click("Close")); }},
      {"the close button", [&] {
         dialogs::AppOps ops(*a);
         dialogs::run(*a, ops, [](app::Dialog&, dialogs::Results& r) { r.open = false; });
       }},
      {"a replacing dialog", [&] { a->set_dialog(app::Dialog{app::dlg::About{}}); }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    if (!a->dialog || !std::holds_alternative<app::dlg::Preferences>(*a->dialog)) a->open_prefs();
    tab(3);
    ASSERT_TRUE(click("Change", 3));
    ASSERT_TRUE(a->asks.capture);
    e.end();
    EXPECT_FALSE(a->asks.capture);
    EXPECT_TRUE(mode_fires());
  }
}

TEST_F(Prefs, EveryChangeWritesOnceInItsFrame) {
  tab(3);
  ASSERT_FALSE(written());
  // "Clear" on the unbound Stop still saves.
  ASSERT_TRUE(click("Clear", 1));
  const std::optional<ino_t> first = written();
  ASSERT_TRUE(first);
  frame();
  frame();
  EXPECT_EQ(written(), first) << "idle frames write nothing";
  // The open tab again, or the same device again, changes nothing.
  ASSERT_TRUE(click(i18n::tr("Key Bindings")));
  EXPECT_EQ(written(), first);
  tab(1);
  ASSERT_TRUE(click("System default", 0));
  ASSERT_TRUE(click("Null Output"));
  const std::optional<ino_t> device = written();
  EXPECT_NE(device, first);
  ASSERT_TRUE(click("Null Output", 0));
  ASSERT_TRUE(click("Null Output", 1)) << "the same entry in the open list";
  EXPECT_EQ(written(), device);
  EXPECT_EQ(a->prefs.output_device, "Null Output");
  tab(3);

  // Reset writes the 42 default lines.
  ASSERT_TRUE(click("Clear", 0));
  EXPECT_FALSE(a->prefs.shortcut(Action::Play));
  ASSERT_TRUE(click("Reset all to defaults"));
  EXPECT_NE(written(), first);
  const prefs::Prefs back = prefs::Prefs::load_from(file());
  EXPECT_EQ(back.keys, prefs::default_keys());
  size_t lines = 0;
  for (size_t at = text().find("\nkey."); at != std::string::npos; at = text().find("\nkey.", at + 1)) ++lines;
  EXPECT_EQ(lines, 42u);
}

TEST_F(Prefs, AFailedSaveIsShownAndTheChangeStays) {
  fs::remove_all(home / "cfg");
  fs::create_directories(home / "cfg");
  std::ofstream(home / "cfg/Quillon") << "not a folder";
  tab(2);
  ASSERT_TRUE(click("Light"));
  EXPECT_EQ(a->prefs.appearance, prefs::Theme::Light);
  EXPECT_TRUE(a->status.starts_with("Could not save preferences: ")) << a->status;
  a->status.clear();
  ASSERT_TRUE(click("Huge"));
  EXPECT_FLOAT_EQ(a->prefs.font_scale, 1.5f);
  EXPECT_TRUE(a->status.starts_with("Could not save preferences: ")) << a->status;
}

TEST_F(Prefs, BackupRows) {
  tab(0);
  EXPECT_FALSE(shows("Keep at most"));
  EXPECT_FALSE(shows("Show Backups Folder"));
  ASSERT_TRUE(click("Keep backup copies when saving and autosaving"));
  ASSERT_TRUE(a->prefs.backup);
  tab(0);
  ASSERT_TRUE(shows("Keep at most"));
  ASSERT_TRUE(shows("Show Backups Folder"));
  // Typed values outside the limits are brought inside them.
  auto type_into = [&](std::string_view left_of, const char* typed) {
    const ImRect l = drawn::find_all(left_of).at(0);
    click_at(ImVec2(l.Max.x + 30, l.GetCenter().y));
    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharactersUTF8(typed);
    frame();
    io.KeysDown[GLFW_KEY_ENTER] = true;
    frame();
    io.KeysDown[GLFW_KEY_ENTER] = false;
    frame();
  };
  type_into("Keep at most", "0");
  EXPECT_EQ(a->prefs.backup_keep, 1u);
  type_into("Keep at most", "250");
  EXPECT_EQ(a->prefs.backup_keep, 200u);
  type_into("copies per file, and", "5");
  EXPECT_EQ(a->prefs.backup_max_mb, 10u);
  EXPECT_EQ(prefs::Prefs::load_from(file()).backup_max_mb, 10u);
}

TEST(PrefsLists, Labels) {
  const std::pair<uint32_t, const char*> rates[] = {{22050, "22.0 kHz"}, {44100, "44.1 kHz"}, {32000, "32.0 kHz"}, {88200, "88.2 kHz"}};
  for (auto [r, t] : rates) EXPECT_EQ(prefs_ui::rate_label(r), t);
  const auto list = prefs_ui::new_rate_list();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.front().text, "22.0 kHz");
  EXPECT_EQ(prefs_ui::bits_list().back().text, "32 bits");
  const auto devs = prefs_ui::device_list({"A", "B##x"});
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].text, "System default");
  EXPECT_FALSE(devs[0].value);
  EXPECT_EQ(prefs_ui::shown(devs[2].text), "B# #x") << "a name is shown whole";
}

TEST_F(Prefs, FontSizeAndLanguage) {
  a->prefs.font_scale = 1.2f;
  tab(2);
  // No size button is filled with the selection colour; the open tab is.
  const ImU32 sel = widgets::visuals().selection;
  const ImRect row = drawn::find_all("Normal").at(0);
  auto filled_in_row = [&] {
    ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; l < dd->CmdListsCount; ++l)
      for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
        if (v.col == sel && v.pos.y > row.Min.y - 10 && v.pos.y < row.Max.y + 10) return true;
    return false;
  };
  EXPECT_FALSE(filled_in_row());
  ASSERT_TRUE(click("Large"));
  EXPECT_FLOAT_EQ(a->prefs.font_scale, 1.15f);
  EXPECT_EQ(tf.zoom, 1.15f);
  frame();
  EXPECT_TRUE(filled_in_row());

  tab(0);
  ASSERT_TRUE(click("English"));
  ASSERT_TRUE(click("Français"));  // the pick: the footer of this very frame is French
  EXPECT_TRUE(shows("Fermer"));
  EXPECT_EQ(a->prefs.language, prefs::Lang::Fr);
  EXPECT_NE(text().find("language=fr\n"), std::string::npos);
  tab(0);
  EXPECT_TRUE(shows("Français")) << "language names stay as they are";
  EXPECT_TRUE(shows("Langue"));
  tab(3);
  EXPECT_TRUE(shows("Lecture / pause")) << "command labels are translated too";
  EXPECT_TRUE(shows("Partout"));
  EXPECT_TRUE(shows("Modifier"));
  EXPECT_TRUE(shows("Tout réinitialiser"));
}

TEST_F(Prefs, DeviceChoicesReachTheEngine) {
  a->prefs.output_device = "Null Output";
  a->engine.set_output(a->prefs.output_device);
  tab(1);
  ASSERT_TRUE(click("Null Output"));
  ASSERT_TRUE(click("System default", 0)) << "the list's first entry";
  EXPECT_FALSE(a->prefs.output_device);
  EXPECT_FALSE(a->engine.out_name);
  // The input combo is the second "System default" on screen.
  ASSERT_TRUE(click("System default", 1));
  ASSERT_TRUE(click("Null Input"));
  EXPECT_EQ(a->prefs.input_device, "Null Input");
  EXPECT_EQ(a->engine.in_name, "Null Input");
  EXPECT_EQ(prefs::Prefs::load_from(file()).input_device, "Null Input");
}

// The real device layer: a JACK server started after the program lists its
// devices shows up once "Refresh devices" is clicked.
TEST_F(Prefs, RefreshFindsAJackServerStartedLater) {
  if (!fixtures::on_path("jackd")) GTEST_SKIP() << "jackd is not installed (scripts/setup)";
  const std::string name = "quillon-test-" + std::to_string(::getpid());
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);  // libjack must not start one of its own
  platform::audio_io::use_backend(platform::audio_io::Backend::PortAudio, "jack");
  a->open_prefs();
  tab(1);
  auto listed = [&] { return std::find(a->host.out_devices.begin(), a->host.out_devices.end(), "system") != a->host.out_devices.end(); };
  EXPECT_FALSE(listed());

  // The server is a child of the test, ended with SIGTERM however the test ends:
  // a server killed outright keeps its slot in JACK's shared-memory registry,
  // which has room for only a few servers.
  struct Server {
    std::string name;
    fs::path log;
    pid_t pid = -1;
    Server(std::string n, fs::path l) : name(std::move(n)), log(std::move(l)) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      std::vector<std::string> args{"jackd", "-n", name, "--no-realtime", "-d", "dummy"};
      std::vector<char*> argv;
      for (auto& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      if (posix_spawnp(&pid, "jackd", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
      posix_spawn_file_actions_destroy(&fa);
    }
    bool running() {
      if (pid <= 0) return false;
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == 0) return true;
      pid = -1;
      return false;
    }
    std::string said() const {
      std::ifstream in(log);
      return {std::istreambuf_iterator<char>(in), {}};
    }
    ~Server() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      int st = 0;
      if (!fixtures::wait_until([&] { return ::waitpid(pid, &st, WNOHANG) != 0; }, 20, std::chrono::milliseconds(20))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
      std::error_code ec;  // what our own client leaves behind
      for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().find(name) != std::string::npos) fs::remove(e.path(), ec);
    }
  } server(name, home.path / "jackd.log");
  ASSERT_GT(server.pid, 0) << "jackd could not be started";

  // JACK's own tool says when the server is up, so a machine where JACK cannot
  // run at all (no usable shared memory) is told apart from a program that
  // does not find a running server.
  auto server_up = [&] {
    const fixtures::Run r = fixtures::run({"jack_wait", "-s", name, "-c"});
    return r.status == 0 && r.out.rfind("running", 0) == 0;
  };
  fixtures::wait_until([&] { return !server.running() || server_up(); }, 120, std::chrono::milliseconds(100));
  const bool up = server.running() && server_up();
  if (!up) GTEST_SKIP() << "the JACK server could not start on this machine:\n" << server.said();

  // A generous bound: the server is up, so only a loaded machine delays this.
  bool clicked = true;
  fixtures::wait_until(
      [&] {
        if (listed()) return true;
        clicked = click("Refresh devices");
        return !clicked;
      },
      60, std::chrono::milliseconds(300));
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(listed()) << "jackd said:\n" << server.said();
  EXPECT_TRUE(std::find(a->host.in_devices.begin(), a->host.in_devices.end(), "system") != a->host.in_devices.end());

  // An open stream keeps the device layer as it is; once closed it can start again.
  std::optional<platform::audio_io::Device> dev = engine::pick(true, std::string("system"));
  ASSERT_TRUE(dev);
  Result<platform::audio_io::Config> cfg = platform::audio_io::default_config(*dev, true);
  ASSERT_TRUE(cfg) << cfg.error();
  Result<platform::audio_io::StreamPtr> s = platform::audio_io::open_output(*dev, *cfg, [](float*, size_t) {}, {});
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(platform::audio_io::rescan());
  s->reset();
  EXPECT_TRUE(platform::audio_io::rescan());
}

}  // namespace


namespace {

// The tabs hold contents of different sizes; the window keeps its place and size
// while they change, so a click aimed at a tab lands on that tab.
TEST_F(Prefs, TheTabRowStaysWhereItOpenedWhateverTheTab) {
  static const char* const names[] = {"General", "Audio", "Appearance", "Key Bindings"};
  for (size_t first = 0; first < 4; ++first) {
    SCOPED_TRACE(names[first]);
    a->dialog.reset();
    frame();
    a->open_prefs();
    tab(first);
    const ImGuiWindow* w = ImGui::FindWindowByName(i18n::tr("Preferences"));
    ASSERT_TRUE(w);
    const ImVec2 pos = w->Pos, size = w->Size;
    std::vector<ImVec2> at;
    for (const char* n : names) {
      const std::vector<ImRect> r = drawn::find_all(n);
      ASSERT_FALSE(r.empty()) << n;
      at.push_back(r[0].GetCenter());  // the tab row is the topmost place it shows
    }
    // The pointer does not move between clicks: each click goes where the tab was first seen.
    for (size_t t : {size_t(3), size_t(1), size_t(2), size_t(0), size_t(3), first}) {
      click_at(at[t]);
      for (int i = 0; i < 4; ++i) frame();
      EXPECT_EQ(a->asks.prefs_tab, app::PrefsTab(t)) << "click on " << names[t];
      EXPECT_EQ(w->Pos.x, pos.x) << names[t];
      EXPECT_EQ(w->Pos.y, pos.y) << names[t];
      EXPECT_EQ(w->Size.x, size.x) << names[t];
      EXPECT_EQ(w->Size.y, size.y) << names[t];
    }
  }
}

}  // namespace
