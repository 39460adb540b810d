// Sessions in the forms other programs write: one fixture per form, each read and
// compared field by field, then saved and read back unchanged; and a session we
// save, read by a reader of that other form.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "multitrack/session.h"
#include "session_fixtures.h"

namespace fs = std::filesystem;
using sesx_test::tone;

namespace {

// Projects are expected at 48000 while the tests below load with 44100 as the second argument, so
// a reader that lost the fixture's own rate would fail on the rate as well as on positions.
constexpr uint32_t RATE = 48000;

// Pcm16Le and Pcm24Be are headerless interleaved integers, low byte first and high byte first.
// They have no header to read a format from.
enum class Kind { Wav, Pcm16Le, Pcm24Be };

// Describes a sound by its recipe instead of its samples: write_sound puts it on disk and
// expect_holds regenerates it for comparison, both through sound_of.
struct SoundFile {
  std::string path;  // beside the session file
  // Sounds within one case have different seeds, so a clip that is joined to the wrong file shows
  // up as different samples.
  int seed;
  size_t chans, frames;
  Kind kind = Kind::Wav;
};

// Positions and lengths are frames. Cases fill this type by position, so the member order is part
// of every table row below and a new member belongs at the end with a default.
struct ClipX {
  std::string name;
  uint64_t start, offset, len;
  float gain_db = 0;
  uint64_t fade_in = 0, fade_out = 0;
  bool mute = false;
  std::string sound;  // the SoundFile it plays; empty for an offline clip
  // A keyframe position counts from the start of the sound, not of the clip: a clip with offset
  // 7200 has its first played frame at position 7200.
  std::vector<multitrack::Keyframe> keys = {};
};

struct TrackX {
  std::string name;
  float volume_db = 0, pan = 0;
  bool mute = false;
  std::vector<ClipX> clips;
};

// One row of the table: what to put in the folder, then what the loaded project must hold. The
// last three lists are compared with what the load reports beside the project: missing names
// files, the other two name clips.
struct Case {
  const char* fixture;
  const char* session;  // the file name it is read under
  std::vector<SoundFile> sounds;
  std::vector<TrackX> tracks;
  float master_db = 0;
  std::vector<multitrack::Marker> markers = {};
  std::vector<std::string> missing = {};
  std::vector<std::string> unstretched = {};
  std::vector<std::string> unlooped = {};
};

// Turns a linear factor into decibels, the unit in which the project holds levels: 0.5011872 gives
// about -6, 1.4125376 about 3, and 0.25 about -12.04. A factor of 0 gives minus infinity.
float db(double f) { return float(20.0 * std::log10(f)); }

// The sound a file holds as the reader decodes it.
audio::Buffer sound_of(const SoundFile& s) {
  // The tone stays between -0.5 and about 0.49, so the conversion to integers below has no sample
  // to clip.
  audio::Buffer b = tone(s.chans, s.frames, RATE, s.seed);
  if (s.kind == Kind::Wav) return b;
  // Full scale is two to the power 15 for 16 bits and to the power 23 for 24 bits.
  const double full = s.kind == Kind::Pcm16Le ? 32768.0 : 8388608.0;
  // Scaling up by one less than full scale and down by full scale leaves a whole multiple of one
  // step. The first sample, -0.5, becomes -16383.5 in 16 bits, rounds away from zero to -16384,
  // and returns as exactly -0.5. A float holds such values exactly, which the equality test in
  // expect_holds needs.
  for (audio::Plane& p : b.chans)
    for (float& x : p) x = float(std::lround(double(x) * (full - 1)) / full);
  return b;
}

// The assertion below leaves this helper alone, not the test that called it; a sound that could
// not be written then shows again as a missing file after the load.
void write_sound(const fs::path& dir, const SoundFile& s) {
  const fs::path at = dir / s.path;
  // Some sounds lie in a subfolder such as "Moved Files", which must exist before the file can be
  // opened.
  fs::create_directories(at.parent_path());
  const audio::Buffer b = sound_of(s);
  if (s.kind == Kind::Wav) {
    ASSERT_TRUE(audio::save_wav(b, at.string(), true).ok());
    return;
  }
  std::string bytes;
  const double full = s.kind == Kind::Pcm16Le ? 32768.0 : 8388608.0;
  // Frames are the outer loop and channels the inner one, which interleaves the samples.
  for (size_t i = 0; i < s.frames; ++i)
    for (size_t c = 0; c < s.chans; ++c) {
      // The buffer is already quantised, so multiplying by full scale gives back the exact
      // integer. The cast to unsigned keeps the two's complement bits for the shifts: -16384
      // becomes FFFFC000 in hex, written as 00 C0 in the 16-bit form.
      const auto v = uint32_t(int32_t(std::lround(double(b.chans[c][i]) * full)));
      if (s.kind == Kind::Pcm16Le) bytes += {char(v & 0xFF), char((v >> 8) & 0xFF)};
      else bytes += {char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
    }
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the session is loaded. Binary mode keeps bytes that equal a newline unchanged.
  std::ofstream(at, std::ios::binary) << bytes;
}

// Runs on the project as first read and again after a save and reload, so it may test only what a
// save keeps. The lists of missing, unstretched and unlooped items differ between the two and stay
// with the caller.
void expect_holds(const Case& c, const multitrack::Project& p) {
  EXPECT_EQ(p.rate, RATE);
  // Levels get a tolerance because they pass between decibels and linear factors. Frame positions
  // below are whole numbers and must match exactly.
  EXPECT_NEAR(p.master_db, c.master_db, 1e-3);
  EXPECT_EQ(p.markers, c.markers);
  // Fatal, because the loop indexes both lists with the same number.
  ASSERT_EQ(p.tracks.size(), c.tracks.size());
  for (size_t t = 0; t < c.tracks.size(); ++t) {
    const TrackX& x = c.tracks[t];
    const multitrack::Track& tr = p.tracks[t];
    SCOPED_TRACE(x.name);
    EXPECT_EQ(tr.name, x.name);
    EXPECT_NEAR(tr.volume_db, x.volume_db, 1e-3);
    EXPECT_NEAR(tr.pan, x.pan, 1e-6);
    EXPECT_EQ(tr.mute, x.mute);
    ASSERT_EQ(tr.clips.size(), x.clips.size());
    // A save writes a track's clips in start order: they are found by name.
    for (const ClipX& e : x.clips) {
      SCOPED_TRACE(e.name);
      // The lookup takes the first clip of that name, so names within one track of a case must be
      // unique.
      auto it = std::find_if(tr.clips.begin(), tr.clips.end(), [&](const multitrack::Clip& k) { return k.name == e.name; });
      ASSERT_NE(it, tr.clips.end());
      EXPECT_EQ(it->start, e.start);
      EXPECT_EQ(it->offset, e.offset);
      EXPECT_EQ(it->len, e.len);
      EXPECT_NEAR(it->gain_db, e.gain_db, 1e-3);
      EXPECT_EQ(it->fade_in, e.fade_in);
      EXPECT_EQ(it->fade_out, e.fade_out);
      EXPECT_EQ(it->mute, e.mute);
      ASSERT_EQ(it->keyframes.size(), e.keys.size());
      for (size_t k = 0; k < e.keys.size(); ++k) {
        EXPECT_EQ(it->keyframes[k].pos, e.keys[k].pos);
        // Exact equality works here because the factors in the table, 0.5 and 1, have exact binary
        // forms.
        EXPECT_EQ(it->keyframes[k].factor, e.keys[k].factor);
      }
      // An offline clip keeps its place and its file entry but has no sound, so the sample
      // comparison is skipped.
      if (e.sound.empty()) {
        EXPECT_FALSE(it->source) << "offline";
        EXPECT_TRUE(it->offline);
        continue;
      }
      auto s = std::find_if(c.sounds.begin(), c.sounds.end(), [&](const SoundFile& f) { return f.path == e.sound; });
      // Catches a table row whose clip names a sound that the case does not list, before the
      // iterator is used.
      ASSERT_NE(s, c.sounds.end());
      ASSERT_TRUE(it->source);
      // Compares the whole sound, not just the part the clip plays: a clip of 48000 frames still
      // refers to all 96000 frames of its file.
      EXPECT_TRUE(it->source->buf == sound_of(*s)) << "plays " << e.sound;
    }
  }
}

// Expected values are those after the reader's adjustments. "Too long" starts 48000 frames into a
// sound of 96000, so 48000 remain, and "Looped" gets the 96000 of a single pass. "Before zero"
// starts at 0 with offset 7200, and its keyframe sits at that same frame.
const std::vector<Case>& cases() {
  // Built on the first call and kept, so the returned reference stays valid. Rows that stop early
  // leave the remaining members at their defaults: no markers and nothing missing, unstretched or
  // unlooped.
  static const std::vector<Case> all{
      {"fader.sesx",
       "Levels.sesx",
       {{"Audio/guitar.wav", 1, 2, 96000}},
       {{"Minus six", db(0.5011872), -0.4f, false, {{"Guitar", 0, 0, 48000, 0, 0, 0, false, "Audio/guitar.wav"}}},
        {"Plus three", db(1.4125376), 0, false, {{"Guitar again", 0, 0, 24000, 0, 0, 0, false, "Audio/guitar.wav"}}},
        {"Unnamed parameters", db(0.25), 0, false, {}}},
       -3.0f},
      {"clip_gain.sesx",
       "Gains.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Clips",
         0,
         0,
         false,
         {{"Minus three", 0, 0, 24000, -3.0f, 0, 0, false, "take.wav"},
          {"Plus two and a half", 24000, 0, 24000, 2.5f, 0, 0, false, "take.wav"},
          {"Both", 48000, 0, 24000, -0.5f, 0, 0, false, "take.wav", {{0, 1.0f}, {12000, 0.5f}}}}}},
       0},
      {"mute.sesx",
       "Mutes.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Muted",
         0,
         0,
         true,
         {{"Muted clip", 0, 0, 24000, 0, 0, 0, true, "take.wav"},
          {"Playing clip", 24000, 0, 24000, 0, 0, 0, false, "take.wav"}}},
        {"Playing", 0, 0, false, {}},
        {"Older Quillon", 0, 0, true, {}}},
       0},
      {"windows.sesx",
       "Windows.sesx",
       {{"Audio/01 Guitar.wav", 3, 2, 96000}, {"dialogue.wav", 4, 1, 96000}},
       {{"Band",
         0,
         0,
         false,
         {{"Guitar", 0, 0, 48000, 0, 0, 0, false, "Audio/01 Guitar.wav"},
          {"Dialogue", 48000, 0, 48000, 0, 0, 0, false, "dialogue.wav"}}}},
       0},
      {"moved.sesx",
       "Moved.sesx",
       {{"room tone.wav", 5, 2, 96000}, {"Moved Files/applause.wav", 6, 2, 96000}},
       {{"Room",
         0,
         0,
         false,
         {{"Room tone", 0, 0, 48000, 0, 0, 0, false, "room tone.wav"},
          {"Applause", 48000, 0, 24000, 0, 0, 0, false, "Moved Files/applause.wav"},
          {"Gone", 72000, 0, 24000, 0, 0, 0, false, ""}}}},
       0,
       {},
       {"/nonexistent/Old Drive/Moved/gone.wav"}},
      {"text_ids.sesx",
       "Assets.sesx",
       {{"interview.wav", 7, 1, 96000}, {"music.wav", 8, 2, 96000}, {"numbered.wav", 9, 1, 96000}},
       {{"Interview",
         0,
         0,
         false,
         {{"Interview", 0, 0, 24000, 0, 0, 0, false, "interview.wav"},
          {"Music", 24000, 0, 24000, 0, 0, 0, false, "music.wav"},
          {"Numbered", 48000, 0, 24000, 0, 0, 0, false, "numbered.wav"}}}},
       0},
      {"positions.sesx",
       "Positions.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Edges",
         0,
         0,
         false,
         {{"Fractional", 11025, 0, 11025, 0, 0, 0, false, "take.wav"},
          {"Before zero", 0, 7200, 9600, 0, 2400, 2400, false, "take.wav", {{7200, 0.5f}}}}}},
       0},
      {"stretch.sesx",
       "Stretch.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Tempo",
         0,
         0,
         false,
         {{"Stretched", 0, 4800, 48000, 0, 0, 0, false, "take.wav"},
          {"Not stretched", 0, 0, 24000, 0, 0, 0, false, "take.wav"}}}},
       0,
       {},
       {},
       {"Stretched"}},
      {"markers.sesx",
       "Markers.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Song", 0, 0, false, {{"Take", 0, 0, 48000, 0, 0, 0, false, "take.wav"}}}},
       0,
       {{0, 0, "Intro"}, {48000, 24000, "Verse & chorus"}, {96000, 0, "Outro"}}},
      {"xmp_elements.sesx",
       "Xmp.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Song", 0, 0, false, {{"Take", 0, 0, 48000, 0, 0, 0, false, "take.wav"}}}},
       0,
       {{24000, 12000, "Half"}, {48000, 0, "One second"}}},
      {"marker_list.sesx",
       "Listed.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Song", 0, 0, false, {{"Take", 0, 0, 48000, 0, 0, 0, false, "take.wav"}}}},
       0,
       {{0, 0, "Count-in"}, {72000, 12000, "Bridge"}}},
      // One pass of the sound each: a loop is not played, nor what a clip asks past its sound.
      {"looped.sesx",
       "Loops.sesx",
       {{"take.wav", 2, 1, 96000}},
       {{"Loops",
         0,
         0,
         false,
         {{"Looped", 0, 0, 96000, 0, 0, 0, false, "take.wav"},
          {"Too long", 0, 48000, 48000, 0, 0, 0, false, "take.wav"},
          {"Short loop", 0, 0, 24000, 0, 0, 0, false, "take.wav"},
          {"Plain", 0, 0, 24000, 0, 0, 0, false, "take.wav"}}}},
       0,
       {},
       {},
       {},
       {"Looped", "Too long", "Short loop"}},
      {"raw_pcm.sesx",
       "Raw.sesx",
       {{"little.pcm", 10, 2, 24000, Kind::Pcm16Le}, {"big.pcm", 11, 1, 24000, Kind::Pcm24Be}},
       {{"Recorder",
         0,
         0,
         false,
         {{"Little", 0, 0, 24000, 0, 0, 0, false, "little.pcm"}, {"Big", 24000, 0, 24000, 0, 0, 0, false, "big.pcm"}}}},
       0},
  };
  return all;
}

}  // namespace

