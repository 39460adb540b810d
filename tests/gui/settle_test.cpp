// The frames owed to input: as many as the picture takes to come to rest, with a
// window that appears hidden for its first frame counted as still moving, and no
// more than the cap for a picture that never rests.
#include "gui/settle.h"

#include <functional>

#include <gtest/gtest.h>
#include <imgui.h>

namespace {

namespace win = gui::window;

struct Settle : ::testing::Test {
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(400, 300);
    io.DeltaTime = 1.0f / 60;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(ctx); }
  // Frames drawn with `body` (given the frame's number, from 1) after one input,
  // while frames are owed.
  int frames_owed(const std::function<void(int)>& body) {
    win::Settle s;
    s.input();
    int n = 0;
    while (s.pending() && n < 1000) {
      ++n;
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 200));
      ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
      body(n);
      ImGui::End();
      ImGui::Render();
      s.frame_built(ImGui::GetDrawData());
    }
    return n;
  }
};

TEST_F(Settle, FramesLastUntilThePictureIsStillOrTheCap) {
  const int min = win::Settle::MIN, still = win::Settle::STILL;
  struct Case {
    const char* what;
    std::function<void(int)> body;
    int frames;
  };
  const Case cases[] = {
      {"a still picture: the press, the release, then two unchanged frames",
       [](int) { ImGui::TextUnformatted("still"); }, min + still},
      {"a picture that changes up to frame 5",
       [](int n) { ImGui::Text("frame %d", std::min(n, 5)); }, 5 + still},
      {"a picture that never rests", [](int n) { ImGui::Text("frame %d", n); }, win::Settle::CAP},
      {"a list opening in the frame the picture would have rested",
       [](int n) {
         if (n == min + still) ImGui::OpenPopup("list");
         if (ImGui::BeginPopup("list")) {
           ImGui::TextUnformatted("entry");
           ImGui::EndPopup();
         }
       },
       // Its first frame is hidden and draws as before; the next shows it.
       min + still + 1 + still},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frames_owed(c.body), c.frames);
  }
}

TEST_F(Settle, EqualPicturesHashEqually) {
  auto hash_of = [](const char* text, float x) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(x, 0));
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextUnformatted(text);
    ImGui::End();
    ImGui::Render();
    return win::draw_hash(ImGui::GetDrawData());
  };
  for (int i = 0; i < 3; ++i) (void)hash_of("a", 0);  // the window has fitted its size
  const uint64_t a = hash_of("a", 0);
  EXPECT_EQ(hash_of("a", 0), a);
  EXPECT_NE(hash_of("b", 0), a) << "another text";
  EXPECT_NE(hash_of("a", 1), a) << "the same text elsewhere";
  EXPECT_EQ(hash_of("a", 0), a);
}

}  // namespace
