/*
 * Finds a newer release, offers it and fetches it, running curl as a child process. check() runs
 * latest() on a background thread and leaves the result in a shared, mutex-guarded slot; poll()
 * takes it out, and apply_check() turns it into a message or a pending offer. latest() tries two
 * JSON feeds in turn and falls back to reading links from the site's HTML page. Versions, file
 * names and addresses are tested before an offer is returned, and start_download() tests them
 * again before handing the job on. Addresses are measured against root(), so an override of the
 * root moves the feeds, the page and the accepted downloads together.
 */
#include "shell/update.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/i18n.h"
#include "platform/background.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace update {

namespace {

// Overridden by QUILLON_UPDATE_ROOT for tests.
constexpr const char* DEFAULT_ROOT = SITE;
// Linux release files, in the roles of the installer image and the archive.
constexpr const char* PKG_EXT = ".deb";
constexpr const char* ARCHIVE_EXT = ".tar.gz";
// Used in both directions: latest() appends it to build a default file name, and scan_page()
// strips it to get back to the bare version.
constexpr const char* PLATFORM_SUFFIX = "-linux-x86_64";
constexpr uint64_t FEED_MAX_BYTES = 1 << 20;
// No release is this large; a larger size is a broken or hostile feed.
constexpr uint64_t SIZE_MB_MAX = 16384;
// Release notes longer than this are cut (a feed is read up to its own cap).
constexpr size_t MAX_NOTES_BYTES = 32 * 1024;

// A version's main part and its pre-release part after the first '-'.
struct VersionParts {
  // Views into the caller's text, which has to outlive them.
  std::string_view main, pre;
  // Tells "1.2-" (an empty pre-release) from "1.2" (none); key() ranks the two differently.
  bool has_pre = false;
};
VersionParts split_pre(std::string_view v) {
  size_t d = v.find('-');
  if (d == std::string_view::npos) return {v, {}, false};
  return {v.substr(0, d), v.substr(d + 1), true};
}

// `from` must not be empty: an empty match is found at each position and the loop would not end.
// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Accepts plain decimal digits with one optional leading '+'. Empty text, a sign alone, other
// characters such as the '.' in "12.5", and values beyond 64 bits give nothing rather than a
// partial number.
std::optional<uint64_t> parse_uint(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently and leave
    // a small, plausible value.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "https://host[:port]/..." -> "host[:port]" in lower case; empty when not https.
std::string https_host(std::string_view url) {
  if (!url.starts_with("https://")) return "";
  url.remove_prefix(8);
  size_t end = url.find_first_of("/?#");
  return text::lower(std::string(url.substr(0, end)));
}

// "http://127.0.0.1:port/..." (or localhost, [::1]) -> "127.0.0.1:port": the test
// server of our own, the one address that is not https; empty for any other.
std::string loopback_host(std::string_view url) {
  if (!url.starts_with("http://")) return "";
  url.remove_prefix(7);
  const std::string h = text::lower(std::string(url.substr(0, url.find_first_of("/?#"))));
  // A bracketed IPv6 address has colons of its own, so its name ends at ']' and not at the first
  // ':'. Without a ']' npos + 1 wraps to 0, the name is empty and the address is refused.
  const std::string name = h.starts_with("[") ? h.substr(0, h.find(']') + 1) : h.substr(0, h.find(':'));
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]" ? h : "";
}

// The host of an address the update may use: https, or the loopback test server.
std::string site_host(std::string_view url) {
  std::string h = https_host(url);
  return h.empty() ? loopback_host(url) : h;
}

// Undoes the space escaping of url_of(), the only escape decoded here: ".../Quillon%201.4.deb"
// becomes "Quillon 1.4.deb". An address without '/' is returned whole.
std::string file_of(const std::string& url) {
  size_t p = url.rfind('/');
  std::string f = p == std::string::npos ? url : url.substr(p + 1);
  return replace_all(f, "%20", " ");
}

bool has_control(std::string_view s) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
  // count as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7f; });
}

std::string proto_of_root() { return loopback_host(root()).empty() ? "https" : "http"; }

}  // namespace

// Reads the environment on each call. An override that site_host() does not accept is ignored in
// favour of the default.
std::string root() {
  const char* e = std::getenv("QUILLON_UPDATE_ROOT");
  // Downloads are https only; a test root may name the loopback server instead.
  std::string r = e && *e && !site_host(e).empty() ? e : DEFAULT_ROOT;
  // url_of() and latest() append relative paths directly, so the slash has to be there.
  if (r.back() != '/') r += '/';
  return r;
}

