// Writing session files: the document byte for byte against golden files, the
// clip files, the text forms, and failures that must leave the earlier save whole.
#include "multitrack/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fileio.h"
#include "session_fixtures.h"

namespace fs = std::filesystem;
using sesx_test::tone;

namespace {

// The worked values: starts 500, 0, 500 on one track; B stored before A on the
// next; a shared sound; names that need escaping or become file names.
multitrack::Project worked() {
  multitrack::Project p = multitrack::Project::empty(48000, 2, 24);
  p.master_db = -6.0f;
  const size_t t0 = p.add_track("Lead & <Rhythm> \"1\" 'x'");
  const size_t t1 = p.add_track("Second");
  p.add_track("Empty");
  auto shared = p.make_source(tone(2, 2000, 48000, 1));
  // The third argument hands over an existing source, so this clip and "Same sound" play one
  // sound. The project holds five clips but four sounds, which the WAV test below relies on.
  p.add_clip_over(t0, "Drums/Bass: take 2", shared, 500);
  p.add_clip(t0, "", tone(1, 800, 48000, 2), 0);
  p.add_clip_over(t0, "Same sound", shared, 500);
  multitrack::Clip& a = p.tracks[t0].clips[0];
  // Half of the 2000-frame sound. With a 480-frame fade-out the fade starts at 1000 - 480 = 520,
  // clear of the fade-in's first 100 frames.
  a.len = 1000;
  a.fade_in = 100;
  a.fade_out = 480;
  a.tempo = 120.0f;
  a.beats = {{0, 1}, {24000, 2}};
  multitrack::Clip& c = p.tracks[t0].clips[2];
  c.offset = 100;
  c.len = 1500;
  c.gain_db = -6.0f;
  c.keyframes = {{50, 0.5f}, {300, 1.0f}};
  c.beats = {{10, 3}};  // markers without a tempo
  p.tracks[t0].volume_db = -3.0f;
  p.tracks[t0].pan = 0.3f;
  p.tracks[t0].solo = true;

  p.add_clip(t1, "B", tone(1, 600, 48000, 3), 900);
  p.add_clip(t1, "A", tone(2, 700, 48000, 4), 0);
  p.tracks[t1].clips[1].tempo = 96.0f;
  p.tracks[t1].clips[1].gain_db = -120.0f;
  p.tracks[t1].pan = -0.25f;
  p.tracks[t1].mute = true;
  p.selected_track = 1;
  return p;
}

}  // namespace

TEST(SessionSave, GoldenFiles) {
  struct Case {
    const char* golden;
    std::function<multitrack::Project()> make;
  };
  const Case cases[] = {
      {"worked.sesx", worked},
      {"no_tracks.sesx", [] { return multitrack::Project::empty(44100, 1, 16); }},
      // An edit can leave a fade-out longer than its clip: it then starts at 0.
      {"fade_out_past_start.sesx",
       [] {
         multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
         p.add_track("T");
         p.add_clip(0, "Short", tone(1, 300, 44100, 5), 0);
         p.tracks[0].clips[0].fade_out = 500;
         return p;
       }},
      // Characters XML cannot hold, and blanks an attribute would lose.
      {"escapes.sesx",
       [] {
         multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
         p.add_track("Bell\x07 tab\there");
         // The bytes ff and fe can never occur in UTF-8, while ef bf be is well-formed UTF-8 for
         // U+FFFE, which XML 1.0 forbids. A check of the encoding alone would let that last one
         // through.
         p.add_clip(0, "line\nbreak\rcr\x01\x1f\xff\xfe end\xef\xbf\xbe", tone(1, 10, 44100, 6), 0);
         return p;
       }},
      // A name near 255 bytes still gives a file name the system takes.
      {"long_name.sesx",
       [] {
         multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
         p.add_track("T");
         std::string name(120, 'e');
         for (int i = 0; i < 60; ++i) name += "\xc3\xa9";  // é, two bytes each
         p.add_clip(0, name, tone(1, 10, 44100, 7), 0);
         return p;
       }},
  };
  for (const Case& c : cases) {
    fixtures::TempDir dir;
    const multitrack::Project p = c.make();
    const std::string path = dir / "My Song.sesx";
    Status s = session::save(p, path);
    ASSERT_TRUE(s.ok()) << c.golden << ": " << s.error();
    sesx_test::expect_golden(dir.path.string(), path, c.golden);
    // A golden file can itself be malformed, so a byte match alone does not show that the document
    // parses.
    EXPECT_TRUE(sesx_test::xmllint_ok(path)) << c.golden;
    EXPECT_TRUE(fs::is_directory(dir.path / "My Song Files")) << "made even when empty";
  }
}

