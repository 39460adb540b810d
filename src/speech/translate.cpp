/*
 * Translates transcript lines by handing them to a helper program and reading back its answer.
 * translate starts a job whose worker calls run; run finds or writes the helper, sends it the
 * lines as a JSON array and checks the array that comes back. On success the worker logs the chain
 * of languages before finishing the job, and on failure explain turns the helper's keywords into a
 * message for the user. run expects a source code that has been through helper_code, while explain
 * takes the caller's own. Apart from this, a single slot under a mutex carries requests for the
 * settings window.
 */
#include "speech/translate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/cfile.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace translate {
namespace {

namespace fs = std::filesystem;

struct Name {
  const char* code;
  const char* name;
};

// Chinese is the plain "zh" here, while the targets tell the two scripts apart; helper_code
// bridges the two. source_codes returns the codes in this order, so "auto" must stay first.
constexpr std::array<Name, 20> SOURCES{{
    {"auto", "Detect automatically"}, {"en", "English"},  {"fr", "French"},
    {"es", "Spanish"},    {"de", "German"},     {"it", "Italian"},    {"pt", "Portuguese"},
    {"nl", "Dutch"},      {"ja", "Japanese"},   {"zh", "Chinese"},    {"ko", "Korean"},
    {"ru", "Russian"},    {"uk", "Ukrainian"},  {"pl", "Polish"},     {"tr", "Turkish"},
    {"ar", "Arabic"},     {"hi", "Hindi"},      {"id", "Indonesian"}, {"vi", "Vietnamese"},
    {"th", "Thai"},
}};

// Matched by the exact code: "zh" is not found here, and lang_label gets its name from SOURCES.
constexpr std::array<Name, 20> TARGET_NAMES{{
    {"en", "English"},    {"fr", "French"},     {"es", "Spanish"},   {"de", "German"},
    {"it", "Italian"},    {"pt", "Portuguese"}, {"nl", "Dutch"},     {"ja", "Japanese"},
    {"ko", "Korean"},     {"ru", "Russian"},    {"uk", "Ukrainian"}, {"pl", "Polish"},
    {"tr", "Turkish"},    {"ar", "Arabic"},     {"hi", "Hindi"},     {"id", "Indonesian"},
    {"vi", "Vietnamese"}, {"th", "Thai"},       {"zh-Hans", "Chinese (Simplified)"},
    {"zh-Hant", "Chinese (Traditional)"},
}};

// "zh-Hans" gives "zh". Without a hyphen find returns npos and the whole code is kept.
std::string primary(const std::string& code) { return code.substr(0, code.find('-')); }

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// Appends one code point as UTF-8: 0x20AC takes the three-byte branch and gives E2 82 AC. It does
// not check its input; read_string passes no lone surrogates and nothing above 0x10FFFF.
void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Reads four hex digits at i without moving past them; that is the caller's part. On false, v may
// hold a partial value and must not be used.
bool hex4(std::string_view s, size_t i, uint32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
    else return false;
  }
  return true;
}

// The words of one line, split at spaces and tabs.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  // Only the first line counts, so text after a line break is never taken for a package or a
  // language code.
  line = line.substr(0, line.find_first_of("\r\n"));
  while (!line.empty()) {
    const size_t sp = line.find_first_of(" \t");
    // A separator at the front is dropped without adding a word, so runs of spaces give no empty
    // entries.
    if (sp != 0) out.emplace_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  return out;
}

// One string of the answer, from just after its opening quote; nothing when malformed.
std::optional<std::string> read_string(std::string_view s, size_t& i) {
  // On success i is left just after the closing quote, where read_answer goes on.
  std::string out;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return std::nullopt;
    const char e = s[i++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t v = 0;
        if (!hex4(s, i, v)) return std::nullopt;
        i += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo = 0;
          if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u' || !hex4(s, i + 2, lo) ||
              lo < 0xDC00 || lo > 0xDFFF)
            return std::nullopt;
          // Skips the whole second escape: backslash, u and four digits.
          i += 6;
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          // A low half with no high half before it is no character.
          return std::nullopt;
        }
        put_utf8(out, v);
        break;
      }
      default: out += e; break;  // \" \\ \/ and any other escaped character
    }
  }
  // The text ended before a closing quote.
  return std::nullopt;
}

}  // namespace

std::string helper_code(const std::string& code) {
  if (code.empty()) return "auto";
  if (code == "zh") return "zh-Hans";
  return code;
}

std::string target_name(const std::string& code) {
  for (const Name& n : TARGET_NAMES)
    if (code == n.code) return n.name;
  // Also a marker: lang_label compares with this word to see that the code was not found, so the
  // two must change together.
  return "Other";
}

std::string lang_label(const std::string& code) {
  for (const Name& n : SOURCES)
    if (code == n.code) return n.name;
  std::string t = target_name(code);
  if (t != "Other") return t;
  for (const apertium::Name& n : apertium::OTHER_NAMES)
    if (code == n.code) return n.name;
  return code;
}

