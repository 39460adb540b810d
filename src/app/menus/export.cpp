// The Export dialog's body and the export run: the sound to write, its name and
// place (the export folder, or a folder or save panel answered in a later
// frame), the replace question, the writing and the metadata chunks.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/i18n.h"
#include "base/progress.h"
#include "app/menus/export.h"
#include "app/app.h"
#include "view/export_ui.h"
#include "view/widgets.h"

namespace fs = std::filesystem;

namespace app {

// Trims the typed name, strips the extension and cleans what is left for use as a file name. With
// "wav", "mix.wav" becomes "mix"; the fallback steps in when nothing remains.
std::string export_stem(std::string_view typed, std::string_view ext, const std::string& fallback) {
  std::string name(text::trim(typed));
  const std::string suffix = "." + std::string(ext);
  // Repeated, so that "mix.wav.wav" also ends as "mix". The comparison minds case, so "mix.WAV"
  // keeps its ending. The size test keeps the position from dropping below zero.
  while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  // The name is joined to a folder: it must never name another one.
  name = std::string(text::trim(paths::clean_file_name(std::move(name))));
  return name.empty() ? fallback : name;
}

// Replaces the last extension instead of adding one: "song.wav" becomes "song.mp3". A path that
// already has the right one comes back unchanged, which export_answer uses to see whether the name
// differs from what the user chose.
std::string force_extension(const std::string& path, std::string_view ext) {
  fs::path p(path);
  if (p.extension().string() == "." + std::string(ext)) return path;
  p.replace_extension(std::string(ext));
  return p.string();
}

void rescale_beats(std::vector<beats::Beat>& beats, uint32_t from, uint32_t to) {
  // A source rate of 0 counts as 1, which avoids dividing by zero.
  const double k = double(to) / double(std::max<uint32_t>(from, 1));
  for (beats::Beat& b : beats) {
    // Positions are rounded down to whole frames: going from 96000 to 48000 Hz, beat 1001 moves to
    // 500.
    const double p = std::floor(double(b.pos) * k);
    // As a double the limit is 2 to the 64th, one more than the type holds. Converting such a
    // value is undefined, so it is cut to the largest position instead.
    b.pos = p >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(p);
  }
}

}  // namespace app

