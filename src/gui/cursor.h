// Pointer shapes the toolkit has no name for (it knows arrows, resize, text and
// the hand). A frame asks for one while it draws; the window host shows it after
// the frame's UI, over the shape the toolkit's backend set.
#pragma once

struct GLFWwindow;

namespace gui::cursor {

enum class Shape : unsigned char { Toolkit, Crosshair };

// For the current frame of the current toolkit context.
void request(Shape s);
// What the current frame asked for; Toolkit when it asked for nothing.
Shape requested();
// The window host, after the frame's UI: shows the request on `win`.
void apply(GLFWwindow* win);

}  // namespace gui::cursor
