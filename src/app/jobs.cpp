// Results of the background job and of the update check, applied on the UI thread.
#include <fmt/format.h>

#include "base/i18n.h"
#include "app/app.h"
#include "speech_ui/speech_jobs.h"
#include "speech/vad.h"

void QuillonApp::poll_job() {
  {
    std::lock_guard lk(speech.job->second->mu);
    if (!speech.job->second->done) return;
  }
  auto [kind, rec] = std::move(*speech.job);
  speech.job.reset();
  std::optional<std::string> error;
  std::any result;
  {
    std::lock_guard lk(rec->mu);
    error = std::exchange(rec->error, std::nullopt);
    result = std::exchange(rec->result, std::any());
  }
  rec.reset();  // the worker may still hold its own reference; it is not joined
  apply_job(std::move(kind), std::move(error), std::move(result));
}

namespace {
// The document's name from its key "{name}|{frames}|{rate}" (the name may hold "|").
std::string key_name(const std::string& key) {
  std::string n = key;
  for (int i = 0; i < 2; ++i)
    if (size_t bar = n.rfind('|'); bar != std::string::npos) n.resize(bar);
  return n;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

void QuillonApp::apply_job(fx_app::JobKind kind, std::optional<std::string> error,
                           std::any result) {
  if (error) {
    const bool model = std::holds_alternative<fx_app::job::ModelDownload>(kind) ||
                       std::holds_alternative<fx_app::job::VadModelDownload>(kind);
    if (*error == speech::STOPPED) {
      status = i18n::tr("Stopped");
      speech.stems_to_session = false;
      speech.pending_translate.reset();
    } else if (model && *error == i18n::tr(speech::OFFLINE)) {
      // Without a network the model can still be put into the folder by hand: say how.
      const auto* w = std::get_if<fx_app::job::ModelDownload>(&kind);
      speech.speech_dlg = fx_app::speech_dlg::Models{w ? speech::file_name(w->model) : vad::MODEL_FILE};
      status = *error;
    } else {
      message(*error);
    }
    speech.pending_transcribe.reset();
    speech.pending_vad.reset();
    return;
  }
  std::visit(
      Overload{
          [&](const fx_app::job::ModelDownload& k) {
            status = i18n::labelled(i18n::tr("Model ready"), speech::label(k.model));
            if (std::optional<Speech::PendingTranscribe> p = std::exchange(speech.pending_transcribe, std::nullopt))
              if (std::optional<size_t> doc = app::find_doc(docs, p->doc_id))
                start_transcribe(*doc, p->model, p->language, p->translate);
          },
          [&](const fx_app::job::Transcribe& k) {
            auto* tr = std::any_cast<speech::result::Transcript>(&result);
            if (!tr) return;
            const std::optional<std::tuple<uint64_t, size_t, uint32_t>> src = std::exchange(speech.transcribe_src, std::nullopt);
            // The transcript belongs to the document transcribed: closed meanwhile, it has none.
            const std::optional<size_t> doc = src ? app::find_doc(docs, std::get<0>(*src)) : std::nullopt;
            if (!doc) {
              speech.pending_translate.reset();
              status = i18n::tr("The document is no longer open");
              return;
            }
            const auto [id, start, rate] = *src;
            auto t = std::make_unique<transcript::Transcript>(transcript::Transcript::new_(
                key_name(k.doc_key), *doc, start, rate, std::move(tr->segments), std::move(tr->language)));
            t->key = fx_app::doc_key(docs[*doc]);
            t->doc_id = id;
            t->timecode = docs[*doc].timecode;
            // Transcribing the same sound again replaces its transcript; another one is kept.
            if (speech.transcript && speech.transcript->key != t->key) speech.transcripts.push_back(std::move(speech.transcript));
            if (std::optional<size_t> target = std::exchange(speech.pending_translate, std::nullopt)) {
              t->target = *target;
              t->start_translation();
            }
            speech.transcript = std::move(t);
            if (speech.speech_dlg && std::holds_alternative<fx_app::speech_dlg::Transcribe>(*speech.speech_dlg)) speech.speech_dlg.reset();
          },
          [&](const fx_app::job::DemucsInstall&) {
            status = i18n::tr("Demucs is installed");
            speech.demucs_probe.refresh();
          },
          [&](const fx_app::job::VadModelDownload&) {
            std::optional<std::pair<uint64_t, vad::Settings>> p = std::exchange(speech.pending_vad, std::nullopt);
            const std::optional<size_t> at = p ? app::find_doc(docs, p->first) : std::nullopt;
            if (!at) return;
            const editor::Doc& d = docs[*at];
            speech.job.emplace(fx_app::job::Vad{*at, d.id, d.revision}, speech_jobs::starters.detect(d.buf, p->second));
          },
          [&](const fx_app::job::UpdateDownload& k) {
            // Only shown in the file manager: what was downloaded is never opened or run.
            // A taken name gives the file another one, which the job's result holds.
            auto* done = std::any_cast<speech::result::Done>(&result);
            status = update::downloaded(done ? done->path : k.path);
            if (dialog && std::holds_alternative<app::dlg::Update>(*dialog)) set_dialog(std::nullopt);
          },
          [&](const fx_app::job::Vad& k) {
            auto* ranges = std::any_cast<speech::result::Ranges>(&result);
            auto* dlg = speech.speech_dlg ? std::get_if<fx_app::speech_dlg::Vad>(&*speech.speech_dlg) : nullptr;
            // Only the dialog of the document analysed takes the result, and only
            // while its sound is the one analysed.
            if (!ranges || !dlg || dlg->doc >= docs.size() || docs[dlg->doc].id != k.doc_id) return;
            const editor::Doc& d = docs[dlg->doc];
            if (d.revision != k.revision) {
              dlg->silences.reset();
              status = i18n::tr("The sound has changed since the detection: detect the silences again.");
              return;
            }
            dlg->silences = vad::silences(ranges->ranges, d.len(), d.buf.rate);
            dlg->doc_id = k.doc_id;
            dlg->revision = k.revision;
          },
          [&](const fx_app::job::Separate& k) {
            auto* st = std::any_cast<speech::result::Stems>(&result);
            if (!st) return;
            const size_t first = docs.size();
            for (size_t i = 0; i < st->stems.size(); ++i) {
              // The kind comes with the stem: a name such as "Live - Vocals Take" says
              // nothing about which stem a file is.
              const uint8_t kind = i < st->kinds.size() ? st->kinds[i] : 4;
              if (kind < 1 || kind > 4 || !speech.stems[kind - 1]) continue;
              const size_t at = new_file_doc(st->stems[i].first, std::move(st->stems[i].second));
              if (at < docs.size()) docs[at].stem = editor::Stem(kind);
            }
            cur = first;
            sessions.multitrack = false;
            speech.stem_docs.clear();
            for (size_t i = first; i < docs.size(); ++i) speech.stem_docs.push_back(docs[i].id);
            status = fmt::format("{} “{}” → {} {}", i18n::tr("Separated"), k.name,
                                 docs.size() - first, i18n::tr("stems"));
            if (speech.stems_to_session) {
              speech.stems_to_session = false;
              stems_to_new_session();
              if (speech.speech_dlg && std::holds_alternative<fx_app::speech_dlg::Separate>(*speech.speech_dlg))
                speech.speech_dlg.reset();
            }
          },
      },
      kind);
}

void QuillonApp::poll_update() {
  std::optional<update::CheckResult> r = update::poll(update_check.slot);
  if (!r) return;
  const bool manual = update_check.manual;
  update_check.slot.reset();
  update_check.manual = false;
  update::Applied a = update::apply_check(std::move(*r), manual, prefs.skip_version);
  if (a.message) message(*a.message);
  if (a.pending) update_check.found = std::move(a.pending);
  status = a.status;
}
