// Reading session files: the attribute forms, a hand-written Audition session,
// the round trip through the writer, hostile input, and the fuzzing corpus.
#include "multitrack/session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>
#include <functional>

#include "base/fileio.h"
#include "session_fixtures.h"

namespace fs = std::filesystem;
using sesx_test::tone;

namespace {

// Parses and builds a document with every file entry a sound of `frames` stereo
// frames at `rate`, except entries whose relative path is "missing".
session::Opened open_doc(const std::string& doc, uint32_t fallback = 44100, size_t frames = 100000,
                         uint32_t rate = 44100) {
  // Goes through parse and build directly instead of load, so the cases need neither a session nor
  // sounds on disk.
  Result<session::Parsed> p = session::parse(doc);
  // A fatal assertion cannot be used in a function that returns a value, hence the soft check
  // followed by an empty result.
  EXPECT_TRUE(p.ok()) << p.error();
  if (!p.ok()) return {};
  // The callback stands in for decoding a file. Returning null is how it says that the sound could
  // not be had, which makes build list the entry as missing.
  return session::build(*p, fallback, [&](const session::FileEntry& f) -> std::shared_ptr<audio::Buffer> {
    if (f.relative == "missing") return nullptr;
    // Makes a new buffer on each call, so clips can share a sound only if build keeps the one it
    // got for an entry.
    return std::make_shared<audio::Buffer>(tone(2, frames, rate, 1));
  });
}

// A document of one track holding `track` and one clip holding `clip`.
std::string doc_with(const std::string& session_attrs, const std::string& track, const std::string& clip,
                     const std::string& clip_attrs = R"(startPoint="0" endPoint="1000")") {
  // The track text comes after a first name of "T". A case that passes another trackParameters
  // block therefore also expects the later name to win.
  return R"(<?xml version="1.0"?><sesx><session )" + session_attrs +
         R"(><tracks><audioTrack><trackParameters><name>T</name></trackParameters>)" + track +
         R"(<audioClip fileID="0" name="c" )" + clip_attrs + ">" + clip +
         R"(</audioClip></audioTrack></tracks></session><files><file id="0" relativePath="a.wav"/></files></sesx>)";
}

// Returns a reference into the opened session, so that session must outlive it.
const multitrack::Clip& only_clip(const session::Opened& o) {
  // Static, because a reference to it is returned. With this empty clip, a case that loses its
  // clip fails on its expectations instead of indexing an empty list.
  static const multitrack::Clip none;
  if (o.project.tracks.empty() || o.project.tracks[0].clips.empty()) return none;
  return o.project.tracks[0].clips[0];
}

// The parameter has neither index nor name, so cases built with this also cover a value that can
// be told only by its component.
std::string comp(const char* id, const char* value) {
  return std::string(R"(<component id=")") + id + R"("><parameter parameterValue=")" + value + R"("/></component>)";
}

}  // namespace

// Each row is a small document and a check on what is built from it. The rows pin down how odd,
// absent or contradictory values are settled, so a change in the reader should break the row that
// names the rule.
TEST(SessionLoad, AttributeForms) {
  struct Case {
    const char* what;
    std::string doc;
    // The check gets the whole opened session, because some rows look at the list of missing files
    // and not just at the project.
    std::function<void(const session::Opened&)> check;
  };
  // Expected levels follow from the factors: 0.5 is -6.0206 dB, and 0.5 times a static gain of 0.5
  // is 0.25, or -12.0412 dB. Pan is in hundredths, so -150 would be -1.5 and is held at -1. An
  // unusable bit depth becomes 32.
  const Case cases[] = {
      {"bit depth with a plus", doc_with(R"(bitDepth="+24")", "", ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.bits, 24); }},
      {"bit depth out of range", doc_with(R"(bitDepth="70000")", "", ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.bits, 32); }},
      {"bit depth not a number", doc_with(R"(bitDepth="abc")", "", ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.bits, 32); }},
      {"mute at one half", doc_with("", comp("trackMute", "0.5"), ""),
       [](const session::Opened& o) { EXPECT_TRUE(o.project.tracks[0].mute); }},
      {"mute just under one half", doc_with("", comp("trackMute", "0.49"), ""),
       [](const session::Opened& o) { EXPECT_FALSE(o.project.tracks[0].mute); }},
      {"pan past the left", doc_with("", comp("trackPan", "-150"), ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.tracks[0].pan, -1.0f); }},
      {"volume unreadable is silence", doc_with("", comp("trackVolume", "abc"), ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.tracks[0].volume_db, -60.0f); }},
      {"volume not finite keeps unity", doc_with("", comp("trackVolume", "inf"), ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.tracks[0].volume_db, 0.0f); }},
      {"pan not a number is centred", doc_with("", comp("trackPan", "nan"), ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.tracks[0].pan, 0.0f); }},
      {"beat list", doc_with("", "", R"(<quillonBeats bpm="0" beats="100:2, 200 ,x:3,300:"/>)"),
       [](const session::Opened& o) {
         // Blanks around an entry are ignored, and a missing number after the position counts as
         // 1. The entry "x:3" has no position and is dropped without spoiling its neighbours.
         EXPECT_EQ(only_clip(o).beats, (std::vector<beats::Beat>{{100, 2}, {200, 1}, {300, 1}}));
         // A bpm of 0 means that no tempo is known, not a tempo of zero.
         EXPECT_FALSE(only_clip(o).tempo);
       }},
      {"keyframe by time and parameterValue, in any clip component",
       doc_with("", "",
                R"(<component id="fx"><parameter><parameterKeyframe time="10" parameterValue="0.5"/></parameter></component>)"
                R"(<component id="clipGain"><parameter parameterValue="0.25"><parameterKeyframe sampleOffset="-50" value="2"/></parameter></component>)",
                R"(startPoint="0" endPoint="1000" sourceInPoint="100")"),
       [](const session::Opened& o) {
         // Keyframes in the file count from the clip's in point, here 100, so -50 lands on 50 and
         // 10 on 110. The first in the document is thus the second in time, which makes the
         // sorting visible.
         const multitrack::Clip& c = only_clip(o);
         ASSERT_EQ(c.keyframes.size(), 2u);
         EXPECT_EQ(c.keyframes[0].pos, 50u);  // sorted by frame
         EXPECT_EQ(c.keyframes[0].factor, 2.0f);
         EXPECT_EQ(c.keyframes[1].pos, 110u);
         EXPECT_EQ(c.keyframes[1].factor, 0.5f);
         // The gain comes from the clipGain parameter alone: 0.25 is -12.0412 dB. The effect's
         // component adds a keyframe but leaves the gain as it is.
         EXPECT_NEAR(c.gain_db, -12.0412f, 1e-3);
       }},
      {"keyframes of track components are not the clip's",
       doc_with("", R"(<component id="trackVolume"><parameter parameterValue="1"><parameterKeyframe time="5"/></parameter></component>)", ""),
       [](const session::Opened& o) { EXPECT_TRUE(only_clip(o).keyframes.empty()); }},
      {"fade-out ending before it starts", doc_with("", "", R"(<fadeOut startPoint="900" endPoint="100"/>)"),
       [](const session::Opened& o) { EXPECT_EQ(only_clip(o).fade_out, 0u); }},
      {"96000 read at the fallback rate, positions scaled",
       doc_with(R"(sampleRate="96000")", "", R"(<fadeIn startPoint="0" endPoint="9600"/>)",
                R"(startPoint="96000" endPoint="192000" sourceInPoint="960")"),
       [](const session::Opened& o) {
         // The session's 96000 is not kept as the project rate, so each position is multiplied by
         // 44100/96000: 96000 becomes 44100, the end 192000 becomes 88200, the in point 960
         // becomes 441 and the fade 9600 becomes 4410.
         EXPECT_EQ(o.project.rate, 44100u);
         const multitrack::Clip& c = only_clip(o);
         EXPECT_EQ(c.start, 44100u);
         EXPECT_EQ(c.len, 44100u);
         EXPECT_EQ(c.offset, 441u);
         EXPECT_EQ(c.fade_in, 4410u);
         EXPECT_EQ(c.source->buf.rate, 44100u);
       }},
      {"48000.0 is 48000", doc_with(R"(sampleRate="48000.0")", "", "", R"(startPoint="480" endPoint="960")"),
       [](const session::Opened& o) {
         EXPECT_EQ(o.project.rate, 48000u);
         EXPECT_EQ(only_clip(o).start, 480u);
       }},
      {"an empty audioTrack adds no track; a clip outside tracks is ignored",
       R"(<sesx><session><tracks><audioTrack/><audioClip fileID="0" endPoint="5"/><audioTrack><audioClip fileID="0" endPoint="5"/></audioTrack></tracks></session><files><file id="0" relativePath="a"/></files></sesx>)",
       [](const session::Opened& o) {
         // Two elements must leave no trace here: the empty track and the clip that stands
         // directly under tracks. What remains has no names, so it shows the default ones.
         ASSERT_EQ(o.project.tracks.size(), 1u);
         EXPECT_EQ(o.project.tracks[0].name, "Track");
         EXPECT_EQ(o.project.tracks[0].clips.size(), 1u);
         EXPECT_EQ(o.project.tracks[0].clips[0].name, "Clip");
       }},
      {"repeated file ids: the later entry counts",
       R"(<sesx><session><tracks><audioTrack><audioClip fileID="3" endPoint="5"/></audioTrack></tracks></session><files><file id="3" relativePath="missing"/><file id="3" relativePath="b"/><file id="4" relativePath="missing"/></files></sesx>)",
       [](const session::Opened& o) {
         // The first entry for id 3 is missing and the second is found. A single name in the list
         // below therefore comes from id 4, and the replaced entry is not reported.
         EXPECT_EQ(o.project.tracks[0].clips.size(), 1u);
         EXPECT_EQ(o.missing, std::vector<std::string>{"missing"}) << "an unused missing file is still listed";
       }},
      {"references decoded in names", doc_with("", "<trackParameters><name>Rock &amp; Roll Caf&#233;</name></trackParameters>", ""),
       [](const session::Opened& o) { EXPECT_EQ(o.project.tracks[0].name, "Rock & Roll Café"); }},
      {"a track's name is its own, not that of an effect or send inside it, and may be character data",
       R"(<sesx><session><tracks><audioTrack><trackParameters><name>Lead <!-- c -->Vox<?pi x?></name></trackParameters>)"
       R"(<effectsRack><component id="fx"><name>Reverb</name></component></effectsRack><sendRack><send><name>Send A</name></send></sendRack></audioTrack>)"
       R"(<audioTrack><trackParameters><name><![CDATA[R&B <Mix>]]></name></trackParameters></audioTrack></tracks></session></sesx>)",
       [](const session::Opened& o) {
         // The comment and the processing instruction split the first name into pieces, which must
         // be joined without losing the blank after "Lead".
         ASSERT_EQ(o.project.tracks.size(), 2u);
         EXPECT_EQ(o.project.tracks[0].name, "Lead Vox");
         EXPECT_EQ(o.project.tracks[1].name, "R&B <Mix>");
       }},
      {"a session or file element inside something unknown is not the document's",
       R"(<sesx><session sampleRate="48000"><tracks><audioTrack><audioClip fileID="0" endPoint="5"/></audioTrack></tracks>)"
       R"(<history><session sampleRate="22050"/></history></session><files><file id="0" relativePath="a"/></files>)"
       R"(<recent><file id="0" relativePath="missing"/></recent></sesx>)",
       [](const session::Opened& o) {
         // The stray elements come later in the document, and a later file entry normally replaces
         // an earlier one with the same id. Taking them in would change the rate and make file 0
         // missing.
         EXPECT_EQ(o.project.rate, 48000u);
         EXPECT_TRUE(o.missing.empty());
         EXPECT_TRUE(only_clip(o).source);
       }},
      {"file ids that are not the same whole number stay apart",
       R"(<sesx><session><tracks><audioTrack><audioClip fileID="0" endPoint="5"/><audioClip fileID="-1" startPoint="10" endPoint="15"/>)"
       R"(<audioClip fileID="1e30" startPoint="20" endPoint="25"/><audioClip fileID="1.0" startPoint="30" endPoint="35"/></audioTrack></tracks></session>)"
       R"(<files><file id="0" relativePath="a"/><file id="-1" relativePath="missing"/><file id="2e30" relativePath="b"/><file id="1" relativePath="c"/></files></sesx>)",
       [](const session::Opened& o) {
         // The ids 1e30 and 2e30 both lie beyond any integer type. If they were clamped to a
         // largest value they would become equal, and the third clip would wrongly play sound "b".
         const auto& clips = o.project.tracks.at(0).clips;
         ASSERT_EQ(clips.size(), 3u) << "the clip of an id without an entry is skipped";
         EXPECT_TRUE(clips[0].source) << "file 0 keeps its own sound";
         ASSERT_TRUE(clips[1].offline);
         EXPECT_EQ(clips[1].offline->relative, "missing");
         EXPECT_TRUE(clips[2].source) << "1.0 is file 1";
         // The start tells which clip this is: 30 belongs to the fourth in the document, so the
         // one at 20 was the one skipped.
         EXPECT_EQ(clips[2].start, 30u);
         EXPECT_EQ(o.missing, std::vector<std::string>{"missing"});
       }},
      {"huge, infinite and undefined positions are capped at a day",
       doc_with("", "", R"(<fadeIn startPoint="0" endPoint="1e30"/><parameterKeyframe sampleOffset="inf"/><quillonBeats beats="1e300:1"/>)",
                R"(startPoint="1e30" endPoint="inf" sourceInPoint="nan")"),
       [](const session::Opened& o) {
         const multitrack::Clip& c = only_clip(o);
         // The suffix on 24 makes the product 64 bits wide; 3810240000 does not fit a signed
         // 32-bit integer.
         const uint64_t day = 24ull * 3600 * 44100;
         EXPECT_EQ(c.start, day);
         EXPECT_EQ(c.offset, 0u);
         // The length is bound by the sound, which open_doc makes 100000 frames long, and not by
         // the cap of a day.
         EXPECT_EQ(c.len, 100000u);
         EXPECT_EQ(c.fade_in, c.len);
         // Keyframes and beats are held to the cap alone and may lie beyond the end of the sound.
         EXPECT_EQ(c.keyframes.at(0).pos, day);
         EXPECT_EQ(c.beats.at(0).pos, day);
       }},
      {"a parameter's name counts before its index, in any case",
       doc_with("", R"(<component id="trackFader"><parameter index="1" name="VOLUME" parameterValue="0.5"/><parameter index="0" name="static gain" parameterValue="0.5"/></component>)", ""),
       [](const session::Opened& o) { EXPECT_NEAR(o.project.tracks[0].volume_db, -12.0412f, 1e-3); }},
      {"a fader's other parameters are not its level",
       doc_with("", R"(<component id="trackFader"><parameter index="0" name="volume" parameterValue="0.5"/><parameter index="2" name="gang" parameterValue="0.1"/><parameter index="3" parameterValue="0.1"/></component>)", ""),
       [](const session::Opened& o) { EXPECT_NEAR(o.project.tracks[0].volume_db, -6.0206f, 1e-3); }},
      {"both level forms: the fader's alone, whichever comes first",
       doc_with("", comp("trackVolume", "0.25") + R"(<component id="trackFader"><parameter index="0" parameterValue="0.5"/></component>)" + comp("trackVolume", "0.25"), ""),
       [](const session::Opened& o) { EXPECT_NEAR(o.project.tracks[0].volume_db, -6.0206f, 1e-3); }},
      {"a mute component's other named parameters are not the mute",
       doc_with("", R"(<component id="trackMute"><parameter index="1" name="solo" parameterValue="1"/><parameter index="2" name="gang" parameterValue="1"/></component>)", ""),
       [](const session::Opened& o) { EXPECT_FALSE(o.project.tracks[0].mute); }},
      {"the master's fader", R"(<sesx><session><tracks><masterTrack><trackAudioParameters><component id="trackFader"><parameter index="0" name="volume" parameterValue="0.5"/><parameter index="1" name="static gain" parameterValue="0.5"/></component></trackAudioParameters></masterTrack></tracks></session></sesx>)",
       [](const session::Opened& o) { EXPECT_NEAR(o.project.master_db, -12.0412f, 1e-3); }},
      {"a clip past its sound starts at the last frame",
       doc_with("", "", "", R"(startPoint="0" endPoint="500000" sourceInPoint="200000")"),
       [](const session::Opened& o) {
         // The in point 200000 lies past a sound of 100000 frames. It moves to the last frame,
         // 99999, which leaves one frame to play, so that a clip is at least one frame long.
         EXPECT_EQ(only_clip(o).offset, 99999u);
         EXPECT_EQ(only_clip(o).len, 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(open_doc(c.doc));
  }
}

// Three clips in two tracks refer to one file entry. The callback in open_doc would give a new
// buffer on a second request, so equal sources mean that the entry was turned into a sound once
// and shared.
TEST(SessionLoad, ClipsOfOneFileShareOneSound) {
  const std::string doc =
      R"(<sesx><session><tracks><audioTrack><audioClip fileID="0" endPoint="5"/><audioClip fileID="0" startPoint="10" endPoint="20"/></audioTrack>)"
      R"(<audioTrack><audioClip fileID="0" endPoint="5"/></audioTrack></tracks></session><files><file id="0" relativePath="a"/></files></sesx>)";
  const session::Opened o = open_doc(doc);
  ASSERT_EQ(o.project.tracks.size(), 2u);
  const multitrack::SourceRef s = o.project.tracks[0].clips[0].source;
  EXPECT_EQ(o.project.tracks[0].clips[1].source, s);
  EXPECT_EQ(o.project.tracks[1].clips[0].source, s);
}

// Reads a fixture through load, with a real sound on disk, and so covers the file lookup that the
// table above bypasses. One of its two files is left out on purpose.
TEST(SessionLoad, AuditionSession) {
  fixtures::TempDir dir;
  fs::copy_file(QUILLON_SOURCE_DIR "/tests/multitrack/fixtures/audition.sesx", dir.path / "Interview.sesx");
  fs::create_directories(dir.path / "Interview Files");
  const audio::Buffer voice = tone(1, 96000, 48000, 3);
  // Just voice.wav is written. The entry for lost.wav has to be reported and its clip kept
  // offline.
  ASSERT_TRUE(audio::save_wav(voice, dir / "Interview Files/voice.wav", true).ok());
  Result<session::Opened> o = session::load(dir / "Interview.sesx", 44100);
  ASSERT_TRUE(o.ok()) << o.error();
  const multitrack::Project& p = o->project;
  EXPECT_EQ(o->missing, std::vector<std::string>{"Interview Files/lost.wav"});
  EXPECT_EQ(p.rate, 48000u);
  EXPECT_EQ(p.bits, 24);
  EXPECT_EQ(p.channels, 2);
  EXPECT_NEAR(p.master_db, -6.0f, 1e-4);
  EXPECT_EQ(p.path, dir / "Interview.sesx");
  ASSERT_EQ(p.tracks.size(), 1u) << "the bus track is not an audio track";
  const multitrack::Track& t = p.tracks[0];
  EXPECT_EQ(t.name, "Host & Guest") << "CDATA text and outer blanks left out";
  EXPECT_TRUE(t.solo);
  EXPECT_NEAR(t.volume_db, -3.0f, 1e-4) << "the dynamics effect's parameter is not the track volume";
  EXPECT_EQ(t.pan, -0.25f);
  // Fatal, because both clips are taken by index below.
  ASSERT_EQ(t.clips.size(), 2u) << "the clip of the lost file stays, offline";
  const multitrack::Clip& lost = t.clips[1];
  EXPECT_EQ(lost.name, "Lost take");
  EXPECT_FALSE(lost.source);
  ASSERT_TRUE(lost.offline);
  EXPECT_EQ(lost.offline->relative, "Interview Files/lost.wav");
  EXPECT_EQ(lost.offline->absolute, "/nonexistent/Interview Files/lost.wav");
  // Without a sound there is nothing to limit the clip against, and its stored position and length
  // are kept.
  EXPECT_EQ(std::tie(lost.start, lost.offset, lost.len), std::tuple(80000u, 0u, 16000u));
  const multitrack::Clip& c = t.clips[0];
  EXPECT_EQ(c.name, "Voice");
  EXPECT_EQ(c.start, 24000u);
  EXPECT_EQ(c.offset, 4800u);
  EXPECT_EQ(c.len, 48000u);
  EXPECT_EQ(c.fade_in, 2400u);
  EXPECT_NEAR(c.gain_db, -6.0206f, 1e-3);
  ASSERT_EQ(c.keyframes.size(), 3u);
  EXPECT_EQ(c.keyframes[0].pos, 4800u);
  // Positions count from the start of the sound, so the first keyframe lies on the clip's offset,
  // 4800, and this one 12000 frames after it.
  EXPECT_EQ(c.keyframes[1].pos, 16800u);
  EXPECT_EQ(c.keyframes[1].factor, 0.75f);
  EXPECT_EQ(c.keyframes[2].pos, 28800u);
  // The mono sound must come back sample for sample.
  EXPECT_EQ(c.source->buf, voice);
  EXPECT_TRUE(p.foreign) << "its effects, bus, colour and notes would be lost by a save over it";
}

// Fills a project with values that the format holds exactly, values it has to limit, and state it
// does not store, then saves and loads it. The expectations show which kind each one is.
TEST(SessionLoad, RoundTripThroughTheWriter) {
  fixtures::TempDir dir;
  multitrack::Project p = multitrack::Project::empty(48000, 1, 24);
  p.master_db = -80.0f;  // comes back at the floor
  p.add_track("  Padded  ");
  p.add_track("");
  const size_t t = p.add_track("Rock & \"Roll\" <'x'>");
  // Two clips get this same source, which is what the checks on sharing and on the number of
  // written files rely on.
  auto shared = p.make_source(tone(2, 5000, 48000, 1));
  // Added before the clip that starts at 100, so the list is out of start order when it is saved.
  p.add_clip_over(t, "B & <b>", shared, 900);
  p.add_clip_over(t, "", shared, 100);
  p.add_clip(0, " spaced ", tone(1, 3000, 48000, 2), 10);
  // The references to the clips are taken after the last clip of this track is added, because a
  // growing list may move its elements.
  multitrack::Clip& b = p.tracks[t].clips[0];
  b.offset = 100, b.len = 2000, b.fade_in = 300, b.fade_out = 400, b.gain_db = -6.0f;
  // The first keyframe, at 50, lies before the clip's offset of 100. It must survive even though
  // it falls outside the part played.
  b.keyframes = {{50, 0.5f}, {1000, 1.25f}};
  // Deliberately not sorted, to show that beats, unlike keyframes, keep their stored order.
  b.beats = {{200, 2}, {100, 1}};
  b.tempo = 123.5f;
  multitrack::Clip& a = p.tracks[t].clips[1];
  a.len = 4000;
  a.fade_out = 4500;  // longer than the clip, as an edit can leave it
  // A tempo that is not positive comes back as no tempo.
  a.tempo = -5.0f;
  p.tracks[t].volume_db = -4.5f, p.tracks[t].pan = 0.3f, p.tracks[t].mute = true, p.tracks[t].solo = true;
  p.tracks[1].volume_db = -90.0f;
  // The selection is a state of the running program and not of the file; after loading it is 0
  // again.
  p.selected_track = 2;
  const std::string path = dir / "Round.sesx";
  ASSERT_TRUE(session::save(p, path).ok());
  Result<session::Opened> o = session::load(path, 44100);
  ASSERT_TRUE(o.ok()) << o.error();
  const multitrack::Project& q = o->project;
  EXPECT_TRUE(o->missing.empty());
  EXPECT_EQ(q.rate, 48000u);
  EXPECT_EQ(q.channels, 1);
  EXPECT_EQ(q.bits, 24);
  // Levels have a floor of -60 dB, so both the master's -80 and the second track's -90 come back
  // as -60.
  EXPECT_EQ(q.master_db, -60.0f);
  EXPECT_EQ(q.selected_track, 0u);
  EXPECT_FALSE(q.current_clip);
  ASSERT_EQ(q.tracks.size(), 3u);
  // Track names lose their outer blanks, and a blank one becomes "Track".
  EXPECT_EQ(q.tracks[0].name, "Padded");
  EXPECT_EQ(q.tracks[1].name, "Track");
  EXPECT_EQ(q.tracks[1].volume_db, -60.0f);
  EXPECT_EQ(q.tracks[2].name, p.tracks[2].name);
  EXPECT_NEAR(q.tracks[2].volume_db, -4.5f, 1e-4);
  EXPECT_EQ(q.tracks[2].pan, 0.3f);
  EXPECT_TRUE(q.tracks[2].mute);
  EXPECT_TRUE(q.tracks[2].solo);
  EXPECT_EQ(q.tracks[0].clips.at(0).name, " spaced ") << "clip names keep their blanks";
  ASSERT_EQ(q.tracks[2].clips.size(), 2u);
  // The clips have changed places: the one starting at 100 is now first, although it was added
  // second.
  const multitrack::Clip& qa = q.tracks[2].clips[0];  // start order
  const multitrack::Clip& qb = q.tracks[2].clips[1];
  EXPECT_EQ(qa.name, "Clip");
  EXPECT_EQ(qa.start, 100u);
  EXPECT_EQ(qa.len, 4000u);
  // The fade of 4500 is limited to the clip's 4000 frames.
  EXPECT_EQ(qa.fade_out, 4000u) << "the overlong fade-out survives as the whole clip";
  EXPECT_FALSE(qa.tempo);
  EXPECT_EQ(qb.name, "B & <b>");
  EXPECT_EQ(qb.start, 900u);
  EXPECT_EQ(qb.offset, 100u);
  EXPECT_EQ(qb.len, 2000u);
  EXPECT_EQ(qb.fade_in, 300u);
  EXPECT_EQ(qb.fade_out, 400u);
  // Compared with a tolerance because the gain is stored as a linear factor, while tempo and
  // keyframe factors are expected back exactly.
  EXPECT_NEAR(qb.gain_db, -6.0f, 1e-4);
  EXPECT_EQ(qb.tempo, 123.5f);
  EXPECT_EQ(qb.beats, b.beats) << "in the order stored";
  ASSERT_EQ(qb.keyframes.size(), 2u);
  EXPECT_EQ(qb.keyframes[0].pos, 50u);
  EXPECT_EQ(qb.keyframes[0].factor, 0.5f);
  EXPECT_EQ(qb.keyframes[1].factor, 1.25f);
  EXPECT_EQ(qa.source, qb.source) << "a shared sound stays shared";
  EXPECT_EQ(qa.source->buf, shared->buf);
  // Three clips but two sounds: the shared one is written once, and the clip on the first track
  // has its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "Round Files"), fs::directory_iterator{}), 2);
  EXPECT_FALSE(q.foreign) << "a file of our own holds nothing a save drops";
}

// Whatever a save would not write back marks the session as another program's;
// our own files (the golden files, a save of a session with every feature) never.
TEST(SessionLoad, ASessionHoldingWhatASaveDropsIsForeign) {
  // These files are the writer's expected output, so a load that calls one of them foreign means
  // that the reader does not know something the writer writes.
  for (const char* golden : {"worked.sesx", "no_tracks.sesx", "fade_out_past_start.sesx", "escapes.sesx",
                             "long_name.sesx"}) {
    Result<session::Opened> o = session::load(sesx_test::golden_path(golden), 44100);
    ASSERT_TRUE(o.ok()) << golden << ": " << o.error();
    EXPECT_FALSE(o->project.foreign) << golden;
  }

  fixtures::TempDir dir;
  multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
  p.add_track("T");
  p.add_clip(0, "Take", tone(2, 4000, 44100, 1), 0);
  multitrack::Clip& c = p.tracks[0].clips[0];
  // Uses the optional features of a clip, so that writing them is shown not to make a session
  // foreign.
  c.fade_in = 100, c.fade_out = 200, c.mute = true, c.tempo = 100.0f;
  c.keyframes = {{10, 0.5f}};
  p.markers = {{0, 10, "Cue"}};
  ASSERT_TRUE(session::save(p, dir / "Ours.sesx").ok());
  // The rows below edit this text, so each differs from a session known to be ours in one place.
  const std::string ours = sesx_test::read_text(dir / "Ours.sesx");

  struct Row {
    const char* what;
    // The text is matched literally against the writer's output, including its order of
    // attributes. A change in the writer may need the same change here.
    std::string from, to;  // the first `from` of our file becomes `to`
  };
  const std::string fader = R"(<parameter index="0" name="volume" parameterValue="1"/>)";
  // The first row changes nothing and is the control; without it, a reader that called everything
  // foreign would pass. The other rows each add or alter one thing that a save would not write
  // back.
  const Row rows[] = {
      {"our own file", "", ""},
      {"an unknown element", R"(<trackInput inputID="-1"/>)", R"(<trackInput inputID="-1"/><send bus="10002"/>)"},
      {"an unknown attribute", "<audioClip ", R"(<audioClip colorIndex="3" )"},
      {"a colour", R"(trackHue="-1")", R"(trackHue="210")"},
      {"an effect", R"(<trackInput inputID="-1"/>)",
       R"(<trackInput inputID="-1"/><component id="trackEffect0" name="Reverb"><parameter index="0" parameterValue="3"/></component>)"},
      {"a parameter not read", fader, fader + R"(<parameter index="2" name="Balance" parameterValue="3"/>)"},
      {"track automation", fader,
       R"(<parameter index="0" name="volume" parameterValue="1"><parameterKeyframe sampleOffset="0" value="0.5"/></parameter>)"},
      {"the master's mute", R"(<trackOutput hardwareID="0" type="hardwareOutput"/>)",
       R"(<trackOutput hardwareID="0" type="hardwareOutput"/><component id="trackMute"><parameter name="mute" parameterValue="1"/></component>)"},
      {"a comment", "<tracks>", "<tracks><!-- mixed by Ann -->"},
      {"text", "<tracks>", "<tracks>loose words"},
      {"a known element out of its place", "<files>", "<files><name>Bin</name>"},
      {"an XMP packet", "</session>", "<xmpMetadata>&lt;x/&gt;</xmpMetadata></session>"},
      {"a clip before zero", R"(startPoint="0" zOrder)", R"(startPoint="-100" zOrder)"},
      {"a rate the session is converted from", R"(sampleRate="44100")", R"(sampleRate="96000")"},
      {"a file no clip plays", "</files>", R"(<file absolutePath="/nonexistent/b.wav" id="9"/></files>)"},
  };
  for (const Row& r : rows) {
    std::string text = ours;
    if (!r.from.empty()) {
      const size_t at = text.find(r.from);
      // A text that is no longer found stops the test here; otherwise the row would load an
      // unchanged file.
      ASSERT_NE(at, std::string::npos) << r.what;
      text.replace(at, r.from.size(), r.to);
    }
    // Written beside Ours.sesx, so that the sound is still found through the path stored in the
    // text.
    fixtures::write_file(dir / "Row.sesx", std::vector<uint8_t>(text.begin(), text.end()));
    Result<session::Opened> o = session::load(dir / "Row.sesx", 44100);
    ASSERT_TRUE(o.ok()) << r.what << ": " << o.error();
    // Foreign is expected exactly when the row replaced something.
    EXPECT_EQ(o->project.foreign, !r.from.empty()) << r.what;
    ASSERT_EQ(o->project.tracks.size(), 1u) << r.what;
    // Being foreign is a mark on the project and no reason to refuse content: the track and its
    // clip are still read.
    EXPECT_EQ(o->project.tracks[0].clips.size(), 1u) << r.what << ": read as before";
  }
}

// Covers files that must not be opened as sounds, documents that must be refused, and entities
// that must not be followed. A regression can show as a hang or as runaway memory, not just as a
// failed check.
TEST(SessionLoad, HostileInputEndsPromptlyInAnErrorOrAMissingEntry) {
  fixtures::TempDir dir;
  // Opening a named pipe for reading waits until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path / "folder");
  // The relative path leads nowhere, so the special file is the one thing the entry could be read
  // from. It is also the name expected in the missing list.
  auto table = [&](const std::string& abs) {
    return R"(<sesx><session><tracks><audioTrack><audioClip fileID="0" endPoint="5"/></audioTrack></tracks></session><files><file id="0" absolutePath=")" +
           abs + R"(" relativePath="missing"/></files></sesx>)";
  };
  for (const std::string& special : {dir / "fifo", std::string("/dev/zero"), dir / "folder"}) {
    const std::string doc = table(special);
    fixtures::write_file(dir / "s.sesx", std::vector<uint8_t>(doc.begin(), doc.end()));
    // A read that blocks (the pipe) or never ends (/dev/zero) would hang here.
    Result<session::Opened> o = session::load(dir / "s.sesx", 44100);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->missing, std::vector<std::string>{"missing"}) << special;
    ASSERT_EQ(o->project.tracks[0].clips.size(), 1u) << "kept, offline";
    EXPECT_FALSE(o->project.tracks[0].clips[0].source);
  }

  // Eight levels each repeat the one below ten times, so the last entity would expand to a hundred
  // million copies of the first. The document is otherwise well formed.
  const std::string bomb =
      R"(<?xml version="1.0"?><!DOCTYPE sesx [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">)"
      R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">)"
      R"(<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">)"
      R"(<!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;"><!ENTITY i "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">]>)"
      R"(<sesx><session><tracks><audioTrack><name>&i;</name></audioTrack></tracks></session></sesx>)";
  // The common opening for errors in the XML itself. Failures to read the text at all have
  // another, tested further down.
  const std::string xml = "The session file is not valid XML: ";
  const std::pair<const char*, std::string> bad[] = {
      {"truncated", "<sesx><session><tracks><audioTrack><name>T</na"},
      {"mismatched", "<sesx><session></sesx></session>"},
      {"undefined entity", "<sesx><session><name>&nope;</name></session></sesx>"},
      {"repeated attribute", R"(<sesx><session sampleRate="1" sampleRate="2"/></sesx>)"},
      {"entity bomb", bomb},
      {"nested too deeply", "<sesx>" + [] {
         // The tags are properly closed, so the depth of 20000 is the sole reason to refuse this
         // document.
         std::string d;
         for (int i = 0; i < 20000; ++i) d += "<x>";
         for (int i = 0; i < 20000; ++i) d += "</x>";
         return d;
       }() + "</sesx>"},
      {"empty", ""},
  };
  for (const auto& [what, doc] : bad) {
    Result<session::Parsed> r = session::parse(doc);
    ASSERT_FALSE(r.ok()) << what;
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests for a prefix.
    EXPECT_EQ(r.error().rfind(xml, 0), 0u) << what << ": " << r.error();
    EXPECT_NE(r.error().find("(line "), std::string::npos) << r.error();
  }
  // The byte FF cannot occur in UTF-8, and the error is of the reading kind, not the XML kind. The
  // hex escape ends at the angle bracket, which is not a hex digit.
  Result<session::Parsed> utf = session::parse("<sesx><session><name>\xff</name></session></sesx>");
  ASSERT_FALSE(utf.ok());
  EXPECT_EQ(utf.error().rfind("Could not read the session: ", 0), 0u) << utf.error();
  Result<session::Opened> none = session::load(dir / "nothing.sesx", 44100);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("Could not read the session: ", 0), 0u) << none.error();

  // An external entity is never fetched: the name keeps no text of it.
  fixtures::write_file(dir / "secret.txt", {'S', 'E', 'C', 'R', 'E', 'T'});
  // The document names an external DTD and is not standalone, so XML does not treat the undeclared
  // reference as an error here, unlike in the table above.
  const std::string ext = R"(<?xml version="1.0" standalone="no"?><!DOCTYPE sesx SYSTEM "none.dtd" [<!ENTITY x SYSTEM "file://)" +
                          (dir / "secret.txt") +
                          R"(">]><sesx><session><tracks><audioTrack><name>a&x;b &skipped;</name></audioTrack></tracks></session></sesx>)";
  const session::Opened o = open_doc(ext);
  ASSERT_EQ(o.project.tracks.size(), 1u);
  // The external entity leaves nothing between "a" and "b", while the undeclared one stays as it
  // was written.
  EXPECT_EQ(o.project.tracks[0].name, "ab &skipped;");
}

