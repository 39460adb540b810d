// The logo and the application icon as pixels, computed on the CPU without the GUI
// toolkit (the window icon and the images of the command-line modes).
#pragma once
#include <cstdint>
#include <vector>

namespace widgets {

// The logo in 8-bit RGBA (straight alpha, top row first), size x size pixels
// (size * size * 4 bytes); 0 gives an empty buffer.
std::vector<uint8_t> wave_logo_rgba(uint32_t size);

// The application icon: the logo at 824/1024 of the size, centred over a soft shadow
// lying slightly lower. Same layout as wave_logo_rgba.
std::vector<uint8_t> app_icon_rgba(uint32_t size);

}  // namespace widgets
