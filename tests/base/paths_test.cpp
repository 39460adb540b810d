/*
 * Checks the helpers that take a path apart into file name, stem and extension and repair bytes
 * that are not UTF-8, along with those that replace separators and match names against a list of
 * extensions.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Paths, FileNameIsTheLastPartOrNothing) {
  // A path that ends in a separator, . or .. names no file and gives an empty string; the stray
  // byte FF comes back as U+FFFD, the bytes EF BF BD.
  const struct {
    std::string path, name;
  } cases[] = {
      {"/v/clip.mov", "clip.mov"}, {"clip.mov", "clip.mov"}, {"/v/", ""}, {"", ""},
      {"/v/.", ""},                {"/v/..", ""},            {"a\xff.wav", "a\xEF\xBF\xBD.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::file_name(c.path), c.name) << c.path;
}

TEST(Paths, StemDropsTheLastExtensionAndRepairsText) {
  EXPECT_EQ(paths::stem("song.wav"), "song");
  // The cut is at the last dot of the file name, so interview.final keeps its own.
  EXPECT_EQ(paths::stem("/a/b.c/interview.final.wav"), "interview.final");
  EXPECT_EQ(paths::stem(".hidden"), ".hidden");
  EXPECT_EQ(paths::stem("a\xff.wav"), "a\xEF\xBF\xBD");
  EXPECT_EQ(paths::stem(""), "");
}

TEST(Paths, ExtensionIsOfTheFileNameOnly) {
  EXPECT_EQ(paths::extension("/a/b.wav"), "wav");
  EXPECT_EQ(paths::extension("/a.d/b"), "");
  EXPECT_EQ(paths::extension("b.tar.gz"), "gz");
  EXPECT_TRUE(paths::is_wav("/x/Take.WAV"));
  EXPECT_FALSE(paths::is_wav("/x.wav/take"));
  EXPECT_FALSE(paths::is_wav("/x/take.wave"));
}

TEST(Paths, CleanFileNameReplacesSeparators) {
  EXPECT_EQ(paths::clean_file_name("a/b:c\\d"), "a-b-c-d");
  EXPECT_EQ(paths::clean_file_name("plain name"), "plain name");
}

TEST(Paths, FiltersMatchExtensionsInAnyCase) {
  const std::vector<std::string> audio{"wav", "mp3"}, all{"*"};
  // A name with no extension, such as notes or .wav, fails the audio list yet passes the star.
  const struct {
    const char* name;
    bool audio, all;
  } cases[] = {{"take.wav", true, true},  {"TAKE.WAV", true, true},    {"a.Mp3", true, true},
               {"song.wav.txt", false, true}, {"wav", false, true}, {".wav", false, true},
               {"notes", false, true},    {"x.mp4", false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(paths::has_extension(c.name, audio), c.audio) << c.name;
    EXPECT_EQ(paths::has_extension(c.name, all), c.all) << c.name;
  }
}

}  // namespace