// A ".." segment would climb out of the site's folders.
bool climbs(const std::string& url) {
  // Lower-casing first lets one replacement catch "%2e" and "%2E" alike.
  std::string l = replace_all(text::lower(url), "%2e", ".");
  size_t q = l.find_first_of("?#");
  if (q != std::string::npos) l.resize(q);
  size_t pos = 0;
  while ((pos = l.find("..", pos)) != std::string::npos) {
    // Only a whole segment counts: "/../" and a final "/.." are caught, while "a..b" and "/.../"
    // pass.
    bool left = pos == 0 || l[pos - 1] == '/' || l[pos - 1] == '\\';
    bool right = pos + 2 == l.size() || l[pos + 2] == '/' || l[pos + 2] == '\\';
    if (left && right) return true;
    pos += 2;
  }
  return false;
}

// The host comparison includes the port, so "host" and "host:443" differ. The scheme is compared
// as well because a loopback name can pass site_host() under both http and https. Spaces are
// refused, so url_of() has to escape them beforehand.
bool allowed_url(const std::string& url) {
  if (url.empty() || has_control(url) || url.find(' ') != std::string::npos || climbs(url))
    return false;
  const std::string host = site_host(root());
  const std::string r = root();
  // Same scheme and host as the site.
  return !host.empty() && site_host(url) == host && url.substr(0, url.find(':')) == r.substr(0, r.find(':'));
}

// Excluding '/', '%' and spaces matters because latest() puts the version into a path. The cast
// keeps isalnum within the range it is defined for.
bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 24) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return std::isalnum(uint8_t(c)) || c == '.' || c == '-'; });
}

// The ban on a leading dot also covers "." and "..", and the ban on '/' keeps download_path() from
// leaving its folder.
bool valid_file_name(std::string_view f) {
  return !f.empty() && f[0] != '.' && f.find('/') == std::string_view::npos && !has_control(f);
}

Result<std::string> fetch(const std::string& url) {
  if (!allowed_url(url)) return errf("The address {} is not on the update site.", url);
  // The '=' makes curl allow this protocol alone instead of adding it to its defaults; the same
  // value goes to --proto-redir, so a redirect cannot change protocol.
  std::string proto = "=" + proto_of_root();
  platform::process::Options o;
  o.timeout_s = 20;  // curl's own limit is 12 s; this only guards a stuck child
  // curl applies --max-filesize only to a size announced up front: the cap is
  // kept here too, and an answer past it ends curl rather than being read on.
  o.max_output = FEED_MAX_BYTES + 1;
  o.stop_at_cap = true;
  auto r = platform::process::run(
      {"curl", "-fsSL", "--max-time", "12", "-A", fmt::format("Quillon/{}", VERSION), "--proto",
       proto, "--proto-redir", proto, "--max-filesize", std::to_string(FEED_MAX_BYTES), "--", url},
      o);
  if (!r.ok()) return errf("Could not check for updates: {}", r.error());
  // The output cap is one byte above the limit, so an answer of exactly 1048576 bytes passes and
  // one more is noticed. This comes before the exit status so that a curl stopped at the cap is
  // reported as too large.
  if (r->capped || r->out.size() > FEED_MAX_BYTES) return errf("{} ({})", i18n::tr("The file is too large"), url);
  if (!r->ok()) {
    std::string e(text::trim(text::utf8_lossy(r->err, text::Lossy::PerSequence)));
    if (r->timed_out && e.empty()) e = "timed out";
    // The text can be empty when curl fails without a word; latest() then supplies its own
    // message.
    return err(e);
  }
  return text::utf8_lossy(r->out, text::Lossy::PerSequence);
}

