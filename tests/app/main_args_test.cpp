/*
 * Checks the command line from two sides: the argument scanner and text helpers called in-process,
 * then the built quillon program run as a child process. The table tests compare scan_args,
 * logo_size and media_track_line with literal results. The Binary tests run the program on
 * generated or stored recordings, or let it write images into a temporary folder, and compare exit
 * status, output and files. A logo and an icon are also compared pixel for pixel with the widgets
 * functions called here, so tests and program must share the same drawing code. Tests that need
 * ffmpeg and sox, or a display, skip themselves without them.
 */
#include <algorithm>
#include "app/main_args.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include <fstream>

#include "../support/fixtures.h"
#include "base/pngfile.h"
#include "platform/process.h"
#include "view/widgets_logo.h"

using app::Args;
using app::Batch;
using fixtures::ok;

// The rows fix the parsing rules: a flag that takes a value swallows the next argument even if
// that looks like a flag, the first batch flag wins over a later one, and names must match
// exactly, including case and both dashes.
TEST(ScanArgs, FlagsAndTheirArguments) {
  struct Case {
    std::vector<std::string> args;
    Batch batch;
    std::string target;
    std::optional<std::string> screenshot;
    bool multitrack;
  };
  // In the second row --multitrack is the value of --screenshot, so multitrack stays false. In the
  // fourth the trailing --screenshot has no value and clears the earlier a.png. In the seventh
  // --detect-beats takes --media-info as its target.
  std::vector<Case> cases = {
      {{}, Batch::None, "", std::nullopt, false},
      {{"--screenshot", "--multitrack"}, Batch::None, "", "--multitrack", false},
      {{"--screenshot", "a.png", "--screenshot", "b.png"}, Batch::None, "", "b.png", false},
      {{"--screenshot", "a.png", "--screenshot"}, Batch::None, "", std::nullopt, false},
      {{"--multitrack", "--media-info", "f.wav"}, Batch::MediaInfo, "f.wav", std::nullopt, true},
      {{"--media-info"}, Batch::MediaInfo, "", std::nullopt, false},
      {{"--detect-beats", "--media-info", "x"}, Batch::DetectBeats, "--media-info", std::nullopt, false},
      {{"--media-info", "a", "--detect-beats", "b"}, Batch::MediaInfo, "a", std::nullopt, false},
      {{"--media-infox", "a", "--MULTITRACK", "-multitrack"}, Batch::None, "", std::nullopt, false},
      {{"--write-iconset"}, Batch::WriteIconset, "AppIcon.iconset", std::nullopt, false},
      {{"--write-logo"}, Batch::WriteLogo, "Quillon logo.png", std::nullopt, false},
      {{"--light", "--write-iconset", "out/icons"}, Batch::WriteIconset, "out/icons", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failing one is identified by its arguments joined with spaces.
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Args a = app::scan_args(c.args);
    EXPECT_EQ(a.batch, c.batch);
    EXPECT_EQ(a.target, c.target);
    EXPECT_EQ(a.screenshot, c.screenshot);
    EXPECT_EQ(a.multitrack, c.multitrack);
  }
  // The size is kept as raw text, plus sign included; logo_size turns it into a number later. The
  // further argument, extra, changes neither field.
  Args logo = app::scan_args(std::vector<std::string>{"--write-logo", "l.png", "+512", "extra"});
  EXPECT_EQ(logo.target, "l.png");
  EXPECT_EQ(logo.size, "+512");
}

TEST(ScanArgs, PlainArgumentsAreFilesAndFlagValuesAreNot) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  // An unknown flag takes no value, so a.wav after --unknown is still a file, while the empty
  // argument is dropped. After a bare -- even names that begin with a dash count as files. The
  // target of a batch flag is not a file to open.
  const std::vector<Case> cases = {
      {{"a.wav", "b.mp3"}, {"a.wav", "b.mp3"}},
      {{"--demo", "a.wav", "--light", "b.mp3"}, {"a.wav", "b.mp3"}},
      {{"--fx", "eq11", "--plugin", "Delay", "--gen", "2", "--menu", "Effects", "a.wav"}, {"a.wav"}},
      {{"--screenshot", "s.png", "a.wav", "--open", "b.wav"}, {"a.wav"}},
      {{"--manual", "Zoom", "a.wav"}, {"a.wav"}},
      {{"--manual", "--fr", "a.wav"}, {"a.wav"}},
      {{"--prefs", "2", "a.wav"}, {"a.wav"}},
      {{"--unknown", "a.wav", ""}, {"a.wav"}},
      {{"--", "--odd name.wav", "-x.wav"}, {"--odd name.wav", "-x.wav"}},
      {{"a.wav", "--media-info", "b.wav"}, {"a.wav"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(app::scan_args(c.args).files, c.files);
  }
}

// A file in front of the flag does not matter, and of two such flags the first wins: --version
// --help gives Version.
TEST(ScanArgs, HelpAndVersionAreTasksWithoutAWindow) {
  EXPECT_EQ(app::scan_args(std::vector<std::string>{"a.wav", "--help"}).batch, Batch::Help);
  EXPECT_EQ(app::scan_args(std::vector<std::string>{"-h"}).batch, Batch::Help);
  EXPECT_EQ(app::scan_args(std::vector<std::string>{"--version", "--help"}).batch, Batch::Version);
  // No display: the tasks must not try to open one.
  fixtures::TempDir home;
  platform::process::Options o;
  o.env = {"HOME=" + home.path.string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  // A run that cannot be started is reported here and yields an empty Output, so the checks below
  // can go on without reading a missing result.
  auto run = [&](const char* flag) {
    auto r = platform::process::run({std::string(QUILLON_TEST_BIN_DIR) + "/quillon", flag}, o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : platform::process::Output{};
  };
  const platform::process::Output help = run("--help");
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: quillon")) << help.out;
  // Every flag has its line, the batch flags before the window flags.
  size_t last_batch = 0, first_window = std::string::npos;
  // The search text is a line break, two spaces, the name and a space, so a longer flag that
  // starts with the same name does not match. Comparing the last batch position with the first
  // window position proves the order for all pairs at once.
  for (const app::Flag& f : app::flags()) {
    const size_t at = help.out.find("\n  " + std::string(f.name) + " ");
    EXPECT_NE(at, std::string::npos) << f.name;
    if (at == std::string::npos) continue;
    if (f.batch) last_batch = std::max(last_batch, at);
    else first_window = std::min(first_window, at);
  }
  EXPECT_LT(last_batch, first_window);
  const platform::process::Output version = run("--version");
  EXPECT_EQ(version.status, 0) << version.err;
  // Adjacent literals are joined at compile time, so QUILLON_VERSION has to be defined as a string
  // literal.
  EXPECT_EQ(version.out, "quillon " QUILLON_VERSION "\n");
}

// Both limits, 16 and 4096, are accepted, and one leading plus is allowed. A value outside them,
// or text that is not purely a number, gives 1024.
TEST(ScanArgs, LogoSize) {
  struct Case {
    const char* text;
    uint32_t size;
  };
  // 4294967312 is 2^32 + 16: cut to 32 bits it would become 16, an accepted size, so this row
  // catches a parser that truncates. 0064 is read as decimal 64, not as octal 52.
  for (const Case& c : std::vector<Case>{{"512", 512},    {"+512", 512},  {"16", 16},      {"4096", 4096},
                                         {"8", 1024},     {"5000", 1024}, {"", 1024},      {"+", 1024},
                                         {"-16", 1024},   {"12a", 1024},  {" 64", 1024},   {"99999999999", 1024},
                                         {"4294967312", 1024}, {"0064", 64}})
    EXPECT_EQ(app::logo_size(c.text), c.size) << c.text;
}

// Silence has no finite level in decibels, and its rms of zero cannot serve as a divisor for the
// roughness, so fixed values are expected: -120.0 dB and 0.00.
TEST(MediaInfoLine, LevelsAndRoughness) {
  audio::Buffer silent;
  silent.rate = 48000;
  silent.chans.assign(2, audio::Plane(48000, 0.0f));
  EXPECT_EQ(app::media_track_line("A1 · stereo, 48 kHz, PCM", silent),
            "A1 · stereo, 48 kHz, PCM — 1.00 s, peak -120.0 dB, rms -120.0 dB, roughness 0.00");

  // Alternating ±0.5: rms 0.5; every step is 1.0, so roughness = sqrt((N-1)/N) / 0.5.
  // The peak counts every channel, the rms only channel 0.
  audio::Buffer alt;
  // At this rate 1000 samples last 1.00 s. The single 1.0 in channel 1 gives a peak of 0.0 dB, the
  // rms of 0.5 gives 20·log10(0.5) = -6.02 dB, and sqrt(0.999) / 0.5 = 1.999 is printed as 2.00.
  alt.rate = 1000;
  alt.chans.assign(2, audio::Plane(1000));
  for (size_t i = 0; i < 1000; i++) alt.chans[0][i] = i % 2 ? -0.5f : 0.5f;
  alt.chans[1][3] = 1.0f;
  EXPECT_EQ(app::media_track_line("T", alt), "T — 1.00 s, peak 0.0 dB, rms -6.0 dB, roughness 2.00");

  audio::Buffer none;
  EXPECT_EQ(app::media_track_line("T", none), "T — no channels");
}

namespace {

// GoogleTest builds a new fixture object for each test, so each has its own TempDir member.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test binary depends on the program, so it is always built first.
    bin = QUILLON_TEST_BIN_DIR "/quillon";
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a missing program
    // is reported once and clearly.
    ASSERT_TRUE(std::filesystem::exists(bin)) << "no quillon binary at " << bin;
    ASSERT_FALSE(dir.path.empty());
  }
  // Asks for both programs together, so a test that itself calls just one of them is skipped as
  // well when the other is missing.
  bool tools() { return fixtures::have("ffmpeg") && fixtures::have("sox"); }
  std::string bin;
  fixtures::TempDir dir;
};

// "(1.23 s)\n", the elapsed-time line.
bool elapsed_line(const std::string& s) {
  // In "(1.23 s)\n" the dot is at index 2. A dot at index 1 is refused, because then no digit
  // stands before it.
  size_t dot = s.find('.');
  if (s.size() < 8 || s[0] != '(' || dot == std::string::npos || dot < 2) return false;
  for (size_t i = 1; i < dot; i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  // The length must be dot + 7: the dot, two decimals and the four characters " s)\n". Testing it
  // first keeps the reads after the dot inside the string.
  return s.size() == dot + 7 && std::isdigit(static_cast<unsigned char>(s[dot + 1])) &&
         std::isdigit(static_cast<unsigned char>(s[dot + 2])) && s.substr(dot + 3) == " s)\n";
}

// Splits a text into lines that keep their line break, so callers can compare complete lines.
// "a\nb" gives "a\n" and "b"; an empty text gives no lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t a = 0, b;
  while ((b = s.find('\n', a)) != std::string::npos) out.push_back(s.substr(a, b + 1 - a)), a = b + 1;
  if (a < s.size()) out.push_back(s.substr(a));
  return out;
}

}  // namespace

TEST_F(Binary, MediaInfoOfASine) {
  if (!tools()) GTEST_SKIP() << "ffmpeg or sox missing";
  std::string t = dir / "t.wav";
  ASSERT_TRUE(ok({"sox", "-n", "-r", "48000", "-b", "16", "-c", "2", t, "synth", "2", "sine", "1000", "vol", "0.5"}));
  fixtures::Run r = fixtures::run({bin, "--multitrack", "--media-info", t});
  EXPECT_EQ(r.status, 0);
  // A sine of amplitude 0.5 peaks at -6.0 dB and has an rms of 0.5 / √2, which is -9.0 dB. Its
  // roughness is 2·sin(π·1000/48000) = 0.131, printed as 0.13.
  std::string head = "A1 · stereo, 48 kHz, PCM — 2.00 s, peak -6.0 dB, rms -9.0 dB, roughness 0.13\ntimecode: none\n";
  // This has to be an ASSERT: on a shorter output the substr in the next check could start past
  // the end and throw.
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_TRUE(elapsed_line(r.out.substr(head.size()))) << r.out;

  std::string s = dir / "s.wav";
  fixtures::write_pcm_wav(s, std::vector<int16_t>(44100, 0), 1, 44100);
  r = fixtures::run({bin, "--media-info", s});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match at the very front alone, so this tests for a
  // prefix.
  EXPECT_EQ(r.out.rfind("A1 · mono, 44.1 kHz, PCM — 1.00 s, peak -120.0 dB, rms -120.0 dB, roughness 0.00\n", 0), 0u)
      << r.out;
}

// The file holds one video stream and two sine tracks of different rate and length. The report
// numbers the audio tracks alone, from A1, and shows a language just for the track that was tagged
// with one.
TEST_F(Binary, MediaInfoOfAVideoWithTwoTracks) {
  if (!tools()) GTEST_SKIP() << "ffmpeg or sox missing";
  std::string mkv = dir / "v.mkv";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:d=2", "-f", "lavfi",
                  "-i", "sine=440:d=2:r=48000", "-f", "lavfi", "-i", "sine=880:d=1:r=44100", "-map", "0", "-map",
                  "1", "-map", "2", "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac", "-metadata:s:a:0", "language=eng",
                  mkv}));
  fixtures::Run r = fixtures::run({bin, "--media-info", mkv});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;
  // AAC codes whole blocks of samples and may lengthen a track a little, so the last digit of the
  // duration is left open.
  EXPECT_EQ(l[0].rfind("A1 (eng) · stereo, 48 kHz, AAC — 2.0", 0), 0u) << l[0];
  EXPECT_EQ(l[1].rfind("A2 · stereo, 44.1 kHz, AAC — 1.0", 0), 0u) << l[1];
  for (size_t i = 0; i < 2; i++) {
    // The levels after lossy coding are not exact either. These checks ask for negative levels and
    // a roughness below 1, in the right layout.
    EXPECT_NE(l[i].find(" s, peak -"), std::string::npos) << l[i];
    EXPECT_NE(l[i].find(" dB, rms -"), std::string::npos) << l[i];
    EXPECT_NE(l[i].find(" dB, roughness 0."), std::string::npos) << l[i];
  }
  EXPECT_EQ(l[2], "timecode: none\n");
  EXPECT_TRUE(elapsed_line(l[3])) << l[3];
}

