#include "speech/speech.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/audio.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace speech {

namespace fs = std::filesystem;

namespace {

void start_detached(std::function<void()> f) {
  try {
    std::thread(std::move(f)).detach();
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

}  // namespace

Job new_job(std::string message) {
  auto j = std::make_shared<JobState>();
  j->message = std::move(message);
  return j;
}

void finish(const Job& job, JobResult r) {
  std::lock_guard<std::mutex> l(job->mu);
  job->done = true;
  job->progress = 1;
  job->result = std::move(r);
}

void finish(const Job& job, std::string error) {
  std::lock_guard<std::mutex> l(job->mu);
  job->done = true;
  job->progress = 1;
  job->error = std::move(error);
}

bool cancelled(const Job& job) {
  std::lock_guard<std::mutex> l(job->mu);
  return job->cancel;
}

void take_log_piece(JobState& st, const std::string& raw) {
  std::string piece = text::utf8_lossy(raw, text::Lossy::PerSequence);
  std::string head = piece.substr(0, piece.find('%'));
  head = std::string(text::trim(head));
  size_t sp = head.rfind(' ');
  std::string last = sp == std::string::npos ? head : head.substr(sp + 1);
  if (!last.empty()) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(last.c_str(), &end);
    bool plain = end && *end == 0 && errno == 0 && last.find_first_of("xXnN") == std::string::npos;
    if (plain) st.progress = std::min(float(v / 100.0), 0.99f);
  }
  st.log += piece;
  st.log += '\n';
  if (st.log.size() > 8000) {
    size_t cut = st.log.size() - 8000;
    while (cut < st.log.size() && (uint8_t(st.log[cut]) & 0xC0) == 0x80) cut++;
    st.log.erase(0, cut);
  }
}

Status run_logged(const Job& job, const std::vector<std::string>& argv, const std::string& name) {
  std::string pending;
  platform::process::Options o;
  o.max_output = 0;  // output is discarded; the error stream goes to the log
  o.poll_ms = 150;
  o.on_err = [&](const std::string& chunk) {
    pending += chunk;
    size_t pos;
    while ((pos = pending.find('\r')) != std::string::npos) {
      std::string piece = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      std::lock_guard<std::mutex> l(job->mu);
      take_log_piece(*job, piece);
    }
  };
  o.should_stop = [&] { return cancelled(job); };
  auto r = platform::process::run(argv, o);
  if (!r.ok()) return errf("Could not start {}: {}", name, r.error());
  if (!pending.empty()) {
    std::lock_guard<std::mutex> l(job->mu);
    take_log_piece(*job, pending);
  }
  if (r->cancelled) return err(STOPPED);
  if (r->status != 0) return errf("{} stopped with an error — see the log below.", name);
  return {};
}

const char* file_name(WhisperModel m) {
  switch (m) {
    case WhisperModel::Tiny: return "ggml-tiny.bin";
    case WhisperModel::Base: return "ggml-base.bin";
    case WhisperModel::Small: return "ggml-small.bin";
  }
  return "ggml-base.bin";
}

uint16_t expected_mb(WhisperModel m) {
  switch (m) {
    case WhisperModel::Tiny: return 75;
    case WhisperModel::Base: return 142;
    case WhisperModel::Small: return 466;
  }
  return 142;
}

const char* label(WhisperModel m) {
  switch (m) {
    case WhisperModel::Tiny: return "Tiny — fastest (75 MB)";
    case WhisperModel::Base: return "Base — balanced (142 MB)";
    case WhisperModel::Small: return "Small — most accurate (466 MB)";
  }
  return "";
}

std::string models_dir() { return platform::paths::models_dir().string(); }

bool installed(WhisperModel m) {
  std::error_code ec;
  auto sz = fs::file_size(fs::path(models_dir()) / file_name(m), ec);
  return !ec && sz > 10'000'000;
}

std::optional<uint64_t> parse_df(const std::string& raw) {
  std::string out = text::utf8_lossy(raw, text::Lossy::PerSequence);
  size_t a = out.find('\n');
  if (a == std::string::npos) return std::nullopt;
  size_t b = out.find('\n', a + 1);
  std::string line = out.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(uint8_t(line[i]))) i++;
    size_t s = i;
    while (i < line.size() && !std::isspace(uint8_t(line[i]))) i++;
    if (i > s) f.push_back(line.substr(s, i - s));
  }
  if (f.size() < 4) return std::nullopt;
  std::string v = f[3];
  if (!v.empty() && v[0] == '+') v.erase(0, 1);
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(v) / 1024;
}

std::optional<uint64_t> free_mb() {
  std::string dir = models_dir();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    const char* h = std::getenv("HOME");
    dir = h && *h ? h : "/";
  }
  // -P keeps each volume on one line; "--" keeps the folder from reading as an option.
  auto r = platform::process::run({"df", "-k", "-P", "--", dir});
  if (!r.ok()) return std::nullopt;
  return parse_df(r->out);
}

std::string partial_path(const std::string& dest) {
  fs::path p(dest);
  if (p.has_extension()) return fs::path(p).replace_extension("part").string();
  return dest + ".part";
}

Result<std::string> sha256_file(const std::string& path) {
  auto r = platform::process::run({"sha256sum", "--", path});
  if (!r.ok()) return r.take_err();
  if (r->status != 0) return err(std::string(text::trim(r->err)));
  std::string h = r->out.substr(0, r->out.find(' '));
  if (h.size() != 64) return err("Could not compute the checksum.");
  return h;
}