// Reads one field by searching for the quoted key, without parsing the whole feed. An absent key,
// a missing colon or an unfinished string gives nothing. An unquoted value yields its leading
// digits and dots, so `85.2` gives "85.2", while `true` or `null` gives an empty string.
std::optional<std::string> json_field(std::string_view text, std::string_view k) {
  std::string q = fmt::format("\"{}\"", k);
  size_t p = text.find(q);
  if (p == std::string_view::npos) return std::nullopt;
  p += q.size();
  while (p < text.size() && std::isspace(uint8_t(text[p]))) p++;
  if (p >= text.size() || text[p] != ':') return std::nullopt;
  p++;
  while (p < text.size() && std::isspace(uint8_t(text[p]))) p++;
  if (p >= text.size()) return std::string();
  if (text[p] == '"') {
    // The string's extent; the JSON reader decodes it, escapes and \u included.
    for (size_t i = p + 1; i < text.size(); i++) {
      // Skips the escaped character too, so that \" does not end the string.
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] != '"') continue;
      // The slice keeps both quotes, which makes it a complete JSON document. With exceptions off,
      // bad input gives a discarded value, and the is_string() test turns that into nothing.
      const nlohmann::json j = nlohmann::json::parse(text.substr(p, i + 1 - p), nullptr, false);
      if (!j.is_string()) return std::nullopt;
      return j.get<std::string>();
    }
    return std::nullopt;
  }
  size_t e = p;
  while (e < text.size() && (std::isdigit(uint8_t(text[e])) || text[e] == '.')) e++;
  return std::string(text.substr(p, e - p));
}

// An absolute address passes through with only its spaces escaped; allowed_url() decides later
// whether it may be used. Others are joined to the root: "./download/a b.deb" becomes root() +
// "download/a%20b.deb".
std::string url_of(const std::string& f) {
  std::string s = replace_all(f, " ", "%20");
  if (s.starts_with("http://") || s.starts_with("https://")) return s;
  std::string_view v = s;
  while (v.starts_with("./")) v.remove_prefix(2);
  while (v.starts_with("/")) v.remove_prefix(1);
  return root() + std::string(v);
}