TEST(SessionSave, OneWavPerSoundNumberedInStoredOrderHoldingTheWholeSound) {
  fixtures::TempDir dir;
  const multitrack::Project p = worked();
  ASSERT_TRUE(session::save(p, dir / "My Song.sesx").ok());
  const fs::path files = dir.path / "My Song Files";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(files)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Numbers follow stored order, not start time: B is stored first and gets 3 although it starts
  // at 900 and A at 0. The shared sound is written once, under the name of its first clip, and the
  // unnamed clip falls back to "clip".
  EXPECT_EQ(names, (std::vector<std::string>{"A 4.wav", "B 3.wav", "Drums_Bass_ take 2 1.wav", "clip 2.wav"}));
  // Every frame of the sound, not only the part a clip plays.
  Result<audio::Buffer> b = audio::load_buffer((files / "Drums_Bass_ take 2 1.wav").string());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, p.tracks[0].clips[0].source->buf);
  Result<audio::Buffer> mono = audio::load_buffer((files / "B 3.wav").string());
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(*mono, p.tracks[1].clips[0].source->buf);
}

TEST(SessionSave, SamplesPastFullScaleAreKept) {
  fixtures::TempDir dir;
  multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
  p.add_track("T");
  audio::Buffer loud;
  loud.rate = 44100;
  loud.chans = {{1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.25f}};
  p.add_clip(0, "Loud", loud, 0);
  ASSERT_TRUE(session::save(p, dir / "s.sesx").ok());
  const std::string wav = dir / "s Files/Loud 1.wav";
  // Bytes are compared as well as the samples read back below, since a mistake made alike by
  // writer and reader would cancel out in a round trip.
  EXPECT_EQ(fixtures::read_file(wav), fixtures::read_file(sesx_test::golden_path("loud.wav")));
  Result<audio::Buffer> back = audio::load_buffer(wav);
  ASSERT_TRUE(back.ok());
  // 1.5 and -2.0 are not clipped, while NaN and infinity become 0. A NaN left in place would fail
  // here even against another NaN, because NaN never equals itself.
  EXPECT_EQ(back->chans[0], (audio::Plane{1.5f, -2.0f, 0.0f, 0.0f, 0.25f}));
}