namespace {

// Does not follow links, so a link that points nowhere still counts as existing and leads to the
// replace question. An error while looking reads as not existing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// No folder set, an empty path, a folder since removed and one that cannot be looked at all count
// as none, and run_export then asks with a panel.
bool is_folder(const std::optional<std::string>& dir) {
  std::error_code ec;
  return dir && !dir->empty() && fs::is_directory(*dir, ec);
}

std::string failed(std::string_view why) { return i18n::labelled(i18n::tr("Export failed"), why); }

platform::panels::Request replace_question(const std::string& path) {
  return app::replace_question(path);
}

// Writes one file, from a document or from a session still to be mixed. The caller's run is moved
// into the job, so callers must not use it afterwards.
void write_one(QuillonApp& a, app::ExportRun& run, const std::string& where) {
  a.exports.settings = run.settings;
  const std::string path = where;  // often run.path itself, which moves below
  if (a.held_by_open_doc(path)) return;
  // Written behind the progress window; a stop leaves no file (the writers
  // rename their temporary file only once it is complete).
  // A document's sound is read where it is: no copy, no pause before the
  // progress shows; the document stays as it is while the work runs.
  std::optional<editor::Lent> src;
  if (run.doc) {
    const std::optional<size_t> at = app::find_doc(a.docs, run.doc);
    // The document may have been closed while a panel was open; the export then ends without a
    // message.
    if (!at) return;
    src = editor::lend(a.docs[*at].buf);
  }
  // Shared, so the closure that does the work and the lines below it look at the same run after
  // the move.
  auto job = std::make_shared<app::ExportRun>(std::move(run));
  auto write = [job, path, src]() -> Status {
    app::ExportRun& r = *job;
    // The session's mix is made here too, from the copy of its tracks.
    const bool mixed = r.session && !r.tracks;
    if (mixed) {
      // Mixing takes the first 30 percent of the progress bar and writing the rest; without a mix,
      // writing has the whole bar.
      const progress::Stage mixing(0, 0.3);
      Result<engine::Frames> mix = r.session->mix();
      if (!mix) return err(failed(mix.error()));
      r.sound = app::frames_to_buffer(*mix, r.session->rate);
      // The copied tracks are no longer needed once mixed, so they are released before the file is
      // written.
      r.session.reset();
    }
    if (progress::stopped()) return err(progress::STOPPED);
    const progress::Stage writing(mixed ? 0.3 : 0, 1);
    Status s = src ? export_::export_(src->chans, src->count, src->rate, path, r.settings, r.mask)
                   : export_::export_(r.sound, path, r.settings, r.mask);
    // A stop is passed on under its own text, without the "Export failed" label, so that it can
    // still be recognised as a stop.
    if (!s) return s.error() == progress::STOPPED ? s : err(failed(s.error()));
    const uint32_t src_rate = src ? src->rate : r.sound.rate;
    r.sound = {};  // written: its memory goes back at once
    if (r.meta) {
      // The writer may have changed the rate, so the beats are moved to the rate of the file: from
      // 88200 to 44100 Hz their positions are halved. This comes after the audio, since the chunks
      // are added to the finished file.
      const uint32_t rate = r.settings.out_rate(src_rate);
      app::rescale_beats(r.meta->beats, src_rate, rate);
      if (Result<media::MetaOutcome> m = media::write_wav_meta(path, *r.meta, rate); !m) return err(failed(m.error()));
    }
    return {};
  };
  auto land = [path](QuillonApp& app) { app.status = i18n::labelled(i18n::tr("Exported"), path); };
  const std::string title = fmt::format("{} “{}”", i18n::tr("Exporting"), fs::path(path).filename().string());
  const uint64_t doc = job->doc;
  a.start_work(title, std::move(write), std::move(land));
  // Marks the running work with the document it reads from. The work is tested first, as there may
  // be none after the call, and a mark already there is kept.
  if (a.long_work.work && doc && !a.long_work.work->lent) a.long_work.work->lent = doc;
}

void write_tracks(QuillonApp& a, app::ExportRun& run, const std::string& folder) {
  a.exports.settings = run.settings;
  // Mixed and written behind the progress window, a track at a time.
  auto job = std::make_shared<app::ExportRun>(std::move(run));
  // Shared between the two closures: the work counts the files and the closing status reports the
  // number.
  auto written = std::make_shared<size_t>(0);
  auto write = [job, written, folder]() -> Status {
    const multitrack::Project& s = *job->session;
    const char* ext = export_ui::extension(job->settings.format);
    for (size_t i = 0; i < s.tracks.size(); ++i) {
      // Every track gets an equal share of the bar, empty ones too: with 4 tracks the second runs
      // from 0.25 to 0.5.
      const progress::Stage one(double(i) / double(s.tracks.size()), double(i + 1) / double(s.tracks.size()));
      // Empty tracks give no file, but the others keep their numbers: with track 2 empty, the
      // files start with T1 and T3. The number also keeps tracks of the same name apart.
      if (s.tracks[i].clips.empty()) continue;
      const std::string name = std::string(text::trim(paths::clean_file_name(s.tracks[i].name)));
      const std::string path = (fs::path(folder) / fmt::format("T{} {}.{}", i + 1, name, ext)).string();
      Result<engine::Frames> mix = s.mix_track(i);
      if (!mix) return err(failed(mix.error()));
      if (Status st = export_::export_(app::frames_to_buffer(*mix, s.rate), path, job->settings); !st)
        return st.error() == progress::STOPPED ? st : err(failed(st.error()));
      ++*written;
    }
    return {};
  };
  auto land = [written, folder](QuillonApp& app) {
    app.status = fmt::format("{} {} {}", *written, i18n::tr("track files exported to"), folder);
  };
  a.start_work(std::string(i18n::tr("Exporting")), std::move(write), std::move(land));
}

}  // namespace