namespace {

std::string last_line(std::string_view text) {
  std::string_view t = text::trim(text);
  size_t nl = t.rfind('\n');
  return std::string(text::trim(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

// ".tar.gz" counts as one extension, so a second copy is "name (2).tar.gz".
std::pair<std::string, std::string> split_ext(const std::string& name) {
  size_t tar = name.rfind(".tar.");
  size_t dot = tar != std::string::npos && tar > 0 ? tar : name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Renames `from` to `to`, or to "name (2).ext" and so on when that is taken;
// never replaces a file.
Result<std::string> rename_to_free_name(const std::string& from, const fs::path& to) {
  auto [stem, ext] = split_ext(to.filename().string());
  fs::path dest = to;
  for (int n = 2; n < 1000; n++) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
      return dest.string();
    if (errno != EEXIST) return err(audio::sys_error(errno));
    dest = to.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
  }
  return err(audio::sys_error(EEXIST));
}

void download_thread(Job job, std::string url, std::string dest, uint64_t mb, std::string label,
                     std::optional<DownloadGuard> guard) {
  fs::path dp(dest);
  fs::path folder = dp.has_parent_path() ? dp.parent_path() : fs::path(models_dir());
  if (!dp.has_parent_path()) dp = folder / dp;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return finish(job, ec.message());
  if (auto free = free_mb(); free && *free < mb + 200)
    return finish(job, fmt::format("Not enough disk space: {} MB free, about {} MB needed.", *free,
                                   mb + 200));
  const bool keep = guard && guard->keep_existing;
  std::string part;
  if (keep) {
    std::string tmpl = (folder / ("." + dp.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return finish(job, audio::sys_error(errno));
    ::close(fd);
    part = tmpl;
  } else {
    part = partial_path(dp.string());
  }
  std::vector<std::string> argv = {"curl", "-L", "--fail", "--silent", "--show-error"};
  if (guard) {
    argv.insert(argv.end(), {"--proto", "=" + guard->proto, "--proto-redir", "=" + guard->proto});
    if (guard->max_bytes) argv.insert(argv.end(), {"--max-filesize", std::to_string(guard->max_bytes)});
  }
  argv.insert(argv.end(), {"-o", part, "--", url});

  platform::process::Options o;
  o.poll_ms = 200;
  o.max_output = 1 << 16;  // curl's error text; the last line is the reason
  o.on_tick = [&] {
    std::error_code e2;
    auto sz = fs::file_size(part, e2);
    float size = e2 ? 0.0f : float(sz);
    float frac = size / (float(mb) * 1048576.0f);
    std::lock_guard<std::mutex> l(job->mu);
    job->progress = std::min(frac, 0.99f);
    job->message = fmt::format("Downloading the {}… {:.1f} / {} MB", label, size / 1048576.0f, mb);
  };
  o.should_stop = [&] { return cancelled(job); };
  auto r = platform::process::run(argv, o);
  if (!r.ok()) {
    fs::remove(part, ec);
    return finish(job, "Could not start the download: " + r.error());
  }
  if (r->cancelled) {
    fs::remove(part, ec);
    return finish(job, std::string(STOPPED));
  }
  if (r->status != 0) {
    fs::remove(part, ec);
    return finish(job, "Download failed: " + last_line(text::utf8_lossy(r->err, text::Lossy::PerSequence)));
  }
  if (guard && !guard->sha256.empty()) {
    auto h = sha256_file(part);
    if (!h.ok() || *h != guard->sha256) {
      fs::remove(part, ec);
      return finish(job, std::string("The download was damaged (its checksum does not match) and has "
                                     "been deleted."));
    }
  }
  if (!keep) {
    fs::rename(part, dp, ec);
    if (ec) return finish(job, ec.message());
    return finish(job, result::Done{dp.string()});
  }
  (void)::chmod(part.c_str(), 0644);  // mkstemp made it private
  auto saved = rename_to_free_name(part, dp);
  if (!saved) {
    fs::remove(part, ec);
    return finish(job, saved.error());
  }
  finish(job, result::Done{*saved});
}

}  // namespace

Job download_file(const std::string& url, const std::string& dest, uint64_t mb,
                  const std::string& label, std::optional<DownloadGuard> guard) {
  Job job = new_job(fmt::format("Downloading the {}…", label));
  start_detached([=] { download_thread(job, url, dest, mb, label, guard); });
  return job;
}

// The public model-hosting site serves each repository's files under
// "<repository>/resolve/main/<file>".
static const char* const WHISPER_REPO = "https://huggingface.co/ggerganov/whisper.cpp";
static const char* const VAD_REPO = "https://huggingface.co/ggml-org/whisper-vad";

std::string model_url(const std::string& file) {
  return fmt::format("{}/resolve/main/{}", WHISPER_REPO, file);
}
std::string vad_model_url() {
  return fmt::format("{}/resolve/main/{}", VAD_REPO, "ggml-silero-v5.1.2.bin");
}

Job download(WhisperModel m) {
  return download_file(model_url(file_name(m)), (fs::path(models_dir()) / file_name(m)).string(),
                       expected_mb(m), "speech model");
}

}  // namespace speech
