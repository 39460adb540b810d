/*
 * Checks that the silences of a sound are the frame ranges left over around its speech, which is
 * given in seconds.
 */
#include <gtest/gtest.h>

#include "speech/vad.h"

TEST(Silences, AroundSpeech) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> speech;
    size_t frames;
    std::vector<vad::FrameRange> want;
  } cases[] = {
      {"one range", {{1.0, 2.0}}, 144000, {{0, 48000}, {96000, 144000}}},
      {"touching", {{0.5, 1.0}, {1.0, 2.0}}, 144000, {{0, 24000}, {96000, 144000}}},
      {"overlapping", {{0.5, 1.5}, {1.0, 2.0}}, 144000, {{0, 24000}, {96000, 144000}}},
      {"past the end", {{2.0, 9.0}}, 144000, {{0, 96000}}},
      {"from before the start", {{-1.0, 1.0}}, 144000, {{48000, 144000}}},
      {"no speech", {}, 144000, {{0, 144000}}},
      {"empty sound", {{0.0, 1.0}}, 0, {}},
      // Starts round down and ends up to whole frames.
      {"between frames", {{1.00001, 1.99999}}, 144000, {{0, 48000}, {96000, 144000}}},
  };
  // The rate of 48000 turns seconds into frames: speech from 1.0 to 2.0 s in a sound of 144000
  // frames leaves 0 to 48000 and 96000 to 144000.
  for (const Case& c : cases) EXPECT_EQ(vad::silences(c.speech, c.frames, 48000), c.want) << c.what;
}