TEST(SessionSave, TextForms) {
  EXPECT_EQ(session::esc("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(session::esc("\t\n\r"), "&#9;&#10;&#13;");
  // The length is given because the text begins with a NUL, where the const char* constructor
  // would stop and yield an empty string. Four control bytes become four U+FFFD characters.
  EXPECT_EQ(session::esc(std::string("\x00\x08\x0b\x1f", 4)), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(session::esc("Café \xff"), "Café \xef\xbf\xbd");
  // Already holds an entity. esc must escape its ampersand again, giving &amp;amp;, so that one
  // unesc brings back the text as typed.
  const std::string odd = "x &amp; \"y\" <z>\ttab\nline é ∑";
  EXPECT_EQ(session::unesc(session::esc(odd)), odd);
  // Decoding is a single pass: &amp;lt; becomes &lt; and stops there. A second pass would turn it
  // into a bare less-than sign.
  EXPECT_EQ(session::unesc("Caf&#233; &#x1F600; &lt;&amp;lt;"), "Café \xf0\x9f\x98\x80 <&lt;");
  // An unknown entity, a surrogate code point, code 0 and a bare ampersand stay as plain text
  // instead of being dropped.
  EXPECT_EQ(session::unesc("&bogus; &#xD800; &#0; & alone"), "&bogus; &#xD800; &#0; & alone");

  // Letters and digits of other scripts stay; slashes, colons, dots, tabs and broken bytes each
  // become an underscore. Outer spaces are trimmed, and a name with nothing left becomes "clip".
  const std::pair<const char*, const char*> names[] = {
      {"Drums/Bass: take 2", "Drums_Bass_ take 2"},
      {"", "clip"},
      {"   ", "clip"},
      {"  Voice take  ", "Voice take"},
      {"a\tb\nc", "a_b_c"},
      {"Ελληνικά ١٢٣ 日本", "Ελληνικά ١٢٣ 日本"},
      {"x-y_z.wav", "x-y_z_wav"},
      {"bad\xff", "bad_"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(session::safe_name(in), out) << in;
  const std::string cut = session::wav_name(std::string(200, 'a') + std::string(100, ' ') + "b", 12);
  EXPECT_EQ(cut, std::string(200, 'a') + " 12.wav") << "cut, then the blanks it left removed";
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xe6\x97\xa5";  // three bytes each
  const std::string w = session::wav_name(wide, 1);
  EXPECT_LE(w.size(), 255u);
  EXPECT_EQ(w.substr(w.size() - 6), " 1.wav");
  // " 1.wav" takes 6 bytes, leaving room for at most 249, or 83 three-byte characters. A remainder
  // here would mean a character was split.
  EXPECT_EQ((w.size() - 6) % 3, 0u) << "cut between characters";

  // Whole numbers carry no ".0", one millionth gets no exponent, and NaN or infinity is written as
  // 0.
  const std::pair<float, const char*> numbers[] = {
      {1.0f, "1"},           {0.5011872f, "0.5011872"}, {0.70794576f, "0.70794576"}, {0.000001f, "0.000001"},
      {-25.0f, "-25"},       {30.000002f, "30.000002"}, {120.0f, "120"},           {std::nanf(""), "0"},
      {-HUGE_VALF, "0"},
  };
  for (const auto& [v, s] : numbers) EXPECT_EQ(session::num(v), s);
  EXPECT_EQ(session::num(std::pow(10.0f, -6.0f / 20.0f)), "0.5011872");
  EXPECT_EQ(session::num(std::pow(10.0f, -120.0f / 20.0f)), "0.000001");
  // 0.3f lies just above 0.3, and times 100 it rounds to the next float after 30, so the text is
  // not a plain 30.
  EXPECT_EQ(session::num(0.3f * 100.0f), "30.000002");
}

TEST(SessionSave, AFailureLeavesTheEarlierSaveAsItWasAndNoTemporaryFile) {
  struct Case {
    const char* what;
    bool rename;  // else a write
    // Compared with the end of the path given to the fault hook, so "2.wav" hits "Two 2.wav" but
    // not "One 1.wav" or "Three 3.wav".
    const char* target_end;
  };
  const Case cases[] = {
      {"the second WAV cannot be written", false, "2.wav"},
      {"the session file cannot be renamed into place", true, ".sesx"},
  };
  for (const Case& c : cases) {
    fixtures::TempDir dir;
    const std::string path = dir / "S.sesx";
    multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
    p.add_track("T");
    p.add_clip(0, "One", tone(1, 100, 44100, 1), 0);
    p.add_clip(0, "Two", tone(1, 100, 44100, 2), 200);
    ASSERT_TRUE(session::save(p, path).ok());
    // Maps path to contents for the whole tree, so a changed file, a missing one or a leftover
    // temporary shows up as a difference.
    auto snapshot = [&] {
      std::map<std::string, std::vector<uint8_t>> m;
      for (const auto& e : fs::recursive_directory_iterator(dir.path))
        if (e.is_regular_file()) m[e.path().string()] = fixtures::read_file(e.path().string());
      return m;
    };
    const auto before = snapshot();

    // The second project reuses the names One and Two with different sounds, so its WAV names
    // collide with the earlier ones and a premature overwrite would alter their bytes.
    multitrack::Project q = multitrack::Project::empty(44100, 2, 32);
    q.add_track("Other");
    q.add_clip(0, "One", tone(2, 300, 44100, 8), 50);
    q.add_clip(0, "Two", tone(2, 300, 44100, 9), 400);
    q.add_clip(0, "Three", tone(1, 300, 44100, 10), 900);
    const std::string end = c.target_end;
    auto fault = [end](const std::string& t) { return t.ends_with(end) ? ENOSPC : 0; };
    (c.rename ? fileio::RENAME_FAULT : fileio::WRITE_FAULT) = fault;
    Status s = session::save(q, path);
    // The hooks are global. They are cleared before the checks, so neither the retry below nor a
    // later test meets the fault.
    fileio::RENAME_FAULT = nullptr;
    fileio::WRITE_FAULT = nullptr;
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), fileio::sys_error(ENOSPC)) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what << ": only the earlier files, byte for byte";
    ASSERT_TRUE(session::save(q, path).ok()) << "and a later save goes through";
  }
}

TEST(SessionSave, FolderThatCannotBeMade) {
  fixtures::TempDir dir;
  // A plain file holds the name the clip folder needs.
  fixtures::write_file(dir / "S Files", {'x'});
  multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
  Status s = session::save(p, dir / "S.sesx");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Could not create " + (dir / "S Files") + ": ", 0), 0u) << s.error();
  EXPECT_FALSE(fs::exists(dir / "S.sesx"));
}

// Several running copies of the program record the sessions they wrote in one
// list: each copy's marks survive the others' writes.
TEST(SessionMarks, EveryCopysMarksSurviveTheOthersWrites) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillon-marks-{}", ::getpid());
  fs::remove_all(dir);
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  auto mark = [](int copy, int i) {
    return multitrack::FileMark{uint64_t(copy * 1000 + i), fmt::format("{:064x}", copy * 1000 + i)};
  };
  constexpr int kCopies = 4, kEach = 30;
  std::vector<pid_t> kids;
  for (int c = 0; c < kCopies; ++c) {
    // Forked children share no memory and inherit the XDG_DATA_HOME set above, so their marks can
    // meet only outside the processes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit follows the loop so that the child neither goes on into the parent's code nor runs
      // its exit handlers.
      for (int i = 0; i < kEach; ++i) session::remember_written(mark(c, i));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent wrote none of these 120 marks, so finding them shows that they were read back from
  // what the children stored.
  for (int c = 0; c < kCopies; ++c)
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(session::written_by_us(mark(c, i))) << c << " " << i;
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(dir);
}