std::vector<std::string> source_codes() {
  std::vector<std::string> out;
  for (const Name& n : SOURCES) out.emplace_back(n.code);
  return out;
}

std::string chain_label(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& c : codes) out += fmt::format("{}{}", out.empty() ? "" : " → ", i18n::tr(lang_label(c)));
  return out + " (Apertium)";
}

namespace {
std::mutex g_settings_mu;
// One slot, not a queue: a second request before the first is taken replaces it. An empty string
// is still a request, unlike nullopt.
std::optional<std::string> g_settings_request;
}  // namespace

void open_settings(std::string source) {
  std::lock_guard lock(g_settings_mu);
  g_settings_request = std::move(source);
}

std::optional<std::string> take_settings_request() {
  std::lock_guard lock(g_settings_mu);
  // Reading and clearing happen under one lock, so each request is handed out once.
  return std::exchange(g_settings_request, std::nullopt);
}

apertium::Route reach(const std::string& source, const std::string& target) {
  // Only the source is mapped; the target is passed on as given.
  return apertium::route_here(helper_code(source), target);
}

std::string request_json(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) out += ',';
    out += '"';
    // A byte that is not UTF-8 spoils its own line only, not the whole request.
    for (const char c : text::utf8_lossy(lines[k], text::Lossy::PerSequence)) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (uint8_t(c) < 0x20) out += fmt::format("\\u{:04x}", unsigned(uint8_t(c)));
          else out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

Result<std::vector<std::string>> read_answer(const std::string& raw, size_t expected) {
  // Must outlive s, which is only a view into it.
  const std::string whole = text::utf8_lossy(raw, text::Lossy::PerSequence);
  const std::string_view s = text::trim(whole);
  const Err malformed = err("FAILED: unexpected answer from the translator");
  if (s.empty() || s[0] != '[') return malformed;
  std::vector<std::string> got;
  size_t i = 1;
  while (true) {
    if (i >= s.size()) return malformed;
    const char c = s[i++];
    // Commas are skipped like white space, so the array's strings are told apart by their quotes
    // alone.
    if (text::is_space(c) || c == ',') continue;
    if (c == ']') break;
    if (c != '"') return malformed;
    std::optional<std::string> str = read_string(s, i);
    if (!str) return malformed;
    got.push_back(std::move(*str));
  }
  // Lines are matched to the request by position, so one missing or extra string would put
  // translations against the wrong lines.
  if (got.size() != expected) return err("FAILED: the translator returned a different number of lines");
  return got;
}

Result<std::string> helper_path() {
  // The override is returned before any lock, comparison or writing, so the embedded copy is then
  // not used at all.
  if (const char* env = std::getenv("QUILLON_TRANSLATE")) return std::string(env);
  // Translations start on their own threads: two of them must not both write the
  // copy, and another process may be writing it too, so each writer has its own name.
  static std::mutex writing;
  // Held over both the comparison and the writing, so a second thread waits and then finds the
  // finished copy.
  std::lock_guard lock(writing);
  const fs::path dir = platform::paths::bin_dir();
  const fs::path file = dir / "quillon-translate";
  const std::string_view want = embedded_helper();
  // The cap is one byte above the wanted size, so a longer file that merely begins with the same
  // bytes does not compare equal.
  if (Result<std::string> have = fileio::read_capped(file.string(), want.size() + 1);
      have && *have == want)
    return file.string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  // The process id keeps processes apart and the mutex keeps this process's threads apart. The
  // file lies in the same folder because rename cannot cross file systems.
  const fs::path tmp = dir / fmt::format("quillon-translate.{}.new", ::getpid());
  {
    // Written in place and renamed: the helper must keep its executable bits, which a
    // replacement through a temporary file of another name would not set.
    cfile::Ptr f(std::fopen(tmp.c_str(), "wb"));
    if (!f) return err(sys_error(errno));
    // fwrite may only fill a buffer, so the flush is needed to learn of a full disk before the
    // file is put in place.
    if (std::fwrite(want.data(), 1, want.size(), f.get()) != want.size() || std::fflush(f.get()) != 0) {
      // Saved first, because removing the file can change errno.
      const int e = errno;
      fs::remove(tmp, ec);
      return err(sys_error(e));
    }
  }
  // The mode is set before the rename, so the helper never appears under its final name without
  // its executable bits. The rename replaces an older copy in one step.
  if (::chmod(tmp.c_str(), 0755) != 0 || std::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    fs::remove(tmp, ec);
    return err(sys_error(e));
  }
  return file.string();
}

