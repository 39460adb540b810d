// Videos: their sound tracks as documents or clips, and the window that asks
// what to do with several.
#include <fmt/format.h>
#include <imgui.h>

#include "base/i18n.h"
#include "app/menus/dialog_kit.h"
#include "app/app.h"
#include "base/paths.h"
#include "speech_ui/beats_ui.h"
#include "view/widgets.h"

namespace kit = dialogs::kit;

// Reads the file and chooses by the number of sound tracks: none gives a message, one goes
// straight to a document or a clip, and several are parked in speech.video_dlg for video_window()
// to ask about.
void QuillonApp::open_video(const std::string& path, bool to_multitrack) {
  Result<media::Media> m = media::open_media(path);
  if (!m.ok()) {
    message(fmt::format("{}\n{}", path, m.error()));
    return;
  }
  if (m->buffers.empty()) {  // the reader refuses such files; never index past it
    message(fmt::format("{}\n{}", path, i18n::tr("The file contains no sound")));
    return;
  }
  if (m->buffers.size() == 1) {
    if (to_multitrack) {
      std::vector<std::pair<std::string, audio::Buffer>> one;
      one.emplace_back(beats_ui::stem_of(path), std::move(m->buffers[0]));
      video_to_multi(std::move(one));
    } else {
      std::string name = paths::file_name(path);
      // Keeps the document from being nameless when the path yields no file name.
      if (name.empty()) name = "video";
      add_video_doc(std::move(name), std::move(m->buffers[0]), m->timecode, path);
    }
    return;
  }
  auto v = std::make_unique<beats_ui::VideoDlg>();
  v->path = path;
  // All tracks start ticked. The count has to be taken before the next line moves the media out of
  // m.
  v->ticks.assign(m->buffers.size(), true);
  v->media = std::move(*m);
  v->to_multitrack = to_multitrack;
  speech.video_dlg = std::move(v);
}

// Adds the sound as a new document and makes it current. adopt_opened() may convert the sound, and
// reports whether it did.
void QuillonApp::add_video_doc(std::string name, audio::Buffer sound, std::optional<media::Timecode> tc,
                               const std::string& path) {
  auto [buf, converted] = adopt_opened(std::move(sound));
  editor::Doc d(std::move(name), std::move(buf));
  d.path = path;
  d.timecode = tc;
  // A depth above 16 is used only when opened files are converted: with that preference on,
  // new_bits of 24 gives 24, otherwise the result is 16.
  d.bits = prefs.convert_opened && prefs.new_bits > 16 ? prefs.new_bits : 16;
  // Converted sound differs from the file on disk, so the document counts as changed from the
  // start, and the revision of the conversion is noted.
  d.dirty = converted;
  if (converted) d.converted_at = d.revision;
  docs.push_back(std::move(d));
  cur = docs.size() - 1;
  sessions.multitrack = false;
  if (tc)
    doc_status(docs.back(), fmt::format("{}{}{} · {} {} @ {}", i18n::tr("Opened"), i18n::colon(), path,
                                        i18n::tr("timecode"), tc->at(0.0), tc->rate_label()));
  else
    doc_status(docs.back(), i18n::labelled(i18n::tr("Opened"), path));
}

void QuillonApp::video_to_multi(std::vector<std::pair<std::string, audio::Buffer>> sounds) {
  if (sounds.empty()) return;
  // Taken once before the loop, so a single snapshot precedes the whole import, however many
  // sounds it brings.
  project.snapshot_as("Import");
  for (auto& [name, sound] : sounds) {
    size_t t = project.selected_track;
    // The selected track is used only if it exists and is empty; otherwise a new one is made. With
    // two sounds and an empty selected track, the first goes there and the second gets a new
    // track.
    if (t >= project.tracks.size() || !project.tracks[t].clips.empty()) t = project.add_track(name);
    // The clips are placed at the playhead, so tracks from one video start together.
    project.add_clip(t, name, sound, project.playhead);
  }
  sessions.timeline_view.fitted = false;
  sessions.multitrack = true;
}

void QuillonApp::video_window() {
  // The dialog exists only between open_video() and an answer; without it there is nothing to
  // draw.
  if (!speech.video_dlg) return;
  beats_ui::VideoDlg& v = *speech.video_dlg;
  bool open = true, take = false, cancel = false;
  if (beats_ui::begin_window("Video With Several Audio Tracks", "videowin", &open)) {
    kit::min_width(470);
    kit::text(paths::file_name(v.path), 15, kit::STRONG);
    kit::dim_text(fmt::format("{} {} {}", i18n::tr("This video has"), v.media.tracks.size(),
                              i18n::tr("audio tracks.")));
    if (const auto& tc = v.media.timecode)
      kit::text(fmt::format("{} {} @ {} — {}", i18n::tr("Timecode:"), tc->at(0.0), tc->rate_label(),
                            i18n::tr("kept with the sound")),
                gui::fonts::BODY, widgets::rgb(92, 214, 140));
    kit::space(6);
    kit::framed([&](float) {
      // The shortest of the three lists sets the number of rows, so no index runs past any of
      // them.
      const size_t n = std::min({v.ticks.size(), v.media.tracks.size(), v.media.buffers.size()});
      for (size_t i = 0; i < n; ++i) {
        bool on = v.ticks[i];
        // The row index after ## gives each checkbox its own ImGui identity even when two labels
        // read the same.
        const std::string l = fmt::format("{}##track{}", beats_ui::tick_label(v.media.tracks[i], v.media.buffers[i]), i);
        if (ImGui::Checkbox(l.c_str(), &on)) v.ticks[i] = on;
      }
    });
    kit::space(6);
    kit::text(i18n::tr("What do you want to do with the tracks?"), gui::fonts::BODY, kit::STRONG);
    const char* apart = v.to_multitrack ? "Put each track on its own multitrack track"
                                        : "Open each track as a separate audio file";
    const char* mixed = v.to_multitrack ? "Mix all the tracks together into one clip"
                                        : "Mix all the tracks together into one audio file";
    if (ImGui::RadioButton(i18n::tr(apart), v.separate)) v.separate = true;
    if (ImGui::RadioButton(i18n::tr(mixed), !v.separate)) v.separate = false;
    // Passed with the Open button, so that it depends on at least one track being ticked.
    const bool any = std::find(v.ticks.begin(), v.ticks.end(), true) != v.ticks.end();
    std::tie(take, cancel) = widgets::bottom_bar(widgets::Primary{"Open", any}, "Cancel");
  }
  ImGui::End();
  // The tracks are opened before the reset, because v refers to the dialog that the reset
  // destroys.
  if (take) open_video_tracks(v);
  if (take || cancel || !open) speech.video_dlg.reset();
}

void QuillonApp::open_video_tracks(const beats_ui::VideoDlg& v) {
  std::string error;
  auto pairs = v.chosen(&error);
  // An empty result with an error text shows a message; without one, nothing is opened and nothing
  // is said.
  if (pairs.empty()) {
    if (!error.empty()) message(fmt::format("{}\n{}", v.path, error));
    return;
  }
  if (v.to_multitrack) {
    video_to_multi(std::move(pairs));
    return;
  }
  // Every document gets the video's path and timecode. Each call makes its own document current,
  // so the last one ends up in front.
  for (auto& [name, sound] : pairs) add_video_doc(std::move(name), std::move(sound), v.media.timecode, v.path);
}