// Runs the corpus as an ordinary test: a document may be refused, but one that parses must build
// into clips that keep the limits checked below.
TEST(SessionLoad, FuzzingCorpusReadsSafely) {
  const fs::path dir = fs::path(QUILLON_SOURCE_DIR) / "fuzz" / "corpus" / "sesx";
  size_t n = 0, built = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Reads with a limit of 1048576 bytes, so a corpus file must stay within that to pass the next
    // check.
    Result<std::string> text = fileio::read_capped(e.path().string(), 1 << 20);
    ASSERT_TRUE(text.ok());
    Result<session::Parsed> p = session::parse(*text);
    ++n;
    if (!p.ok()) continue;
    // Gives each entry a sound of just 50 frames, so clips that ask for more have to be cut. As no
    // entry is missing, clips have a source that the checks can use.
    const session::Opened o = session::build(*p, 44100, [](const session::FileEntry&) {
      return std::make_shared<audio::Buffer>(tone(1, 50, 44100, 1));
    });
    for (const multitrack::Track& t : o.project.tracks)
      for (const multitrack::Clip& c : t.clips) {
        // These are the limits a built clip keeps: at least one frame, no frame past the end of
        // the sound, and fades that together fit into the clip.
        EXPECT_GE(c.len, 1u) << e.path();
        EXPECT_LE(c.offset + c.len, c.source->len()) << e.path();
        EXPECT_LE(c.fade_in + c.fade_out, c.len) << e.path();
      }
    ++built;
  }
  // Without these two counts, an empty folder or a corpus in which nothing parses would pass
  // without testing anything.
  EXPECT_GT(n, 0u);
  EXPECT_GT(built, 0u);
}

