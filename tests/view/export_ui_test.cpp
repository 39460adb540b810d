// The Export dialog's lists and grids in a toolkit context without a window,
// checked by the texts they paint.
#include "view/export_ui.h"

#include <gtest/gtest.h>

#include "base/i18n.h"
#include "../support/drawn_text.h"
#include "../support/gui_harness.h"

namespace {

using export_::Format;
using harness::Gui;

// Keeps the list order, so the comparisons below fix the order of the entries as well as what is
// offered.
std::vector<uint32_t> values(const std::vector<export_ui::Choice>& l) {
  std::vector<uint32_t> v;
  for (const auto& c : l) v.push_back(c.value);
  return v;
}

TEST(ExportLists, RatesBitRatesAndFaces) {
  // The leading 0 is the entry that follows the source, as its text further down shows. MP3 offers
  // 12000 and 24000 and ends at 48000; WAV and Ogg lack those two but go on to 88200 and 96000.
  EXPECT_EQ(values(export_ui::rate_list(Format::Mp3, 44100)),
            (std::vector<uint32_t>{0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}));
  for (Format f : {Format::Wav, Format::Ogg})
    EXPECT_EQ(values(export_ui::rate_list(f, 44100)),
              (std::vector<uint32_t>{0, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000}));
  EXPECT_EQ(export_ui::rate_list(Format::Wav, 22050)[0].text, "Same as source (22050 Hz)");
  EXPECT_EQ(values(export_ui::bitrate_list(Format::Mp3)), (std::vector<uint32_t>{64, 96, 128, 160, 192, 224, 256, 320}));
  EXPECT_EQ(values(export_ui::bitrate_list(Format::Ogg)), (std::vector<uint32_t>{64, 96, 128, 160, 192, 256, 320}));
  // Values no list offers keep their own face.
  EXPECT_EQ(export_ui::rate_face(96000, 44100), "96000 Hz");
  EXPECT_EQ(export_ui::bitrate_face(224), "224 kbit/s");
  EXPECT_EQ(export_ui::channel_face(3, 1), "Stereo");
  EXPECT_STREQ(export_ui::depth_name(export_::WavDepth(7)), "32-bit float");
}

TEST(ExportLists, LocationShowsTheHomeAsTilde) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> dir;
    const char* home;
    std::string shown;
  };
  // The home must match whole path parts: /home/u2/Music starts with the letters of /home/u and
  // still stays as it is. A slash at the end of the home changes nothing, and a home that is null,
  // empty or just "/" shortens nothing.
  const Case cases[] = {
      {"/home/u", "/home/u", "~"},
      {"/home/u/Music", "/home/u", "~/Music"},
      {"/home/u/Music", "/home/u/", "~/Music"},
      {"/home/u2/Music", "/home/u", "/home/u2/Music"},
      {"/home/u/Music", nullptr, "/home/u/Music"},
      {"/home/u/Music", "", "/home/u/Music"},
      {"/srv", "/", "/srv"},
      {none, "/home/u", "Ask when exporting"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_ui::location_text(c.dir, c.home), c.shown) << c.dir.value_or("-");
}

struct Grid : Gui {
  export_::Settings s;
  uint32_t rate = 44100;
  size_t chans = 2;
  bool changed = false;  // the format changed in the last frame
  // Reads the fields anew in each frame, so a test sets s, rate or chans and draws again.
  // Comparing the format before and after the rows makes `changed` true only for the frame in
  // which a pick lands.
  std::function<void()> body = [this] {
    const Format before = s.format;
    export_ui::grid("export", [&] { export_ui::settings_rows(s, rate, chans); });
    changed = s.format != before;
  };
  // Two frames: a table measures its columns in the first.
  void show(const std::function<void()>& f) {
    frame(f);
    frame(f);
  }
  // Opens the list showing `face` and picks `entry`; the labels drawn in the
  // frame in which the pick took effect.
  std::vector<std::string> pick(const char* face, const char* entry) {
    show(body);
    std::optional<drawn::Run> f = drawn::find(face);
    EXPECT_TRUE(f) << face;
    // EXPECT_TRUE lets the function go on, so this return keeps the empty optional from being
    // dereferenced.
    if (!f) return {};
    click(f->center(), body);
    frame(body);  // the list measures itself in its first frame
    std::optional<drawn::Run> e;
    // The entry's text may also stand on the face itself, so only runs whose centre lies below the
    // face's lower edge count.
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(entry) && r.center().y > f->max.y) e = r;
    EXPECT_TRUE(e) << entry << " is listed below the face";
    if (!e) return {};
    std::vector<std::string> seen;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = e->center();
    // One frame to hover with the button up, one to press and one to release, because the toolkit
    // sees a click as a change between frames.
    for (bool down : {false, true, false}) {
      io.MouseDown[0] = down;
      frame(body);
      // Only the frame of the change is recorded. If both rows were drawn in it, `seen` would hold
      // two labels; if the format never changed, it would be empty.
      if (changed)
        for (const char* l : {"Bit rate", "Bit depth"})
          if (drawn::shows(l)) seen.push_back(l);
    }
    return seen;
  }
};

