/*
 * Checks how a start timecode is read from media files and turned into a label for a playback
 * position. Table-driven cases first pin down the arithmetic of `at` and the text of `rate_label`.
 * Later cases build small MP4 files or Sony XML in memory, write them to a temporary directory
 * where a path is needed, and compare the parsed `Timecode` with exact fields. Input that holds no
 * usable timecode has to give an empty optional. The last test repeats the reading on files made
 * by ffmpeg, and is skipped where that tool is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/media.h"
#include "media_fixtures.h"

using namespace fx;
using media::Timecode;

TEST(TimecodeAt, Positions) {
  // The fields are start frame, whole frames per second used for counting, rate numerator, rate
  // denominator and drop flag. Seconds become frames through the exact rate, while the label is
  // split up with the whole number.
  const Timecode pal{0, 25, 25, 1, false};
  const Timecode df{0, 30, 30000, 1001, true};
  // A position falls to the frame already begun: 3661.5 s × 25 is 91537.5, so frame 91537, which
  // ends in :12. Drop frame skips labels, not frames: frame 1800 reads ;02 because ;00 and ;01 are
  // left out, except in every tenth minute, so ten minutes hold 18000 − 9 × 2 = 17982 frames. At
  // 60 fps four labels go instead of two. Frame 93079 is 90000 + 3000 + 75 + 4, or 01:02:03:04; a
  // negative or NaN position leaves it unchanged. The saturated rows stop at 2^64 − 1 frames,
  // whose remainder by 25 is the final 15.
  struct Case {
    Timecode tc;
    double secs;
    const char* want;
  } cases[] = {
      {pal, 3661.5, "01:01:01:12"},
      {pal, 1.16, "00:00:01:04"},  // 1.16 × 25 is just below 29 in double precision
      {df, 1800 * 1001 / 30000.0, "00:01:00;02"},
      {df, 1799 * 1001 / 30000.0, "00:00:59;29"},
      {df, 17982 * 1001 / 30000.0, "00:10:00;00"},
      {df, 107892 * 1001 / 30000.0, "01:00:00;00"},
      {{0, 60, 60000, 1001, true}, 3600 * 1001 / 60000.0, "00:01:00;04"},
      {{25ull * 3600 * 25, 25, 25, 1, false}, 0, "01:00:00:00"},  // hours wrap at 24
      {{93079, 25, 25, 1, false}, -3, "01:02:03:04"},
      {{93079, 25, 25, 1, false}, std::nan(""), "01:02:03:04"},
      {{0, 0, 1, 1, false}, 61, "00:01:01:00"},  // fps 0 counts as 1
      {{0, 25, 25, 0, false}, 1, "01:14:24:15"},    // a zero denominator saturates, no crash
      {{~0ull, 25, 25, 1, false}, 1e300, "01:14:24:15"},
  };
  for (auto& c : cases) EXPECT_EQ(c.tc.at(c.secs), c.want) << c.secs;
}

TEST(TimecodeRateLabel, Names) {
  // The label divides numerator by denominator, so 12800/512 reads as 25. It keeps at most three
  // decimals and removes trailing zeros: 29.970 becomes 29.97, while 23.976 stays whole.
  struct Case {
    uint32_t num, den;
    bool drop;
    const char* want;
  } cases[] = {
      {25, 1, false, "25 fps"},        {30000, 1001, true, "29.97 fps DF"},
      {24000, 1001, false, "23.976 fps"}, {60000, 1001, false, "59.94 fps"},
      {12800, 512, false, "25 fps"},   {48, 2, false, "24 fps"},
      {1000, 3, false, "333.333 fps"},
  };
  // The whole frame rate is fixed at 30 in each row, so a label taken from that field instead of
  // the fraction would fail here.
  for (auto& c : cases) EXPECT_EQ((Timecode{0, 30, c.num, c.den, c.drop}.rate_label()), c.want);
}

namespace {

// A file with a sound track, then a timecode track whose one sample is `frame`.
Bytes tmcd_file(uint32_t flags, uint32_t ts, uint32_t dur, uint8_t frames, uint32_t frame, bool co64 = false) {
  // The sound track goes first, so the reader has to walk past a track with another handler to
  // reach the timecode.
  Trak s;
  s.stsd = pcm_stsd("mp4a", 2, 16, 48000);
  s.const_size = 4;
  s.nsamples = 1;
  s.chunks = {Bytes(4, 0)};
  Trak t;
  t.handler = "tmcd";
  t.stsd = tmcd_stsd(flags, ts, dur, frames);
  t.const_size = 4;
  t.nsamples = 1;
  t.co64 = co64;
  // The sample is the start frame number itself, stored as four big-endian bytes.
  Bytes sample;
  be32(sample, frame);
  t.chunks = {sample};
  return mp4({s, t});
}

}  // namespace

TEST(Mp4Timecode, TimecodeTrack) {
  TempDir d;
  // Flag bit 1 asks for drop frame, but it is ignored at 25 fps. With a timescale of 0 the stored
  // frame count becomes the rate, 30/1. With a frame count of 0 the rate is rounded instead:
  // 60000/1001 is about 59.94, giving 60. That row also uses 64-bit chunk offsets. If all are 0,
  // each rate field falls back to 1, which keeps later divisions defined.
  struct Case {
    const char* what;
    Bytes file;
    Timecode want;
  } cases[] = {
      {"29.97 drop", tmcd_file(1, 30000, 1001, 30, 107892), {107892, 30, 30000, 1001, true}},
      {"no timescale: frames per second", tmcd_file(1, 0, 1001, 30, 5), {5, 30, 30, 1, true}},
      {"25 fps never drops", tmcd_file(1, 25, 1, 25, 90000), {90000, 25, 25, 1, false}},
      {"frame count 0: rounded rate", tmcd_file(0, 60000, 1001, 0, 7, true), {7, 60, 60000, 1001, false}},
      {"nothing set", tmcd_file(1, 0, 0, 0, 1), {1, 1, 1, 1, false}},
  };
  for (auto& c : cases) {
    auto tc = media::mp4_timecode(d.write("t.mov", c.file));
    ASSERT_TRUE(tc) << c.what;
    EXPECT_EQ(*tc, c.want) << c.what;
  }
  EXPECT_EQ(media::mp4_timecode(d.write("t.mov", tmcd_file(1, 30000, 1001, 30, 107892)))->at(0), "01:00:00;00");
}

TEST(Mp4Timecode, MissingOrBrokenTracks) {
  TempDir d;
  Trak pcm;
  pcm.stsd = pcm_stsd("ipcm", 1, 16, 48000);
  pcm.const_size = 2;
  pcm.nsamples = 1;
  pcm.chunks = {Bytes(2, 0)};
  Trak tmcd;
  tmcd.handler = "tmcd";
  tmcd.stsd = tmcd_stsd(0, 25, 1, 25);
  tmcd.const_size = 4;
  tmcd.nsamples = 1;
  tmcd.chunks = {Bytes{0, 0, 0, 9}};
  // The damaged tracks are copies of the good one with a single change, so a failure can be traced
  // to that change.
  Trak cut = tmcd;
  cut.stsd.resize(40);
  Trak beyond = tmcd;
  // An offset of 1 MiB lies far past the end of this tiny file, so the sample cannot be read.
  beyond.offsets = std::vector<uint64_t>{1u << 20};
  // A trak box without mdia ends the search, even before a good tmcd track.
  Bytes bare_trak = box("trak", box("tkhd", Bytes(84, 0)));
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"no tmcd track", mp4({pcm})},
      {"trak without mdia first", mp4({tmcd}, true, bare_trak)},
      {"sample entry cut short", mp4({cut})},
      {"chunk offset beyond the file", mp4({beyond})},
      {"no moov", box("ftyp", {})},
  };
  for (auto& c : cases) EXPECT_FALSE(media::mp4_timecode(d.write("m.mov", c.file))) << c.what;
  EXPECT_FALSE(media::mp4_timecode(d.file("missing.mov")));
  // The undamaged track, placed after a sound track, must still give frame 9. This shows that the
  // empty results above come from the damage and not from the base track.
  auto ok = media::mp4_timecode(d.write("m.mov", mp4({pcm, tmcd})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->start, 9u);
}

namespace {

// `table` is just the opening tag, since the closing one is added here. An empty `video` leaves
// VideoFormat without a VideoFrame.
std::string sony(const std::string& table, const std::string& changes, const std::string& video) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">\n"
         "<Duration value=\"250\"/>\n" +
         table + "\n" + changes + "</LtcChangeTable>\n<VideoFormat>" + video +
         "</VideoFormat>\n</NonRealTimeMeta>\n";
}

}  // namespace

TEST(SonyXml, Parsing) {
  // The value holds two hex digits each for frames, seconds, minutes and hours, in that order. In
  // 12345678 the hours byte 78 is masked to 38, giving 38:56:34:12. Half step doubles 30 to 60, so
  // the start is 140194 s × 60 + 12 = 8411652; the frame digits are not doubled. In 4A000000 the
  // drop bit is removed and the remaining A counts as 10. Changes with a missing or non-numeric
  // frameCount are passed over, and a leading plus sign is accepted in numbers.
  struct Case {
    const char* what;
    std::string xml;
    std::optional<Timecode> want;
  } cases[] = {
      {"half step, 59.94, BCD masking",
       sony("<LtcChangeTable tcFps=\"30\" halfStep=\"true\">",
            "<LtcChange frameCount=\"0\" value=\"12345678\" status=\"increment\"/>",
            "<VideoFrame videoCodec=\"AVC\" formatFps=\"59.94p\"/>"),
       Timecode{8411652, 60, 60000, 1001, false}},
      {"drop frame at 29.97",
       sony("<LtcChangeTable tcFps=\"30\">", "<LtcChange frameCount=\"0\" value=\"40000001\"/>",
            "<VideoFrame formatFps=\"29.97i\"/>"),
       // 01:00:00;00 with the drop bit (0x40 in the frames byte).
       Timecode{107892, 30, 30000, 1001, true}},
      {"drop bit at 25 fps is no drop frame",
       sony("<LtcChangeTable tcFps=\"+25\">", "<LtcChange frameCount=\"0\" value=\"4A000000\"/>",
            "<VideoFrame formatFps=\"25p\"/>"),
       Timecode{10, 25, 25, 1, false}},
      {"first frameCount 0 wins",
       sony("<LtcChangeTable tcFps=\"25\">",
            "<LtcChange frameCount=\"100\" value=\"00000001\"/><LtcChange value=\"00000002\"/>"
            "<LtcChange frameCount=\"x\" value=\"00000003\"/><LtcChange frameCount=\"0\" value=\"00000004\"/>"
            "<LtcChange frameCount=\"0\" value=\"00000005\"/>",
            ""),
       Timecode{4 * 3600 * 25, 25, 25, 1, false}},
      {"missing fps gives 30, missing VideoFrame gives a whole rate",
       sony("<LtcChangeTable>", "<LtcChange frameCount=\"0\" value=\"+0000000\"/>", ""),
       Timecode{0, 30, 30, 1, false}},
      {"seven characters", sony("<LtcChangeTable tcFps=\"25\">", "<LtcChange frameCount=\"0\" value=\"1234567\"/>", ""),
       std::nullopt},
      {"bad hex", sony("<LtcChangeTable tcFps=\"25\">", "<LtcChange frameCount=\"0\" value=\"12G45678\"/>", ""),
       std::nullopt},
      {"no frameCount 0", sony("<LtcChangeTable tcFps=\"25\">", "<LtcChange frameCount=\"1\" value=\"00000000\"/>", ""),
       std::nullopt},
      {"no table", "<NonRealTimeMeta><LtcChange frameCount=\"0\" value=\"00000000\"/></NonRealTimeMeta>",
       std::nullopt},
      {"table tag never closed", "<LtcChangeTable tcFps=\"25\"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(media::sony_xml(c.xml), c.want) << c.what;

  // Attribute values need double quotes on both sides; an unterminated or single-quoted value
  // counts as absent.
  EXPECT_EQ(media::attr("<a x=\"1\" y=\"two\">", "y"), "two");
  EXPECT_EQ(media::attr("<a x=\"1", "x"), std::nullopt);
  EXPECT_EQ(media::attr("<a x='1'>", "x"), std::nullopt);
}

TEST(SonyTimecode, InsideTheFileWinsOverSidecars) {
  TempDir d;
  // The two texts differ just in the hour, 1 inside and 2 beside, so the resulting start frame
  // tells which source was used.
  const std::string inside = sony("<LtcChangeTable tcFps=\"25\">", "<LtcChange frameCount=\"0\" value=\"00000001\"/>", "");
  const std::string beside = sony("<LtcChangeTable tcFps=\"25\">", "<LtcChange frameCount=\"0\" value=\"00000002\"/>", "");
  Bytes xml_box;
  text(xml_box, "junk before the text");
  text(xml_box, inside);
  xml_box.push_back(0);
  text(xml_box, "<LtcChange frameCount=\"0\" value=\"00000009\"/>");  // after the zero byte: ignored
  Bytes meta = box("meta", Bytes(12, 0));  // a meta box without XML comes first
  Bytes file = cat({box("ftyp", {}), meta, box("uuid", xml_box), box("mdat", Bytes(8, 0))});
  auto clip = d.write("C0001.MP4", file);
  d.write("C0001M01.XML", Bytes(beside.begin(), beside.end()));
  auto tc = media::sony_timecode(clip);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->start, 3600u * 25);

  // Without XML inside, the sidecars are tried in order; one that is not UTF-8 text
  // or has no LtcChange is passed over.
  auto plain = d.write("C0002.MP4", cat({box("ftyp", {}), box("mdat", Bytes(8, 0))}));
  Bytes bad(beside.begin(), beside.end());
  // The byte 0xFF can never occur in UTF-8, so one such byte makes the whole sidecar unacceptable.
  bad[60] = 0xFF;
  d.write("C0002M01.XML", bad);
  d.write("C0002M01.xml", Bytes{'<', 'x', '/', '>'});
  d.write("C0002.XML", Bytes(beside.begin(), beside.end()));
  tc = media::sony_timecode(plain);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->start, 2 * 3600u * 25);

  EXPECT_FALSE(media::sony_timecode(d.write("C0003.MP4", cat({box("ftyp", {}), box("mdat", {})}))));
  // A clip that cannot be opened has no timecode, even beside a sidecar.
  d.write("C0004.xml", Bytes(beside.begin(), beside.end()));
  EXPECT_FALSE(media::sony_timecode(d.file("C0004.MP4")));
}

// Files written by the ffmpeg command-line tool: a timecode track beside sound only.
TEST(Mp4TimecodeFfmpeg, MovTimecodeTracks) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir d;
  // One second at 30000/1001 is 29.97 frames, which falls to 29, so the drop-frame row reads ;29
  // and has not yet reached the next second. At 25 fps the second is exactly 25 frames.
  struct Case {
    const char* rate;
    const char* tc;
    const char* at0;
    const char* label;
    const char* at1;
  } cases[] = {
      {"25", "01:02:03:04", "01:02:03:04", "25 fps", "01:02:04:04"},
      {"25", "01:00:00:00", "01:00:00:00", "25 fps", "01:00:01:00"},
      {"30000/1001", "01:00:00;00", "01:00:00;00", "29.97 fps DF", "01:00:00;29"},
  };
  for (auto& c : cases) {
    auto av = d.file("av.mov"), mov = d.file("tc.mov");
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", std::string("color=c=black:s=32x32:d=0.2:r=") + c.rate, "-f", "lavfi",
                      "-i", "sine=r=48000:d=0.2", "-c:v", "mpeg4", "-c:a", "pcm_s24le", "-timecode", c.tc, av}),
              0);
    // Sound-only copy; ffmpeg's stream copy loses the drop-frame flag, so that
    // case is read from the file with its video.
    ASSERT_EQ(ffmpeg({"-i", av, "-map", "0:a", "-map", "0:d", "-c", "copy", mov}), 0);
    for (const auto& path : {av, mov}) {
      auto tc = media::mp4_timecode(path);
      ASSERT_TRUE(tc) << c.tc;
      // The copy of the drop-frame clip must still yield a timecode, checked just above, but its
      // labels are not compared. The 25 fps rows are compared for both files.
      if (path == mov && tc->fps == 30) continue;
      EXPECT_EQ(tc->at(0), c.at0);
      EXPECT_EQ(tc->rate_label(), c.label);
      EXPECT_EQ(tc->at(1.0), c.at1);
    }
  }
}