Result<std::vector<std::string>> run(const std::vector<std::string>& lines,
                                     const std::string& source, const std::string& target,
                                     std::vector<std::string>* chain) {
  // "zh-Hans" to "zh-Hant" therefore returns the lines unchanged, and `chain` is left untouched.
  if (primary(source) == primary(target)) return lines;
  Result<std::string> helper = helper_path();
  if (!helper) return Err{helper.error()};
  platform::process::Options opt;
  opt.input = request_json(lines);
  opt.timeout_s = 600;  // a stuck translator must not hold the job forever
  opt.max_output = 64u << 20;
  Result<platform::process::Output> r = platform::process::run({*helper, source, target}, opt);
  if (!r) return errf("FAILED: could not start the translator ({})", r.error());
  // Tested before the exit status so that a timeout gets its own message.
  if (r->timed_out) return err("FAILED: the translator did not answer in time");
  // On failure the helper's error output is the error itself; explain looks in it for
  // NOT_INSTALLED and UNSUPPORTED.
  if (r->status != 0) return err(text::utf8_lossy(r->err, text::Lossy::PerSequence));
  Result<std::vector<std::string>> got = read_answer(r->out, lines.size());
  if (got && chain) {
    // The helper names the chain it used on a line "chain: en es fr".
    const std::string_view e = r->err;
    for (size_t at = 0; at < e.size();) {
      size_t end = e.find('\n', at);
      if (end == std::string_view::npos) end = e.size();
      // 7 is the length of "chain: ". If there are several such lines, the last one wins.
      if (const std::string_view l = e.substr(at, end - at); l.starts_with("chain: ")) *chain = words_of(l.substr(7));
      // When the last line has no line break, end is the size, so this steps past it and ends the
      // loop.
      at = end + 1;
    }
  }
  return got;
}

std::string explain(const std::string& error, const std::string& source, const std::string& target) {
  using i18n::tr;
  const std::string name(tr(target_name(target)));
  const std::string from(tr(lang_label(source.empty() ? "auto" : source)));  // "" means detect
  const std::string_view t = text::trim(error);
  // The keyword may stand anywhere in the text, not only at its start, and this one is tried
  // before UNSUPPORTED.
  if (size_t at = t.find("NOT_INSTALLED"); at != std::string_view::npos) {
    // The Debian packages follow the keyword.
    const std::vector<std::string> pkgs = words_of(t.substr(at + std::strlen("NOT_INSTALLED")));
    if (pkgs.empty())
      return fmt::format("{} {} → {} {}", tr("The"), from, name,
                         tr("translation is not installed on this computer yet."));
    // For packages a and b, listed is "a, b" and command is " a b"; the leading space separates it
    // from "install" in the message.
    std::string listed, command;
    for (const std::string& p : pkgs) {
      listed += (listed.empty() ? "" : ", ") + p;
      command += " " + p;
    }
    return fmt::format("{} {} → {} {} {} ({} sudo apt install{}), {}", tr("The"), from, name,
                       pkgs.size() > 1 ? tr("translation is not installed on this computer yet. Install the Debian packages")
                                       : tr("translation is not installed on this computer yet. Install the Debian package"),
                       listed, tr("for example:"), command, tr("then try again."));
  }
  if (size_t at = t.find("UNSUPPORTED"); at != std::string_view::npos) {
    std::string msg = fmt::format("{} {} {} {} {}", tr("Translating"), from, tr("into"), name,
                                  tr("is not supported on this computer."));
    // Only the first word after the keyword is used below, as the nearest package.
    const std::vector<std::string> pkgs = words_of(t.substr(at + std::strlen("UNSUPPORTED")));
    if (pkgs.empty()) return msg;
    // The package's own direction into the target, when it is one of ours.
    const std::string want = apertium::primary(target);
    for (const apertium::Pair& p : apertium::PAIRS)
      if (pkgs[0] == p.package && want == p.to)
        return fmt::format("{} {} {} ({} → {}).", msg, tr("The nearest Debian package:"), pkgs[0],
                           tr(lang_label(p.from)), name);
    // No pair of this package leads into the target, so the package is named without a direction.
    return fmt::format("{} {} {}.", msg, tr("The nearest Debian package:"), pkgs[0]);
  }
  // Happens when the helper fails without writing anything to its error output.
  if (t.empty()) return std::string(tr("Translation failed."));
  // The prefix, 8 characters long, only marks the kind of error and is cut off before the user
  // sees the text.
  std::string_view rest = t;
  while (rest.starts_with("FAILED: ")) rest.remove_prefix(8);
  return fmt::format("{} {}", tr("Translation failed:"), rest);
}

speech::Job translate(std::vector<std::string> lines, std::string source, std::string target) {
  speech::Job job = speech::new_job(
      fmt::format("{} {}…", i18n::tr("Translating into"), i18n::tr(target_name(target))));
  speech::spawn(job, [job, lines = std::move(lines), source = std::move(source),
                 target = std::move(target)] {
    std::vector<std::string> chain;
    Result<std::vector<std::string>> r = run(lines, helper_code(source), target, &chain);
    // The log is written before finish, so it is in place by the time the job is finished, and the
    // lock is released before finish is called. An empty chain, as when no helper ran, leaves the
    // log alone.
    if (r && !chain.empty()) {
      std::lock_guard lock(job->mu);
      job->log = chain_label(chain);
    }
    if (r) speech::finish(job, speech::result::Translation{std::move(*r)});
    else speech::finish(job, explain(r.error(), source, target));
  });
  return job;
}

}  // namespace translate