// Each case gets its own folder, so no sound of one case can be found by another. The load result
// is checked against the table, saved, loaded again and checked against the same table.
TEST(SessionForms, EachProducerFormReadsAsWrittenAndSurvivesASave) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.fixture);
    fixtures::TempDir dir;
    // The session name matters, not just its content: sounds are also looked for in a folder named
    // after the session, as "Moved Files" is for Moved.sesx.
    fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "tests/multitrack/fixtures/forms" / c.fixture, dir.path / c.session);
    for (const SoundFile& s : c.sounds) write_sound(dir.path, s);
    Result<session::Opened> o = session::load((dir.path / c.session).string(), 44100);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->missing, c.missing);
    EXPECT_EQ(o->unstretched, c.unstretched);
    EXPECT_EQ(o->unlooped, c.unlooped);
    EXPECT_FALSE(o->project.own_file) << "another program's file";
    expect_holds(c, o->project);

    // Saved by us, elsewhere, and read again: nothing changes (the stretch was left behind on the first read).
    fixtures::TempDir again;
    // Saving into a second folder leaves the first session and its sounds as they were.
    const std::string path = (again.path / "Again.sesx").string();
    ASSERT_TRUE(session::save(o->project, path).ok());
    // Passes without checking anything on a machine that has no xmllint.
    EXPECT_TRUE(sesx_test::xmllint_ok(path));
    Result<session::Opened> back = session::load(path, 44100);
    ASSERT_TRUE(back.ok()) << back.error();
    // A missing file is still reported after the save, because the offline clip keeps its entry.
    EXPECT_EQ(back->missing, c.missing);
    EXPECT_TRUE(back->unstretched.empty());
    // The clips were cut to one pass on the first read, so the saved file has no loop left to
    // report.
    EXPECT_TRUE(back->unlooped.empty());
    EXPECT_FALSE(back->project.foreign) << "the file is ours now";
    // The first operand matters: without it, two empty marks would compare equal and pass.
    EXPECT_TRUE(back->project.own_file && back->project.own_file == session::mark_of_file(path))
        << "and known as ours";
    expect_holds(c, back->project);
  }
}