// Runs sesx-tool as a separate process and judges it by exit status, output and the files it
// leaves, which are then read with the library.
TEST(SessionTool, DemoAndResave) {
  fixtures::TempDir dir;
  const std::string tool = QUILLON_TEST_BIN_DIR "/sesx-tool";
  ASSERT_EQ(fixtures::run({tool, "demo", dir / "Demo.sesx"}).status, 0);
  EXPECT_TRUE(sesx_test::xmllint_ok(dir / "Demo.sesx"));
  Result<session::Opened> demo = session::load(dir / "Demo.sesx", 44100);
  ASSERT_TRUE(demo.ok()) << demo.error();
  ASSERT_EQ(demo->project.tracks.size(), 4u);
  EXPECT_EQ(demo->project.tracks[3].name, "Melody");
  EXPECT_EQ(demo->project.tracks[3].clips.at(0).keyframes.size(), 3u);
  EXPECT_EQ(demo->project.tracks[2].clips.at(0).fade_in, 88200u);

  // Deleting a sound between the two runs makes the second one meet a missing file.
  fs::remove(dir.path / "Demo Files" / "Pad 4.wav");
  fixtures::Run r = fixtures::run({tool, "resave", dir / "Demo.sesx", dir / "Again.sesx", "48000"});
  EXPECT_EQ(r.status, 0);
  // A missing file is named on standard output, one to a line, and does not make the run fail.
  EXPECT_EQ(r.out, "Demo Files/Pad 4.wav\n");
  Result<session::Opened> again = session::load(dir / "Again.sesx", 44100);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->project.tracks[2].clips.size(), 1u) << "the clip of the missing file is kept";
  ASSERT_TRUE(again->project.tracks[2].clips[0].offline);
  // The entry still points into "Demo Files" although the session is now called Again: a file that
  // could not be read is not given a new place.
  EXPECT_EQ(again->project.tracks[2].clips[0].offline->relative, "Demo Files/Pad 4.wav");
  EXPECT_EQ(again->project.tracks[0].clips.size(), 2u);

  // The rate is left out here, so it is optional. A source that does not exist ends with status 1,
  // as does an unknown command.
  EXPECT_EQ(fixtures::run({tool, "resave", dir / "none.sesx", dir / "x.sesx"}).status, 1);
  EXPECT_EQ(fixtures::run({tool, "bogus"}).status, 1);
  // The failed run must not leave a session behind at its destination.
  EXPECT_FALSE(fs::exists(dir / "x.sesx"));
}
