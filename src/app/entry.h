#pragma once

namespace app {
// The whole program after the process starts: batch modes or the window.
int run(int argc, char** argv);
}  // namespace app
