// The Detect Beats window and the beat-marker commands of the editor.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "base/i18n.h"
#include "app/menus/dialog.h"
#include "app/menus/dialog_kit.h"
#include "app/app.h"
#include "speech_ui/beats_ui.h"
#include "view/widgets.h"

namespace kit = dialogs::kit;

namespace {
constexpr const char* TOO_SHORT = "The sound is too short to find a tempo (2 seconds at least)";
}  // namespace

// Looks at the whole file, from 0 to its length, and replaces a beat window that is already open.
// An index out of range does nothing, and exactly 2 seconds is long enough.
void QuillonApp::open_beats_for_doc(size_t doc) {
  if (doc >= docs.size()) return;
  const editor::Doc& d = docs[doc];
  if (d.buf.seconds() < 2.0) {
    status = i18n::tr(TOO_SHORT);
    return;
  }
  // The window holds the document's id rather than its index, and apply_beats looks the id up
  // again, since indexes can shift while the window is open.
  speech.beat_dlg = std::make_unique<beats_ui::BeatDlg>(beats_ui::BeatDlg::new_(
      beats_ui::Target{false, d.id}, d.name, d.buf, 0, d.len(), d.beats_per_bar));
}

void QuillonApp::open_beats(uint64_t clip) {
  const multitrack::Clip* c = project.clip(clip);
  if (!c || !c->source) return;
  // Clip lengths are in frames: at a project rate of 48000 a clip needs 96000. The rate is widened
  // to 64 bits before it is doubled.
  if (c->len < 2 * uint64_t(project.rate)) {
    status = i18n::tr(TOO_SHORT);
    return;
  }
  // Only the part of the source that the clip uses is examined: an offset of 48000 and a length of
  // 96000 cover frames 48000 to 144000.
  speech.beat_dlg = std::make_unique<beats_ui::BeatDlg>(beats_ui::BeatDlg::new_(
      beats_ui::Target{true, c->id}, c->name, c->source->buf, c->offset, c->offset + c->len,
      beats_ui::clip_meter(c->beats)));
}

// Stores the window's tempo, and the markers if asked for, in the file or clip it was opened on.
// Without a result it changes nothing, not even the status.
void QuillonApp::apply_beats(const beats_ui::BeatDlg& b) {
  if (!b.result) return;
  // Empty means that the existing beats stay as they are, which differs from holding an empty
  // list, which would replace them.
  std::optional<std::vector<beats::Beat>> markers;
  if (b.add_markers) markers = b.result->beats;
  size_t stored = 0;
  if (!b.target.clip) {
    if (auto i = app::find_doc(docs, b.target.id)) {
      editor::Doc& d = docs[*i];
      // The undo entry is pushed before tempo, meter and beats change, so that it can hold their
      // old values.
      d.push_marks_undo("Detect Beats");
      d.tempo = b.tempo;
      d.beats_per_bar = b.beats_per_bar;
      if (markers) {
        d.beats = *markers;
        stored = markers->size();
      }
      d.dirty = true;
    }
  } else {
    project.snapshot_as("Detect Beats");
    if (const multitrack::Clip* c = project.clip(b.target.id)) {
      // A copy, not a reference: without new markers the clip's own list is passed back to be
      // stored, and it must not alias the list being replaced.
      const std::vector<beats::Beat> keep = markers ? *markers : c->beats;
      stored = markers ? markers->size() : 0;
      project.set_clip_beats(c->id, b.tempo, keep, project.rate);
    }
  }
  if (stored > 0)
    status = fmt::format("{} {:.1f} BPM · {} {}", i18n::tr("Tempo"), b.tempo, stored, i18n::tr("beat markers"));
  else
    status = fmt::format("{} {:.1f} BPM", i18n::tr("Tempo"), b.tempo);
}

// Removes the beats inside the selection or all of them. Without a selection at least one frame
// long, in_selection makes no difference and the whole list is cleared.
void QuillonApp::clear_doc_beats(bool in_selection) {
  editor::Doc* d = current();
  if (!d) return;
  size_t removed = 0;
  if (in_selection && d->sel && d->sel->second > d->sel->first) {
    const size_t s = d->sel->first, e = d->sel->second;
    // Both ends count: a selection from 100 to 200 also takes the beats at exactly 100 and 200.
    auto inside = [s, e](const beats::Beat& b) { return b.pos >= s && b.pos <= e; };
    // Counted before anything is erased, so that a selection without beats adds no undo entry and
    // leaves the file unmarked as edited.
    removed = size_t(std::count_if(d->beats.begin(), d->beats.end(), inside));
    if (removed) {
      d->push_marks_undo("Remove Beat Markers");
      std::erase_if(d->beats, inside);
      d->dirty = true;
    }
  } else if (!d->beats.empty()) {
    removed = d->beats.size();
    d->push_marks_undo("Remove Beat Markers");
    d->beats.clear();
    d->dirty = true;
  }
  status = fmt::format("{} {}", removed, i18n::tr("beat markers removed"));
}