TEST_F(Grid, KeepAndSameAsSourceNameTheSource) {
  struct Case {
    size_t chans;
    uint32_t rate;
    const char* keep;
    const char* same;
  };
  // Six channels are kept as "Stereo" too: the face does not give a source's larger channel count.
  for (const Case& c : {Case{1, 48000, "Keep (Mono)", "Same as source (48000 Hz)"},
                        Case{6, 44100, "Keep (Stereo)", "Same as source (44100 Hz)"}}) {
    chans = c.chans;
    rate = c.rate;
    show(body);
    EXPECT_TRUE(drawn::shows(c.keep)) << c.keep;
    EXPECT_TRUE(drawn::shows(c.same)) << c.same;
  }
}

TEST_F(Grid, BitRateAndBitDepthTradePlacesInTheFrameOfThePick) {
  EXPECT_EQ(pick("WAV (uncompressed)", "MP3"), std::vector<std::string>{"Bit rate"});
  EXPECT_EQ(s.format, Format::Mp3);
  // Both are set while MP3 is chosen: 224 is missing from Ogg's list, and the depth has no row to
  // show it. The next two picks check that neither is reset.
  s.kbps = 224;
  s.bits = export_::WavDepth::I24;
  EXPECT_EQ(pick("MP3", "Ogg Vorbis"), std::vector<std::string>{"Bit rate"});
  EXPECT_EQ(s.kbps, 224u) << "a bit rate Ogg does not offer stays chosen";
  EXPECT_TRUE(drawn::shows("224 kbit/s"));
  EXPECT_EQ(pick("Ogg Vorbis", "WAV (uncompressed)"), std::vector<std::string>{"Bit depth"});
  EXPECT_TRUE(drawn::shows("24-bit")) << "the hidden depth kept its value";
}

TEST_F(Grid, FileNameRowOnlyForOneFile) {
  std::string name = "take";
  for (bool per_track : {false, true}) {
    show([&] {
      export_ui::grid("exportwhere", [&] { export_ui::where_rows(per_track, name, "/tmp", Format::Ogg); });
    });
    EXPECT_EQ(drawn::shows("File name"), !per_track);
    EXPECT_EQ(drawn::shows(".ogg"), !per_track);
    EXPECT_TRUE(drawn::shows("Location"));
    EXPECT_TRUE(drawn::shows("Choose…"));
  }
}

TEST_F(Grid, FrenchLabels) {
  // The language is global to the program, so it is put back before the checks, which read the
  // texts of the frames already drawn.
  i18n::LANG = i18n::Lang::Fr;
  chans = 1;
  std::string name;
  // Both grids go into one frame, so that a single search of the painted texts covers the labels
  // of each.
  show([&] {
    body();
    export_ui::grid("exportwhere", [&] { export_ui::where_rows(false, name, std::nullopt, Format::Wav); });
  });
  i18n::LANG = i18n::Lang::En;
  for (const char* t : {"Fréquence d’échantillonnage", "Identique à la source (44100 Hz)", "Profondeur de bits",
                        "Canaux", "Conserver (Mono)", "Nom du fichier", "Emplacement", "Demander à l’exportation",
                        "Choisir…", "WAV (non compressé)", "16 bits"})
    EXPECT_TRUE(drawn::shows(t)) << t;
}

}  // namespace
