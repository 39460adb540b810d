#include "base/text.h"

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

// Unicode white space goes at both ends; inner spaces, other characters and
// bytes that are not UTF-8 stay.
TEST(Text, TrimUnicodeRemovesEveryWhiteSpaceCharacter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\v\f\r\na b\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},  // no-break, ideographic, line sep., NEL
      {"\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x"},        // hair, narrow no-break, math space
      {"\xE1\x9A\x80", ""},                                    // Ogham space mark alone
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // zero width and BOM are no spaces
      {"\xA0 x", "\xA0 x"},                                      // a lone continuation byte ends the run
      {"x \xC2", "x \xC2"},                                      // so does a cut sequence
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, LowerAndSpaceAreAsciiOnly) {
  EXPECT_EQ(text::lower("AbZ@[`{09.WAV"), "abz@[`{09.wav");
  // Letters outside ASCII and stray bytes are left as they are.
  EXPECT_EQ(text::lower("\xC3\x89T\xC3\xA9 \xFF"), "\xC3\x89t\xC3\xA9 \xFF");
  std::string spaces;
  for (int c = 0; c < 256; ++c)
    if (text::is_space(char(c))) spaces += char(c);
  EXPECT_EQ(spaces, "\t\n\v\f\r ");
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
