// Frames owed to input. The toolkit acts on a press in one frame and on its release
// in the next, and what it did shows only in the frames after: a dialog closed by a
// click is still in the frame that handled the click, and a list opened by one is
// hidden in its first frame while the toolkit measures it. After any input a window
// keeps drawing until its picture has stopped changing, or a short cap has passed,
// so an instant click (press and release in one batch of events) shows its result
// without the pointer having to move. Nothing is drawn once the picture is still.
#pragma once
#include <cstdint>
#include <optional>

struct ImDrawData;

namespace gui::window {

struct Settle {
  static constexpr int MIN = 2;    // frames every input gets: its press and its release
  static constexpr int STILL = 2;  // frames in a row that changed nothing end the run
  static constexpr int CAP = 30;   // frames at most after the last input

  Settle() { input(); }  // the first frames are owed too
  void input();
  // After a frame was built, with its draw data.
  void frame_built(const ImDrawData* dd);
  // More frames are owed.
  bool pending() const { return left_ > 0; }

 private:
  int min_ = 0, left_ = 0, still_ = 0;
  std::optional<uint64_t> last_;
};

// What a frame's draw lists would put on screen, as one number: equal pictures give
// equal numbers.
uint64_t draw_hash(const ImDrawData* dd);

// The current toolkit context still has something to show that this frame did not:
// a window hidden for the frame it appears in while it measures itself, one still
// fitting its size, or a scroll asked for and not yet made.
bool toolkit_pending();

}  // namespace gui::window