// Builds the sort key. The second part is read as a decimal fraction padded to six digits: "1.5"
// gives 500000 and "1.25" gives 250000, so 1.5 is the newer, and "1.1" equals "1.10". Parts after
// the third are ignored, and unreadable numbers count as 0.
Key key(std::string_view ver) {
  std::string_view v = text::trim(ver);
  while (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  auto [main, pre, has_pre] = split_pre(v);
  std::vector<std::string_view> parts;
  size_t s = 0;
  for (;;) {
    size_t d = main.find('.', s);
    parts.push_back(main.substr(s, d == std::string_view::npos ? std::string_view::npos : d - s));
    if (d == std::string_view::npos) break;
    s = d + 1;
  }
  Key k;
  k.major = parse_uint(parts[0]).value_or(0);
  if (parts.size() > 1) {
    std::string digits;
    for (char c : parts[1])
      if (std::isdigit(uint8_t(c)) && digits.size() < 6) digits += c;
    while (digits.size() < 6) digits += '0';
    // Exactly six digits by now, so the conversion cannot throw.
    k.minor = std::stoull(digits);
  }
  if (parts.size() > 2) k.patch = parse_uint(parts[2]).value_or(0);
  if (has_pre) {
    // The pre-release is ranked by its digits joined together: "rc.12" gives 12, and one without
    // digits gives 0.
    std::string digits;
    for (char c : pre)
      if (std::isdigit(uint8_t(c))) digits += c;
    k.pre = parse_uint(digits).value_or(0);
  } else {
    // The highest value puts a final release above its own pre-releases.
    k.pre = UINT64_MAX;
  }
  return k;
}

// A strict order: versions with equal keys are not newer in either direction, which scan_page()
// relies on to recognise a tie.
bool is_newer(std::string_view a, std::string_view b) {
  Key x = key(a), y = key(b);
  if (std::tie(x.major, x.minor, x.patch) != std::tie(y.major, y.minor, y.patch))
    return std::tie(x.major, x.minor, x.patch) > std::tie(y.major, y.minor, y.patch);
  return x.pre > y.pre;
}

// For display only: "1.5.0-rc.1" becomes "1.5 RC1" and "2.0" becomes "2". One trailing ".0" is
// dropped, so "2.0.0" becomes "2.0".
std::string pretty(std::string_view v) {
  auto [main, pre, has_pre] = split_pre(v);
  std::string m(main);
  if (m.size() >= 2 && m.ends_with(".0")) m.resize(m.size() - 2);
  if (!has_pre) return m;
  std::string p;
  for (char c : pre)
    if (c != '.') p += char(std::toupper(uint8_t(c)));
  return m + " " + p;
}

// Expects a name that has passed valid_file_name(); an absolute path on the right of '/' would
// replace the folder.
std::string download_path(const std::string& file) {
  return (platform::paths::downloads_dir() / file).string();
}

// Cuts the page at each "href=" and reads the quoted link that follows, without an HTML parser.
// The views point into `page`; the winner is copied into strings before returning.
std::optional<std::pair<std::string, std::string>> scan_page(const std::string& page) {
  std::optional<std::pair<std::string, std::string>> best;
  bool best_pkg = false;
  size_t pos = page.find("href=");
  while (pos != std::string::npos) {
    size_t start = pos + 5;
    size_t next = page.find("href=", start);
    std::string_view piece(page.data() + start,
                           (next == std::string::npos ? page.size() : next) - start);
    // Advanced before the tests below, so each `continue` moves on to the next link.
    pos = next;
    if (piece.empty() || (piece[0] != '"' && piece[0] != '\'')) continue;
    char q = piece[0];
    std::string_view link = piece.substr(1);
    if (size_t e = link.find(q); e != std::string_view::npos) link = link.substr(0, e);
    size_t at = link.find("Quillon-");
    if (at == std::string_view::npos) continue;
    std::string_view tail = link.substr(at + 8);
    bool pkg = link.ends_with(PKG_EXT);
    bool arc = link.ends_with(ARCHIVE_EXT);
    if (!pkg && !arc) continue;
    size_t ext = pkg ? std::strlen(PKG_EXT) : std::strlen(ARCHIVE_EXT);
    if (tail.size() < ext) continue;
    // "Quillon-1.4-linux-x86_64.deb" leaves "1.4-linux-x86_64" here and "1.4" after the two loops.
    // Left in place, the platform would be taken for a pre-release with the number 8664 and rank
    // below the plain 1.4.
    std::string_view cand = tail.substr(0, tail.size() - ext);
    while (cand.ends_with(PLATFORM_SUFFIX)) cand.remove_suffix(std::strlen(PLATFORM_SUFFIX));
    while (cand.ends_with("-linux")) cand.remove_suffix(6);
    if (!valid_version(cand)) continue;
    // The higher version wins; at equal versions a package replaces an archive, and otherwise the
    // link found first stays.
    if (!best || is_newer(cand, best->first) ||
        (!is_newer(best->first, cand) && pkg && !best_pkg)) {
      best = {std::string(cand), std::string(link)};
      best_pkg = pkg;
    }
  }
  return best;
}

Result<UpdateInfo> latest() {
  // Why the last offer was dropped, told when nothing else is found.
  std::string refused;
  // The first acceptable feed wins. One that cannot be fetched or names no version is passed over
  // silently, while a refused one leaves its reason in `refused`.
  for (const char* feed : {"latest.json", "download/latest.json"}) {
    auto text = fetch(root() + feed);
    if (!text.ok()) continue;
    auto ver = json_field(*text, "version");
    if (!ver) continue;
    UpdateInfo u;
    u.version = *ver;
    // An explicit address comes first, then a file name, then the conventional name, for example
    // "download/Quillon-1.4-linux-x86_64.deb". The values are still untested here; the checks at
    // the end of the loop cover them.
    if (auto url = json_field(*text, "url")) u.url = *url;
    else if (auto file = json_field(*text, "file")) u.url = url_of(*file);
    else u.url = url_of(fmt::format("download/Quillon-{}{}{}", *ver, PLATFORM_SUFFIX, PKG_EXT));
    u.file = file_of(u.url);
    auto sz = json_field(*text, "size_mb");
    // A missing or non-integer size, such as "85.2", falls back to 12.
    u.size_mb = sz ? parse_uint(*sz).value_or(12) : 12;
    if (u.size_mb > SIZE_MB_MAX) {
      refused = "its size is not believable";
      continue;
    }
    // Notes are shown, not stored: what a window can usefully show is kept.
    u.notes = json_field(*text, "notes").value_or("");
    if (u.notes.size() > MAX_NOTES_BYTES) u.notes = std::string(text::utf8_prefix(u.notes, MAX_NOTES_BYTES)) + "…";
    // Lower-cased before the test below, which accepts only lower-case hex digits.
    if (auto h = json_field(*text, "sha256")) u.sha256 = text::lower(*h);
    // An offer that could point curl or the file system elsewhere is dropped.
    bool hex = u.sha256.empty() || (u.sha256.size() == 64 &&
                                    u.sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
    if (!valid_version(u.version)) refused = "its version is not valid";
    else if (!valid_file_name(u.file)) refused = "its file name is not valid";
    else if (!allowed_url(u.url)) refused = "its address is not on the update site";
    else if (!hex) refused = "its checksum is not valid";
    else return u;
  }
  // The reason is itself looked up for translation, so rewording one changes the text that is
  // looked up.
  auto refusal = [&](std::string why) {
    return errf("{}{}{}", i18n::tr("The update offer was refused"), i18n::colon(), i18n::tr(why));
  };
  auto page = fetch(root());
  if (!page.ok()) {
    // A refused offer explains more than a failed page request, so it takes precedence.
    if (!refused.empty()) return refusal(refused);
    if (page.error().empty()) return err("The download page could not be reached.");
    return page.take_err();
  }
  auto best = scan_page(*page);
  if (!best) {
    if (!refused.empty()) return refusal(refused);
    return err("No version was found on the download page.");
  }
  // A link carries nothing but version and address: the size keeps its default of 12, and notes
  // and checksum stay empty.
  UpdateInfo u;
  u.version = best->first;
  u.url = url_of(best->second);
  u.file = file_of(u.url);
  if (!valid_file_name(u.file)) return refusal("its file name is not valid");
  if (!allowed_url(u.url)) return refusal("its address is not on the update site");
  return u;
}

SlotRef check() {
  auto slot = std::make_shared<Slot>();
  try {
    // The slot is captured by value, so it stays alive even if the caller drops its reference
    // before the check ends.
    platform::background::spawn([slot] {
      CheckResult res;
      auto r = latest();
      if (!r.ok()) res.error = r.error();
      else if (is_newer(r->version, VERSION)) res.offer = std::move(*r);
      // Locked only for the store, after latest() has returned, so poll() does not wait on the
      // network.
      std::lock_guard<std::mutex> l(slot->mu);
      slot->value = std::move(res);
    });
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return slot;
}

std::optional<CheckResult> poll(const SlotRef& slot) {
  std::lock_guard<std::mutex> l(slot->mu);
  std::optional<CheckResult> v = std::move(slot->value);
  // Moving from an optional leaves it engaged; without the reset the next poll would deliver an
  // emptied result.
  slot->value.reset();
  return v;
}

// An automatic check stays silent on failure or when nothing is newer, and leaves out the version
// the user skipped. A manual one reports both and offers a skipped version again. The skip test
// compares exact text, not keys.
Applied apply_check(CheckResult r, bool manual, const std::string& skip_version) {
  Applied a;
  if (r.error) {
    if (manual)
      a.message = fmt::format("{}\n{}", i18n::tr("Quillon could not check for updates."), *r.error);
  } else if (!r.offer) {
    if (manual)
      a.message = fmt::format("{} — {}.", i18n::tr("You have the latest version of Quillon"),
                              pretty(VERSION));
  } else if (manual || r.offer->version != skip_version) {
    a.pending = std::move(r.offer);
  }
  return a;
}

Result<jobs::Job> start_download(const UpdateInfo& info) {
  if (!valid_file_name(info.file) || !allowed_url(info.url) || !valid_version(info.version))
    return errf("The address {} is not on the update site.", info.url);
  jobs::DownloadGuard g;
  g.proto = proto_of_root();
  // Also keeps the arithmetic below in range: 16384 * 4 MB is 2^36 bytes.
  if (info.size_mb > SIZE_MB_MAX) return err(i18n::tr("The update offer was refused"));
  uint64_t mb = std::max<uint64_t>(info.size_mb, 1);
  // Generous, but bounded: a feed that understates the size still downloads.
  g.max_bytes = (std::max<uint64_t>(mb * 4, mb + 256)) << 20;
  g.sha256 = info.sha256;
  g.keep_existing = true;
  g.offline = i18n::tr("No internet connection: the new version could not be downloaded.");
  // Read on the volume the file is written to.
  return jobs::download_file(info.url, download_path(info.file), mb, "new version", g,
                             [] { return jobs::free_mb(platform::paths::downloads_dir().string()); });
}

// Opens the containing folder and not the file itself; the full path appears only in the returned
// text.
std::string downloaded(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  // Shown, never opened as a program; not waited for, and its failure is ignored.
  platform::background::spawn([folder] { (void)platform::process::run({"xdg-open", folder}, {}); });
  return i18n::labelled(i18n::tr("New version downloaded"), path);
}

}  // namespace update