// A failed task still prints its elapsed time after the error line, and its exit status is 1.
TEST_F(Binary, ErrorsExitWithFailure) {
  fixtures::Run r = fixtures::run({bin, "--media-info", dir / "missing.wav"});
  EXPECT_EQ(r.status, 1);
  std::string head = "error: Cannot open file: No such file or directory\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_TRUE(elapsed_line(r.out.substr(head.size()))) << r.out;

  // Without a path the scanner yields an empty target; the wording of the resulting error is left
  // open.
  r = fixtures::run({bin, "--media-info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
}

namespace {

// Runs the program in `cwd`, keeping both output streams.
platform::process::Output run_in(const std::string& cwd, const std::vector<std::string>& argv) {
  // The child resolves relative names against cwd, so a test can check the relative path that is
  // printed and then look for the file under dir.
  platform::process::Options o;
  o.cwd = cwd;
  auto r = platform::process::run(argv, o);
  return r.ok() ? *r : platform::process::Output{};
}

// Width and height of a PNG, after checking it is 8-bit RGBA.
std::pair<uint32_t, uint32_t> png_rgba8_size(const std::filesystem::path& p) {
  // A PNG starts with an 8-byte signature and 8 bytes of chunk length and type, so width is at 16,
  // height at 20, bit depth at 24 and colour type at 25. A missing file leaves the zeros in place
  // and fails the depth check.
  std::ifstream f(p, std::ios::binary);
  unsigned char h[26] = {};
  f.read(reinterpret_cast<char*>(h), sizeof h);
  EXPECT_EQ(h[24], 8) << p;  // bit depth
  EXPECT_EQ(h[25], 6) << p;  // colour type RGBA
  // PNG stores numbers with the highest byte first: the bytes 0, 0, 2, 0 give 512.
  auto be = [&](int at) { return uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8 | h[at + 3]; };
  return {be(16), be(20)};
}

}  // namespace

TEST_F(Binary, WriteLogo) {
  auto r = run_in(dir.path, {bin, "--write-logo", "out.png", "512"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "logo saved to out.png\n");
  EXPECT_EQ(png_rgba8_size(dir / "out.png"), std::make_pair(512u, 512u));
  auto img = pngfile::read_rgba(dir / "out.png");
  ASSERT_TRUE(img.ok()) << img.error();
  // Comparing the pixels read back shows that the file holds the picture unchanged, not merely one
  // of the right size.
  EXPECT_EQ(img->px, widgets::wave_logo_rgba(512));

  struct Case {
    std::string size;
    uint32_t want;
  };
  // A size that logo_size refuses is no error for the program: it exits with 0 and writes the
  // 1024-pixel logo.
  for (const Case& c : std::vector<Case>{{"8", 1024}, {"5000", 1024}, {"+512", 512}, {"16", 16}}) {
    const std::string name = "l" + c.size + ".png";
    r = run_in(dir.path, {bin, "--write-logo", name, c.size});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(png_rgba8_size(dir / name), std::make_pair(c.want, c.want)) << c.size;
  }
  // Defaults, and a path whose folders do not exist yet.
  r = run_in(dir.path, {bin, "--write-logo"});
  EXPECT_EQ(r.out, "logo saved to Quillon logo.png\n");
  EXPECT_EQ(png_rgba8_size(dir / "Quillon logo.png"), std::make_pair(1024u, 1024u));
  r = run_in(dir.path, {bin, "--write-logo", "a/b/logo.png", "64"});
  EXPECT_EQ(r.out, "logo saved to a/b/logo.png\n");
  EXPECT_EQ(png_rgba8_size(dir / "a/b/logo.png"), std::make_pair(64u, 64u));
}

TEST_F(Binary, WriteIconset) {
  auto r = run_in(dir.path, {bin, "--write-iconset", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // An @2x file has twice the pixels of its name, so 16x16@2x and 32x32 are both 32 pixels wide.
  // Ten names therefore cover seven sizes.
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"16x16", 16},       {"16x16@2x", 32},  {"32x32", 32},       {"32x32@2x", 64},  {"128x128", 128},
      {"128x128@2x", 256}, {"256x256", 256}, {"256x256@2x", 512}, {"512x512", 512}, {"512x512@2x", 1024}};
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "d")) files += e.is_regular_file();
  // With the loop below this rules out extra files: ten expected names among ten files leave none
  // over.
  EXPECT_EQ(files, want.size());
  for (const auto& [name, size] : want)
    EXPECT_EQ(png_rgba8_size(dir.path / "d" / ("icon_" + name + ".png")), std::make_pair(size, size)) << name;
  auto img = pngfile::read_rgba(dir.path / "d" / "icon_32x32@2x.png");
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->px, widgets::app_icon_rgba(64));

  r = run_in(dir.path, {bin, "--write-iconset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path / "AppIcon.iconset" / "icon_512x512@2x.png"));
}

TEST_F(Binary, ImageTasksNameTheFailedStep) {
  // A file where a folder should be; a folder where a file should be (tests may run
  // as root, so permissions cannot be relied on).
  std::ofstream(dir / "file") << "x";
  // A folder takes the name of the third icon, so the task fails after the two 16x16 files.
  // Creating it also creates set, which then blocks the --write-logo case.
  std::filesystem::create_directories(dir.path / "set" / "icon_32x32.png");
  struct Case {
    std::vector<std::string> args;
    std::string step;
  };
  for (const Case& c : std::vector<Case>{{{"--write-iconset", "file/set"}, "icon folder: "},
                                         {{"--write-iconset", "set"}, "icon png: "},
                                         {{"--write-logo", "file/x.png"}, "logo folder: "},
                                         {{"--write-logo", "set", "64"}, "logo png: "}}) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_in(dir.path, argv);
    EXPECT_NE(r.status, 0) << c.step;
    EXPECT_EQ(r.out, "") << c.step;
    EXPECT_EQ(r.err.rfind(c.step, 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), c.step.size() + 1) << "the system's error follows: " << r.err;
  }
  // The files before the failing one stay.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "set" / "icon_16x16.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "set" / "icon_16x16@2x.png"));
}

// A click track with a louder click on every fourth beat.
static std::vector<int16_t> click_track(double bpm, double secs, uint32_t rate) {
  std::vector<int16_t> s(size_t(secs * rate), 0);
  // The period stays fractional, 20671.875 samples at 128 BPM and 44100 Hz. Each start is computed
  // from k anew, so cutting it to a whole sample adds no drift.
  double period = 60.0 / bpm * rate;
  for (int k = 0; size_t(k * period) < s.size(); k++) {
    size_t at = size_t(k * period);
    double amp = k % 4 == 0 ? 0.8 : 0.3;
    // A click lasts a twentieth of a second, 2205 samples at 44100 Hz, and is cut short at the end
    // of the track.
    for (size_t j = 0; j < rate / 20 && at + j < s.size(); j++) {
      double t = double(j) / rate;
      double v = amp * std::exp(-t * 60) * std::sin(2 * M_PI * 1000 * t);
      if (k % 4 == 0) v += 0.5 * std::exp(-t * 25) * std::sin(2 * M_PI * 60 * t);
      // On accented beats the amplitudes 0.8 and 0.5 sum to more than 1, so the value is clamped
      // before it is scaled to 16 bits.
      s[at + j] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    }
  }
  return s;
}

TEST_F(Binary, DetectBeatsOfClickTracks) {
  for (double bpm : {90.0, 120.0, 128.0, 140.0}) {
    std::string f = dir / ("c" + std::to_string(int(bpm)) + ".wav");
    fixtures::write_pcm_wav(f, click_track(bpm, 30, 44100), 1, 44100);
    fixtures::Run r = fixtures::run({bin, "--detect-beats", f});
    EXPECT_EQ(r.status, 0);
    // strtod stops at the space before BPM, so this reads the tempo at the front of the output.
    double got = std::strtod(r.out.c_str(), nullptr);
    EXPECT_NEAR(got, bpm, bpm * 0.01) << r.out;
    EXPECT_NE(r.out.find(" BPM (confidence "), std::string::npos) << r.out;
    // Every label numbered 1 lies on an accented click.
    size_t pos = 0, ones = 0;
    while ((pos = r.out.find("s/1", pos)) != std::string::npos) {
      // A label is a time, "s/" and a beat number. The number starts after the last space before
      // the match; if there is no space, npos + 1 wraps to 0, the start of the text.
      size_t start = r.out.rfind(' ', pos) + 1;
      double t = std::strtod(r.out.c_str() + start, nullptr);
      // Accents lie on beats 0, 4, 8 and so on. At 120 BPM a label at 4.0 s is beat 8 and passes;
      // one at 4.5 s is beat 9, a whole beat away from the nearest accent.
      double beat = t * bpm / 60.0;
      EXPECT_NEAR(beat, 4.0 * std::round(beat / 4.0), 0.1) << r.out;
      ones++;
      pos += 3;
    }
    // Without this an output that has no such label would pass, since the loop would check
    // nothing.
    EXPECT_GE(ones, 1u) << r.out;
    EXPECT_TRUE(r.out.find(" … (") != std::string::npos && r.out.back() == '\n') << r.out;
  }
  // One second at 120 BPM holds two clicks. Too little audio is answered with a message and status
  // 0, unlike a file that cannot be read.
  std::string shortf = dir / "short.wav";
  fixtures::write_pcm_wav(shortf, click_track(120, 1, 44100), 1, 44100);
  fixtures::Run r = fixtures::run({bin, "--detect-beats", shortf});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "too short\n");
  r = fixtures::run({bin, "--detect-beats", dir / "missing.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
}

TEST_F(Binary, WithoutBatchFlagOpensTheWindowAndPrintsNothing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // A near-miss of a batch flag is no batch flag: the window opens; the screenshot
  // mode ends the run.
  platform::process::Options o;
  o.timeout_s = 240;
  o.env = {"HOME=" + dir.path.string(), "XDG_CONFIG_HOME=" + (dir / "cfg"), "QUILLON_AUDIO=null"};
  fixtures::Run r = fixtures::run({bin, "--media-infox", "f.wav", "--multitrack", "--screenshot", dir / "w.png"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "w.png"));
}

TEST_F(Binary, MediaInfoOfAWavFilePrintsTheStartOfItsMetadata) {
  // The name is used twice: as an environment variable, which wins if set and not empty, and as a
  // macro with the path fixed at build time.
  const char* env = std::getenv("QUILLON_TESTDATA");
  const std::string root = std::string(env && *env ? env : QUILLON_TESTDATA) + "/real-wav/";
  struct Case {
    const char* file;
    const char* line;
  } cases[] = {
      {"zoom_F8_DISCRETE_Scene_1_2AG-T001.TAKE_Scene_1_2AG-T001_Tr1.WAV", "timecode: 22:40:10:00 @ 25 fps\n"},
      {"sounddevices_A101_3.WAV", "timecode: 12:40:14:00 @ 23.976 fps\n"},
      {"cue_chunks_izotoperx_cues_test.wav", "timecode: none\n"},
  };
  for (const Case& c : cases) {
    fixtures::Run r = fixtures::run({bin, "--media-info", root + c.file});
    EXPECT_EQ(r.status, 0) << c.file;
    // The timecode line is searched anywhere in the output, because the track lines before it
    // depend on the recording.
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.file << "\n" << r.out;
  }
}
