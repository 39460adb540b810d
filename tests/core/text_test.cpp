#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, TrimRemovesAsciiWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t\r\n\f\vab c\n "), "ab c");
  EXPECT_EQ(text::trim(" \t\n"), "");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim("x"), "x");
  // A no-break space is not ASCII white space.
  EXPECT_EQ(text::trim("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(Text, LossyKeepsValidText) {
  const std::string ok = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF\xEE\x80\x80";
  EXPECT_EQ(text::utf8_lossy(ok, text::Lossy::PerByte), ok);
  EXPECT_EQ(text::utf8_lossy(ok, text::Lossy::PerSequence), ok);
  EXPECT_EQ(text::utf8_lossy(std::string("a\0b", 3), text::Lossy::PerByte), std::string("a\0b", 3));
}

// The two modes differ only in how many bytes one replacement stands for.
TEST(Text, LossyReplacesInvalidSequences) {
  struct Case {
    const char* in;
    std::string per_byte, per_sequence;
  } cases[] = {
      {"\x80x", R + "x", R + "x"},                                // lone continuation byte
      {"\xC0\x80", R + R, R},                                    // overlong 2-byte
      {"\xE0\x80\x80", R + R + R, R},                            // overlong 3-byte
      {"\xED\xA0\x80", R + R + R, R},                            // surrogate
      {"\xF0\x80\x80\x80", R + R + R + R, R},                    // overlong 4-byte
      {"\xF4\x90\x80\x80", R + R + R + R, R},                    // past U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R, R},                    // lead byte past F4
      {"\xE2\x82" "A", R + R + "A", R + "A"},                    // cut short by a plain byte
      {"a\xE2\x82", "a" + R + R, "a" + R},                       // truncated at the end
      {"\xFF\xFE", R + R, R + R},                                // never valid
      {"\xC3\x80\x80\x80", "\xC3\x80" + R + R, "\xC3\x80" + R + R},  // extra continuations
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in, text::Lossy::PerByte), c.per_byte) << c.in;
    EXPECT_EQ(text::utf8_lossy(c.in, text::Lossy::PerSequence), c.per_sequence) << c.in;
  }
}

}  // namespace