void QuillonApp::beats_window() {
  if (!speech.beat_dlg) return;
  beats_ui::BeatDlg& b = *speech.beat_dlg;
  const bool clip = b.target.clip;
  bool open = true, apply = false, cancel = false;
  if (beats_ui::begin_window("Detect Beats", "beatswin", &open)) {
    kit::min_width(430);
    kit::text(i18n::labelled(i18n::tr(clip ? "Clip" : "File"), b.name), 15, kit::STRONG);
    kit::space(6);
    // A failed search does not close the window: the tempo can still be typed, and Apply depends
    // on b.result, not on b.found.
    if (!b.found) {
      kit::text(i18n::tr("No steady beat was found in this sound."), gui::fonts::BODY,
                widgets::rgb(240, 170, 110));
      kit::dim_text(i18n::tr("You can still type a tempo: the markers then follow it."));
    } else {
      kit::dim_text(fmt::format("{} {:.1f} BPM ({})", i18n::tr("Tempo found:"), b.found->tempo,
                                i18n::tr(beats_ui::verdict(b.found->confidence))));
    }
    kit::space(6);
    kit::framed([&](float) {
      kit::grid("beatgrid", ImVec2(16, 10), [&] {
        kit::row_label("Tempo");
        float t = b.tempo;
        if (widgets::num_box(&t, 30, 300, 1, "BPM", 120)) b.type_tempo(t);
        auto small = [](const char* label, const char* tip) {
          ImGui::SameLine();
          widgets::Btn btn = widgets::button(label);
          btn.min_size = ImVec2(40, 28);
          const widgets::Response r = widgets::add(btn);
          widgets::tooltip(r, i18n::tr(tip));
          return r.clicked;
        };
        if (small("½", "Half the tempo")) b.half();
        if (small("×2", "Double the tempo")) b.twice();
        // can_reset is tested first, so the Reset button is not drawn at all when there is nothing
        // to go back to.
        if (b.can_reset() && small(i18n::tr("Reset"), "Back to the tempo found")) b.reset();
        kit::row_label("Beats per bar");
        ImGui::SetNextItemWidth(120);
        // This local text hides the member cur, the current document's index, until the end of the
        // lambda.
        const std::string cur = fmt::format("{}", b.beats_per_bar);
        if (ImGui::BeginCombo("##perbar", cur.c_str())) {
          for (uint8_t m = 2; m <= 7; ++m)
            if (widgets::selectable(fmt::format("{}", m).c_str(), m == b.beats_per_bar)) b.beats_per_bar = m;
          ImGui::EndCombo();
        }
      });
    });
    // Runs after the tempo and meter widgets and before counts() and b.result are read, so the
    // lower part of the window follows edits made in this frame.
    b.redetect();
    kit::space(8);
    kit::text(i18n::tr(clip ? "Do you want to mark the beats on the clip?"
                            : "Do you want to mark the beats on the file?"),
              gui::fonts::BODY, kit::STRONG);
    if (ImGui::RadioButton(i18n::tr("Yes, add a marker on every beat"), b.add_markers)) b.add_markers = true;
    if (ImGui::RadioButton(i18n::tr("No, only save the tempo"), !b.add_markers)) b.add_markers = false;
    if (b.add_markers) {
      const auto [n, bars] = b.counts();
      kit::dim_text(fmt::format("{} {} · {} {}", n, i18n::tr("beat markers"), bars, i18n::tr("bars")));
    }
    kit::space(4);
    kit::dim_text(i18n::tr(clip ? "The tempo is kept with the clip. To remove the markers later, right-click the "
                                  "clip › Remove Beat Markers."
                                : "The tempo is added to the file's Audio Properties and saved in the WAV file "
                                  "with the markers. To remove the markers later, right-click the waveform › "
                                  "Remove Beat Markers."),
                  11.5f);
    std::tie(apply, cancel) = widgets::bottom_bar(widgets::Primary{"Apply", b.result.has_value()}, "Cancel");
  }
  // End is called whatever begin_window returned, as ImGui requires for its windows.
  ImGui::End();
  if (apply) apply_beats(b);
  // The reset comes last because it destroys the dialog that b refers to. Cancel and the window's
  // own close button get here without storing anything.
  if (apply || cancel || !open) speech.beat_dlg.reset();
}