// ---------------------------------------------------------------- the dialog's body

void QuillonApp::export_ui(app::dlg::Export& e) {
  // These values stand when the target document is not found, so the dialog can still be drawn.
  std::string name;
  uint32_t rate = 44100;
  size_t chans = 2;
  if (e.from_multitrack) {
    name = i18n::tr("Multitrack mix");
    rate = project.rate;
  } else if (auto at = app::find_doc(docs, e.target)) {
    const editor::Doc& d = docs[*at];
    name = d.name;
    rate = d.buf.rate;
    chans = d.buf.channels();
  }
  // For a multitrack export the target field is a mode and not a document id: 1 asks for one file
  // per track.
  const bool per_track = e.from_multitrack && e.target == 1;
  ImGui::Dummy(ImVec2(320, 0));
  auto text = [](std::string_view t, ImU32 col, bool wrap) {
    ImGui::PushStyleColor(ImGuiCol_Text, col);
    if (wrap) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  };
  const ImU32 dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  if (per_track) {
    text(i18n::tr("Each track goes into its own file (T1, T2, T3…), all as long as the session, in the folder you choose."),
         dim, true);
    ImGui::Dummy(ImVec2(0, 4));
  }
  text(name, widgets::rgb(255, 255, 255), false);
  ImGui::Dummy(ImVec2(0, 4));
  bool choose = false;
  export_ui::grid("exportwhere", [&] { choose = export_ui::where_rows(per_track, exports.name, exports.dir, e.settings.format); });
  ImGui::Separator();
  export_ui::grid("export", [&] { export_ui::settings_rows(e.settings, rate, chans); });
  // A compressed format needs a bit rate, so one that is still 0 is set to 192 as soon as such a
  // format is chosen. This runs before the summary below, which then shows the real value.
  if (e.settings.format != export_::Format::Wav && e.settings.kbps == 0) e.settings.kbps = 192;
  ImGui::Dummy(ImVec2(0, 6));
  // Holds a rate and a channel count but no samples, which is enough for describe to word the
  // summary. At least one channel is given.
  audio::Buffer shape;
  shape.rate = rate;
  shape.chans.assign(std::max<size_t>(chans, 1), {});
  text(e.settings.describe(shape), widgets::GOOD_TEXT, false);
  const auto& mpeg = export_::MPEG_RATES;
  if (e.settings.format == export_::Format::Mp3 && e.settings.rate != 0 &&
      std::find(std::begin(mpeg), std::end(mpeg), e.settings.rate) == std::end(mpeg))
    text("MP3 supports up to 48 kHz; the closest rate will be used.", dim, true);

  if (choose) {
    platform::panels::Request r;
    r.kind = platform::panels::Kind::Folder;
    r.title = i18n::tr("Choose where to export");
    if (exports.dir) r.folder = *exports.dir;
    // The answer comes in a later frame, when this dialog may be gone. The closure therefore
    // captures nothing and stores the folder in the application, where the rows above read it.
    ask_panel(std::move(r), [](QuillonApp& app, const platform::panels::Answer& a) {
      if (!a.cancelled && !a.paths.empty()) app.exports.dir = a.paths.front();
    });
  }
}

// ---------------------------------------------------------------- the run