// Works on path strings alone: neither the session nor the sounds are created, so candidates must
// list places without checking that they exist.
TEST(SessionForms, FileEntriesAreFoundWhereAUserWouldLook) {
  fixtures::TempDir dir;
  const std::string session = (dir.path / "Show.sesx").string();
  struct Look {
    const char* what;
    // The absolute path comes first and the relative one second; either may be empty.
    session::FileEntry entry;
    std::vector<std::string> first;  // the leading candidates, in order
  };
  const std::string d = dir.path.string();
  // For "Audio\01 Guitar.wav" the unchanged text comes first, since a backslash is a legal
  // character in a POSIX file name. Then come the path with slashes, the bare name beside the
  // session, and the bare name in "Show Files", which takes its name from Show.sesx.
  const Look looks[] = {
      {"stored absolute path first", {"/elsewhere/a.wav", "Show Files/a.wav"}, {"/elsewhere/a.wav", d + "/Show Files/a.wav"}},
      {"backslashes read as separators",
       {"", "Audio\\01 Guitar.wav"},
       {d + "/Audio\\01 Guitar.wav", d + "/Audio/01 Guitar.wav", d + "/01 Guitar.wav", d + "/Show Files/01 Guitar.wav"}},
      {"a Windows absolute path by its name",
       {"E:\\Projects\\dialogue.wav", ""},
       {"E:\\Projects\\dialogue.wav", d + "/dialogue.wav", d + "/Show Files/dialogue.wav"}},
  };
  for (const Look& l : looks) {
    SCOPED_TRACE(l.what);
    const std::vector<std::string> got = session::candidates(l.entry, session);
    // Without enough entries the iterator range below would run past the end. Further candidates
    // are allowed and not compared.
    ASSERT_GE(got.size(), l.first.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + ptrdiff_t(l.first.size())), l.first);
  }
}

