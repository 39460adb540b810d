// What the window tells the desktop, in a real window on the test display: its
// title names the current document in the frame it becomes current, and zenity's
// boxes come with a title and are attached to it (as an argument vector).
#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "app_fixture.h"
// After the program's headers: its macros (None, Status) would rename their words.
#include <X11/Xlib.h>

extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
extern "C" Display* glfwGetX11Display(void);

namespace {

namespace win = gui::window;
namespace fs = std::filesystem;

struct TitleWindow : app_fixture::InWindow {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void TearDown() override {
    InWindow::TearDown();
    setenv("PATH", old_path.c_str(), 1);
  }
  // The window's _NET_WM_NAME, as the desktop shows it (UTF-8).
  std::string title() {
    Display* dpy = glfwGetX11Display();
    XSync(dpy, False);
    const Atom prop = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    std::string t;
    if (XGetWindowProperty(dpy, ::Window(glfwGetX11Window(host->glfw_window())), prop, 0, 1024, False, utf8, &type,
                           &format, &n, &left, &data) == Success && data)
      t.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return t;
  }
};

TEST_F(TitleWindow, FollowsTheCurrentDocumentInTheSameFrame) {
  add_doc("hour.wav").dirty = true;
  add_doc("minute.wav");
  a->cur = 0;
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(title(), "Quillon — hour.wav (edited)");
  // Anywhere in the frame count, not only on every 30th frame.
  a->cur = 1;
  frame();
  EXPECT_EQ(title(), "Quillon — minute.wav");
  a->docs[1].dirty = true;
  frame();
  EXPECT_EQ(title(), "Quillon — minute.wav (edited)");
  a->sessions.multitrack = true;
  frame();
  EXPECT_EQ(title(), "Quillon — Multitrack");
}

TEST_F(TitleWindow, ZenityBoxesHaveATitleAndAreAttachedToTheWindow) {
  // A stand-in zenity writes its arguments one a line, then says it was cancelled.
  fs::create_directories(home / "bin");
  const std::string args = home / "args.txt";
  const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + "'\nexit 1\n";
  fixtures::write_file(home / "bin/zenity", std::vector<uint8_t>(script.begin(), script.end()));
  fs::permissions(home / "bin/zenity", fs::perms::owner_all);
  setenv("PATH", ((home / "bin") + ":" + old_path).c_str(), 1);
  std::destroy_at(&a->asks.panels);
  std::construct_at(&a->asks.panels, platform::panels::Backend::Zenity);
  frame();  // the window is known from the first frame
  a->open_files();
  ASSERT_TRUE(a->asks.panels.busy());
  for (int i = 0; i < 500 && a->asks.panels.busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frame();
  }
  ASSERT_FALSE(a->asks.panels.busy());
  std::ifstream in(args);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  auto has = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) != got.end(); };
  EXPECT_TRUE(has("--file-selection"));
  EXPECT_TRUE(has("--title=Open")) << "not zenity's own title";
  EXPECT_TRUE(has("--modal"));
  EXPECT_TRUE(has("--attach=" + host->x11_id())) << host->x11_id();
  EXPECT_FALSE(host->x11_id().empty());
}

}  // namespace