void QuillonApp::run_export(const app::dlg::Export& e) {
  // Gathers everything the export needs before a panel opens, so it does not depend on the dialog,
  // which closes in the same frame.
  app::ExportRun run;
  run.settings = e.settings;
  const char* ext = export_ui::extension(e.settings.format);
  // Opens a panel and parks the run in exports.run until the answer arrives. With another panel
  // already open the run is dropped and the status says why, so a waiting run is never
  // overwritten.
  auto ask = [&](platform::panels::Request r, PanelThen then) {
    if (asks.panels.busy()) {
      status = i18n::tr("Close the open panel first");
      return;
    }
    ask_panel(std::move(r), std::move(then));
    exports.run = std::move(run);
  };
  auto replace = [](QuillonApp& app, const platform::panels::Answer& a) { app.export_replace_answer(a); };

  if (e.from_multitrack && e.target == 1) {
    run.tracks = true;
    // A copy, so edits made to the project while the files are written do not reach them.
    run.session = project.mix_copy();
    if (is_folder(exports.dir)) {
      write_tracks(*this, run, *exports.dir);
      return;
    }
    platform::panels::Request r;
    r.kind = platform::panels::Kind::Folder;
    r.title = i18n::tr("Choose a folder for the track files");
    r.folder = app::default_export_dir(std::nullopt).value_or("");
    ask(std::move(r), [](QuillonApp& app, const platform::panels::Answer& a) { app.export_answer(a, true); });
    return;
  }

  std::string fallback;
  if (e.from_multitrack) {
    // Mixed behind the progress window from a copy of the tracks.
    run.session = project.mix_copy();
    fallback = "mix";
  } else {
    const std::optional<size_t> at = app::find_doc(docs, e.target);
    if (!at) return;
    const editor::Doc& d = docs[*at];
    // Just the id is kept. write_one looks the document up again when it writes, which can be many
    // frames later if a panel comes between.
    run.doc = d.id;
    const std::string stem = paths::stem(d.name);
    fallback = stem.empty() ? "sound" : stem;
    // Beats, tempo and timecode are gathered for WAV alone, since write_wav_meta adds them to the
    // written file; for other formats run.meta stays empty.
    if (e.settings.format == export_::Format::Wav)
      run.meta = media::WavMeta{d.beats, d.tempo, d.timecode, d.beats_per_bar, {}};
    if (d.wav_keep) run.mask = d.wav_keep->mask_for(d.buf.channels());
  }
  run.name = app::export_stem(exports.name, ext, fallback);
  const std::string file = fmt::format("{}.{}", run.name, ext);

  if (is_folder(exports.dir)) {
    run.path = (fs::path(*exports.dir) / file).string();
    // With a known folder a new name is written at once, and an existing one raises the replace
    // question first.
    if (!exists(run.path)) {
      write_one(*this, run, run.path);
      return;
    }
    ask(replace_question(run.path), replace);
    return;
  }
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Save;
  r.name = file;
  r.filters = {{export_ui::format_name(e.settings.format), {ext}}};
  r.folder = app::default_export_dir(std::nullopt).value_or("");
  ask(std::move(r), [](QuillonApp& app, const platform::panels::Answer& a) { app.export_answer(a, false); });
}

void QuillonApp::export_replace_answer(const platform::panels::Answer& a) {
  // Without a parked run the answer belongs to nothing and is ignored.
  if (!exports.run) return;
  app::ExportRun run = std::move(*exports.run);
  // Emptied before writing, so the same run cannot be started by a second answer.
  exports.run.reset();
  // Button 0 is the go-ahead; any other button, or a cancelled panel, drops the run without
  // writing.
  if (!a.cancelled && a.button == 0) write_one(*this, run, run.path);
}

// `folder`: the folder panel of one file per track, else the save panel of one file.
void QuillonApp::export_answer(const platform::panels::Answer& a, bool folder) {
  if (!exports.run) return;
  app::ExportRun run = std::move(*exports.run);
  exports.run.reset();
  if (a.cancelled || a.paths.empty()) return;
  // The folder answer ends here: the track files get their names in write_tracks, so there is no
  // single path to check.
  if (folder) {
    write_tracks(*this, run, a.paths.front());
    return;
  }
  // The save panel asked about the name as typed; a forced extension can name
  // another file, which is asked about in turn.
  const std::string& chosen = a.paths.front();
  run.path = app::force_extension(chosen, export_ui::extension(run.settings.format));
  if (run.path != chosen && exists(run.path)) {
    // The run is parked again only if the question was accepted; otherwise it is dropped and the
    // existing file stays as it is.
    if (ask_panel(replace_question(run.path),
                  [](QuillonApp& app, const platform::panels::Answer& r) { app.export_replace_answer(r); }))
      exports.run = std::move(run);
    return;
  }
  write_one(*this, run, run.path);
}