// The settings text has no single spelling: rows vary the separators, the letter case, blanks
// inside names and the words for channels and byte order.
TEST(SessionForms, RawFormatSettings) {
  struct Row {
    const char* text;
    // Separate from having a value: a text can yield some settings and still be too little to
    // decode samples with.
    bool complete;
    uint32_t rate;
    uint16_t channels, bits;
    bool is_float, big;
  };
  // A text without any known setting gives no value at all. A missing depth stays 0, and a depth
  // of 12 is reported as read, yet neither counts as complete. "LittleEndian:0" is the same as big
  // endian.
  const Row rows[] = {
      {"Channels:2;BitDepth:16;SampleRate:48000", true, 48000, 2, 16, false, false},
      {"sample rate=44100, channels=mono, bits per sample=24, byte order=big", true, 44100, 1, 24, false, true},
      {"SampleRate:96000|Channels:Stereo|Format:Float|BitsPerSample:32|LittleEndian:0", true, 96000, 2, 32, true, true},
      {"Compression:0", false, 0, 0, 0, false, false},
      {"Channels:2;SampleRate:48000", false, 48000, 2, 0, false, false},
      {"Channels:2;BitDepth:12;SampleRate:48000", false, 48000, 2, 12, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::optional<session::RawFormat> f = session::raw_format(r.text);
    // One row expects no value, and it is picked by its text. The string_view makes this a
    // comparison of characters; two plain pointers would compare addresses.
    ASSERT_EQ(f.has_value(), std::string_view(r.text) != "Compression:0");
    if (!f) continue;
    EXPECT_EQ(f->complete(), r.complete);
    EXPECT_EQ(f->rate, r.rate);
    EXPECT_EQ(f->channels, r.channels);
    EXPECT_EQ(f->bits, r.bits);
    EXPECT_EQ(f->is_float, r.is_float);
    EXPECT_EQ(f->big_endian, r.big);
  }
}

namespace {

// A reader of the other programs' form, as small as theirs: the track's level is
// the first fader component met inside the track (volume × static gain, by
// index), mute is the parameter at index 1, pan is in hundredths.
struct OtherClip {
  // Doubles, because they are taken straight from attribute text; the whole frame numbers used
  // here are exact in a double.
  double start = 0, end = 0, in = 0, fade_in = 0, fade_out = 0;
  // Both start at 1, so a component that writes just one of the two factors leaves the product
  // unchanged. The odd spelling avoids the keyword.
  double volume = 1, statik = 1;
};
struct OtherTrack {
  double volume = 1, statik = 1, pan = 0;
  // Once level_found is set, later fader components in the track, including those inside clips,
  // can no longer change its level.
  bool level_found = false, mute = false;
  std::vector<OtherClip> clips;
};

// Walks the tags in document order with a few flags instead of a tree. This suffices for the files
// we write, and makes the result depend on the order of elements, which is the property under
// test.
std::vector<OtherTrack> read_other_form(const std::string& doc) {
  std::vector<OtherTrack> tracks;
  // The groups are the closing slash, the element name, the attribute text and the slash of an
  // empty element. The XML declaration and comments do not match, because a name must start with a
  // letter.
  const std::regex tag(R"(<(/?)([A-Za-z][\w:.-]*)((?:\s+[\w:.-]+="[^"]*")*)\s*(/?)>)");
  // The backslash before the last quote separates it from the bracket; together the two would end
  // the raw string early.
  const std::regex attr(R"(([\w:.-]+)="([^"]*)\")");
  bool in_track = false, in_clip = false;
  std::string comp, comp_cid;
  bool comp_is_track_level = false;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const std::string name = m[2];
    const bool closing = m[1] == "/", empty = m[4] == "/";
    std::map<std::string, std::string> a;
    // Needs a name of its own: the attribute iterators point into this string, so a temporary
    // would leave them dangling.
    const std::string as = m[3];
    for (auto j = std::sregex_iterator(as.begin(), as.end(), attr); j != std::sregex_iterator(); ++j) a[(*j)[1]] = (*j)[2];
    // An absent attribute counts as 0, while text that is not a number throws and fails the test.
    auto num = [&](const char* k) { return a.count(k) ? std::stod(a[k]) : 0.0; };
    if (closing) {
      if (name == "audioTrack") in_track = false;
      if (name == "audioClip") in_clip = false;
      // Cleared so that a parameter outside a component is not credited to the one before it.
      if (name == "component") comp.clear(), comp_is_track_level = false;
      continue;
    }
    if (name == "audioTrack") {
      tracks.emplace_back();
      // An empty element still counts as a track, but has no closing tag to reset the flag, so the
      // flag must not be set.
      in_track = !empty;
    } else if (!in_track) {
      // Skips what lies outside audio tracks, so the master's fader cannot be taken for a track's
      // level.
      continue;
    } else if (name == "audioClip") {
      tracks.back().clips.push_back({num("startPoint"), num("endPoint"), num("sourceInPoint")});
      in_clip = !empty;
    } else if (name == "fadeIn" && in_clip) {
      tracks.back().clips.back().fade_in = num("endPoint") - num("startPoint");
    } else if (name == "fadeOut" && in_clip) {
      tracks.back().clips.back().fade_out = num("endPoint") - num("startPoint");
    } else if (name == "component") {
      comp = a["id"], comp_cid = a["componentID"];
      // The first fader in the track wins. If a clip's fader were written ahead of the track's,
      // the clip's gain would be read as the track level and the comparison in the test below
      // would fail.
      comp_is_track_level = comp_cid == "Audition.Fader" && !tracks.back().level_found;
      if (comp_is_track_level) tracks.back().level_found = true;
    } else if (name == "parameter") {
      const int index = a.count("index") ? std::stoi(a["index"]) : -1;
      const double v = num("parameterValue");
      OtherTrack& t = tracks.back();
      // Index 1 is the static gain; any other index, or none, goes to the volume.
      if (comp_is_track_level) (index == 1 ? t.statik : t.volume) = v;
      if (in_clip && comp == "clipGain") (index == 1 ? t.clips.back().statik : t.clips.back().volume) = v;
      if (!in_clip && comp == "trackMute" && index == 1) t.mute = v >= 0.5;
      // Hundredths to the project's scale: -25 becomes -0.25.
      if (!in_clip && comp == "trackPan") t.pan = v / 100;
    }
  }
  return tracks;
}

}  // namespace

// Saves a project built in memory and compares it with what read_other_form finds, so the check
// does not rest on our own reader, which might share a mistake with the writer.
TEST(SessionForms, OurSessionReadByTheOtherFormGivesEveryLevelAndPosition) {
  multitrack::Project p = multitrack::Project::empty(48000, 2, 24);
  const float vols[] = {-6.0f, 3.5f, 0.0f};
  const float pans[] = {-0.25f, 0.3f, 0.0f};
  const bool mutes[] = {true, false, true};
  // The third track gets no clips, which shows that a track without any is still written and
  // counted.
  for (size_t t = 0; t < 3; ++t) {
    p.add_track("T" + std::to_string(t));
    p.tracks[t].volume_db = vols[t], p.tracks[t].pan = pans[t], p.tracks[t].mute = mutes[t];
  }
  // Clip gains that differ from the track levels, so a level read from a clip shows.
  p.add_clip(0, "a", tone(2, 20000, 48000, 1), 1000);
  p.add_clip(0, "b", tone(1, 9000, 48000, 2), 30000);
  p.add_clip(1, "c", tone(2, 12000, 48000, 3), 0);
  struct Set {
    size_t t, i;
    uint64_t offset, len, fade_in, fade_out;
    float gain;
  };
  // Each part fits its sound, as 500 + 15000 does in 20000 frames, so nothing needs cutting on the
  // save. Clip "a" ends at 16000, before "b" starts at 30000, so the saved start order equals the
  // order of adding and the indexes below match.
  for (const Set& s : {Set{0, 0, 500, 15000, 1200, 800, -3.0f}, Set{0, 1, 0, 9000, 0, 4000, 2.0f},
                       Set{1, 0, 2000, 6000, 3000, 0, -12.5f}}) {
    multitrack::Clip& c = p.tracks[s.t].clips[s.i];
    c.offset = s.offset, c.len = s.len, c.fade_in = s.fade_in, c.fade_out = s.fade_out, c.gain_db = s.gain;
  }
  fixtures::TempDir dir;
  const std::string path = (dir.path / "Ours.sesx").string();
  ASSERT_TRUE(session::save(p, path).ok());
  const std::vector<OtherTrack> read = read_other_form(sesx_test::read_text(path));
  ASSERT_EQ(read.size(), p.tracks.size());
  for (size_t t = 0; t < read.size(); ++t) {
    SCOPED_TRACE(t);
    const multitrack::Track& tr = p.tracks[t];
    // The level is the product of both factors, so the writer may split it between them in any
    // way.
    EXPECT_NEAR(db(read[t].volume * read[t].statik), tr.volume_db, 1e-4);
    EXPECT_NEAR(read[t].pan, tr.pan, 1e-6);
    EXPECT_EQ(read[t].mute, tr.mute);
    ASSERT_EQ(read[t].clips.size(), tr.clips.size());
    for (size_t i = 0; i < tr.clips.size(); ++i) {
      const multitrack::Clip& c = tr.clips[i];
      const OtherClip& o = read[t].clips[i];
      EXPECT_NEAR(db(o.volume * o.statik), c.gain_db, 1e-4);
      EXPECT_EQ(o.start, double(c.start));
      EXPECT_EQ(o.in, double(c.offset));
      // The file holds an end point rather than a length: clip "a" runs from 1000 to 16000, which
      // gives back 15000.
      EXPECT_EQ(o.end - o.start, double(c.len));
      EXPECT_EQ(o.fade_in, double(c.fade_in));
      EXPECT_EQ(o.fade_out, double(c.fade_out));
    }
  }
}
