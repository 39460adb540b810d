/*
 * Runs the update check and the download against a local HTTP server whose directory the tests
 * fill with feeds and package files, and checks the parsing of fields, versions and page links
 * with tables. Environment variables lead the code to that server and to a private downloads
 * directory; SetUp sets them, and some tests point the root elsewhere before they call. Checks and
 * downloads run in the background, so the tests wait for the end before they read a result. Many
 * cases make sure that a feed cannot choose where data comes from or which file is written.
 */
#include "shell/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/fixtures.h"
#include "../support/http_server.h"
#include "base/text.h"

namespace fs = std::filesystem;
using update::json_field;

// Polls done under the job's lock, because a worker sets it. The tests then read error and result
// without the lock, counting on the job not to change them once done is set. The outcome of the
// wait is dropped, so a timeout shows up in a later check.
static void wait_done(const jobs::Job& j) {
  fixtures::wait_until([&] {
    std::lock_guard<std::mutex> l(j->mu);
    return j->done;
  });
}

TEST(UpdateJsonField, Cases) {
  struct C { const char* text; const char* key; std::optional<std::string> want; };
  const C cases[] = {
      {R"({"version": "0.92.0"})", "version", "0.92.0"},
      {R"({"notes":"a\"b\\c\nd\te"})", "notes", "a\"b\\c\nd\te"},
      {R"({"notes":"Caf\u00e9 \ud83c\udfb5"})", "notes", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
      {R"({"notes":"bad \x escape"})", "notes", std::nullopt},
      {R"({"version": "0.9)", "version", std::nullopt},   // unclosed
      {R"({"version": "0.9\)", "version", std::nullopt},  // lone backslash at the end
      {R"({"size_mb": 85})", "size_mb", "85"},
      {R"({"size_mb": 1e3})", "size_mb", "1"},
      {R"({"size_mb": -5})", "size_mb", ""},
      {R"({"ok": true})", "ok", ""},
      {R"({"x": null})", "x", ""},
      {R"({"version" 1})", "version", std::nullopt},  // no colon
      {R"({"version":)", "version", ""},              // value at the end
      {R"({"other": 1})", "version", std::nullopt},
      {R"({"v": "1", "v": "2"})", "v", "1"},  // first occurrence counts
  };
  for (const C& c : cases) EXPECT_EQ(json_field(c.text, c.key), c.want) << c.text;
}

TEST(UpdateVersions, NewerAndPretty) {
  struct N { const char* a; const char* b; bool newer; };
  // The second part compares like a decimal fraction, so 0.100.0 is older than 0.91.1. A release
  // beats its own beta, an rc does not count as newer than a beta, and a leading v in either case
  // or spaces around the version are ignored.
  const N cases[] = {
      {"0.92.0", "0.91.1", true},           {"0.92", "0.91.1", true},
      {"0.91.1", "0.91.1", false},          {"0.100.0", "0.91.1", false},
      {"1.0.0", "1.0.0-beta.9", true},      {"1.0.0-beta.2", "1.0.0-beta.1", true},
      {"1.0.0-rc1", "1.0.0-beta.2", false}, {"V0.92.0", "v0.91.1", true},
      {" v1.2 ", "1.1.9", true},
  };
  for (const N& c : cases) EXPECT_EQ(update::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(update::pretty("0.92.0"), "0.92");
  EXPECT_EQ(update::pretty("1.0"), "1");
  EXPECT_EQ(update::pretty("2.0.1"), "2.0.1");
  // One trailing .0 is dropped, not all of them: 1.0.0 becomes 1.0 here, just as 1.0 alone becomes
  // 1.
  EXPECT_EQ(update::pretty("1.0.0-beta.2"), "1.0 BETA2");
  // The digits are filled up on the right to six places, 91 to 910000; 100 would become 100000,
  // which is why 0.100 sorts below 0.91.
  EXPECT_EQ(update::key("0.91.1").minor, 910000u);
}

// Gives each test a fresh site directory, a server for it and an empty dl directory that stands
// for the user's downloads.
class UpdateSite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillon-update-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "download");
    fs::create_directories(dir_ / "dl");
    // The server must exist before root() is called for the environment variable below.
    server_ = std::make_unique<fixtures::HttpServer>(dir_);
    ::setenv("QUILLON_UPDATE_ROOT", root().c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (dir_ / "dl").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUILLON_UPDATE_ROOT");
    fs::remove_all(dir_);
  }
  // Binary mode keeps the bytes as given, which the checksum and broken UTF-8 tests rely on. The
  // stream closes at the end of the statement, so the file is complete before it is requested.
  void write(const fs::path& rel, const std::string& s) {
    std::ofstream(dir_ / rel, std::ios::binary) << s;
  }
  // File names are appended to this directly, so it has to end in a slash.
  std::string root() const { return server_->root(); }
  // An offer of a release file at the site root, with a checksum that does not match.
  update::UpdateInfo offer(const std::string& file) const {
    update::UpdateInfo u;
    u.version = "0.99.0";
    u.url = root() + file;
    u.file = file;
    u.size_mb = 1;
    // Sixty-four hex digits are the right form for a SHA-256, so the offer is accepted and fails
    // only after the transfer.
    u.sha256 = std::string(64, '0');
    return u;
  }
  // Starts the download and waits for its end.
  jobs::Job download(const update::UpdateInfo& u) {
    auto j = update::start_download(u);
    EXPECT_TRUE(j.ok()) << j.error();
    // The failure is already recorded; a blank job lets the caller go on without following a null
    // pointer.
    if (!j.ok()) return std::make_shared<jobs::JobState>();
    wait_done(*j);
    return *j;
  }
  fs::path dir_;
  std::unique_ptr<fixtures::HttpServer> server_;
};

TEST_F(UpdateSite, FeedOfferAndDefaults) {
  write("latest.json",
        R"({"version": "0.92.0", "file": "./Quillon 0.92.0.deb", "size_mb": 85, "notes": "New"})");
  auto r = update::latest();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, "0.92.0");
  // The leading ./ is dropped and the space is escaped in the address, while the file name keeps
  // the plain space.
  EXPECT_EQ(r->url, root() + "Quillon%200.92.0.deb");
  EXPECT_EQ(r->file, "Quillon 0.92.0.deb");
  EXPECT_EQ(r->size_mb, 85u);
  EXPECT_EQ(r->notes, "New");

  // Only a version, in the second feed: default address, size 12, no notes.
  fs::remove(dir_ / "latest.json");
  write("download/latest.json", R"({"version": "0.93.0", "size_mb": 85.5})");
  auto d = update::latest();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->url, root() + "download/Quillon-0.93.0-linux-x86_64.deb");
  EXPECT_EQ(d->file, "Quillon-0.93.0-linux-x86_64.deb");
  // 85.5 is not a whole number, so the default size is used rather than a shortened 85.
  EXPECT_EQ(d->size_mb, 12u);
  EXPECT_EQ(d->notes, "");

  // Notes far longer than a window shows are cut, between characters.
  std::string notes;
  // The accented letter takes two bytes, so each round adds 8 and the notes reach 160,000 bytes,
  // far above the 32 KiB limit.
  for (int i = 0; i < 20000; i++) notes += "\u00e9 item ";
  write("latest.json", R"({"version": "0.94.0", "notes": ")" + notes + "\"}");
  auto l = update::latest();
  ASSERT_TRUE(l.ok()) << l.error();
  // The extra 3 bytes are the ellipsis, which is added after the cut.
  EXPECT_LE(l->notes.size(), 32u * 1024 + 3);
  EXPECT_GT(l->notes.size(), 30u * 1024);
  EXPECT_TRUE(l->notes.ends_with("…"));
  // The clean-up replaces broken bytes, so text that comes back unchanged has no half character at
  // the cut.
  EXPECT_EQ(text::utf8_lossy(l->notes, text::Lossy::PerByte), l->notes) << "cut inside a character";
}

TEST_F(UpdateSite, CheckThreadGivesLatestAndApplyRules) {
  // Doubled braces are how fmt writes a literal brace.
  write("latest.json", fmt::format(R"({{"version": "{}"}})", update::VERSION));
  auto slot = update::check();
  std::optional<update::CheckResult> res;
  // poll gives nothing until the thread has answered; the predicate keeps the answer, so poll is
  // not asked again after it came.
  fixtures::wait_until([&] { return (res = update::poll(slot)).has_value(); });
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->error);
  EXPECT_FALSE(res->offer);  // same version: no offer, no error
  // The second argument marks a check the user asked for: it always gets an answer, while the same
  // result from an automatic check stays silent.
  auto manual = update::apply_check(*res, true, "");
  EXPECT_EQ(manual.message.value_or(""), "You have the latest version of Quillon — 0.91.1.");
  EXPECT_EQ(manual.status, "Ready");
  EXPECT_FALSE(update::apply_check(*res, false, "").message);

  update::CheckResult offer{std::nullopt, update::UpdateInfo{"0.95", "f", "u", 12, "", ""}};
  // The last argument is a version to pass over. It silences an automatic check for exactly that
  // version, but neither a manual check nor an offer of another version.
  EXPECT_FALSE(update::apply_check(offer, false, "0.95").pending);
  EXPECT_TRUE(update::apply_check(offer, true, "0.95").pending);
  EXPECT_TRUE(update::apply_check(offer, false, "0.94").pending);
  update::CheckResult bad{std::string("boom"), std::nullopt};
  EXPECT_EQ(update::apply_check(bad, true, "").message.value_or(""),
            "Quillon could not check for updates.\nboom");
  EXPECT_FALSE(update::apply_check(bad, false, "").message);
}

TEST_F(UpdateSite, UnsafeOffersAreRefused) {
  // A url starting with a dash could be taken for an option on a command line. The others try
  // plain http, a foreign host, a line break in the version, a path that climbs out and a checksum
  // that is not hex.
  const char* feeds[] = {
      R"({"version": "0.99.0", "url": "-o/tmp/x"})",
      R"({"version": "0.99.0", "url": "http://example.org/Quillon-0.99.0.deb"})",
      R"({"version": "0.99.0", "url": "https://evil.example/Quillon-0.99.0.deb"})",
      R"({"version": "0.99.0\nrm", "file": "Quillon.deb"})",
      R"({"version": "0.99.0", "file": "../x"})",
      R"({"version": "0.99.0", "file": "Quillon.deb", "sha256": "zz"})",
  };
  for (const char* f : feeds) {
    write("latest.json", f);
    auto r = update::latest();
    // The feed is dropped; with no other source the check finds no version.
    EXPECT_FALSE(r.ok()) << f;
  }
  ::setenv("QUILLON_UPDATE_ROOT", "https://quillon.example/", 1);
  // The whole host must match, without regard to case. A longer host that begins the same, or the
  // root's address inside a query, does not count, and neither plain nor escaped (%2E%2E) parent
  // steps are taken.
  EXPECT_TRUE(update::allowed_url("https://quillon.example/download/Q.deb"));
  EXPECT_TRUE(update::allowed_url("https://QUILLON.example/x"));
  EXPECT_FALSE(update::allowed_url("https://quillon.example.evil/x"));
  EXPECT_FALSE(update::allowed_url("https://evil/x?https://quillon.example/"));
  EXPECT_FALSE(update::allowed_url("file:///etc/passwd"));
  EXPECT_FALSE(update::allowed_url("https://quillon.example/a/../../x"));
  EXPECT_FALSE(update::allowed_url("https://quillon.example/%2E%2E/x"));
  // fetch refuses the address by itself, without an offer having gone through latest().
  EXPECT_FALSE(update::fetch("file:///etc/passwd").ok());
}

TEST_F(UpdateSite, UnreachableRootAndPageScan) {
  ::setenv("QUILLON_UPDATE_ROOT", (root() + "missing/").c_str(), 1);
  auto r = update::latest();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());

  using update::scan_page;
  // scan_page gives a version and a link; a dash here stands for no match.
  auto pick = [](const std::string& p) {
    auto b = scan_page(p);
    return b ? b->second : std::string("-");
  };
  // For the same version the .deb wins in either order and with either kind of quote.
  EXPECT_EQ(pick(R"(<a href="d/Quillon-0.92.0-linux-x86_64.tar.gz"> <a href='d/Quillon-0.92.0-linux-x86_64.deb'>)"),
            "d/Quillon-0.92.0-linux-x86_64.deb");
  EXPECT_EQ(pick(R"(<a href="d/Quillon-0.92.0-linux-x86_64.deb"> <a href="d/Quillon-0.92.0-linux-x86_64.tar.gz">)"),
            "d/Quillon-0.92.0-linux-x86_64.deb");
  // A newer version counts more than the kind of package, so the 0.93.0 archive beats the 0.92.0
  // .deb.
  EXPECT_EQ(pick(R"(<a href="Quillon-0.92.0-linux-x86_64.deb"><a href="Quillon-0.92.0-linux-x86_64.tar.gz"><a href="Quillon-0.93.0-linux.tar.gz">)"),
            "Quillon-0.93.0-linux.tar.gz");
  EXPECT_EQ(scan_page(R"(<a href="Quillon-0.93.0-linux.tar.gz">)")->first, "0.93.0");
  // None of these names is accepted as a release, and the href= at the very end has no value to
  // read.
  EXPECT_EQ(pick(R"(<a href="Quillon-0.92.0-extremely-long-name-x.deb"> <a href="Quillon-0_9.deb"> <a href="Quillon-1+2.deb"> href=)"),
            "-");
  EXPECT_EQ(pick(R"(href=x href="Quillon-1.0.deb)"), "Quillon-1.0.deb");  // unclosed quote: to the end
  EXPECT_EQ(pick("<p>nothing here</p>"), "-");
}

TEST_F(UpdateSite, DownloadVerifiesChecksumAndStaysInDownloads) {
  write("Quillon-0.99.0-linux-x86_64.deb", "package bytes");
  update::UpdateInfo u = offer("Quillon-0.99.0-linux-x86_64.deb");
  auto bad = download(u);
  ASSERT_TRUE(bad->done);
  ASSERT_TRUE(bad->error.has_value());
  EXPECT_NE(bad->error->find("checksum"), std::string::npos);
  // After a mismatch neither the finished name nor the temporary .part file may remain.
  EXPECT_FALSE(fs::exists(dir_ / "dl" / u.file));
  EXPECT_FALSE(fs::exists(dir_ / "dl" / "Quillon-0.99.0-linux-x86_64.part"));

  // The sum is taken from the very file the server hands out, so the same offer now passes.
  auto sum = jobs::sha256_file((dir_ / u.file).string());
  ASSERT_TRUE(sum.ok()) << sum.error();
  u.sha256 = *sum;
  auto good = update::start_download(u);
  ASSERT_TRUE(good.ok());
  wait_done(*good);
  EXPECT_FALSE((*good)->error.has_value()) << (*good)->error.value_or("");
  EXPECT_TRUE(fs::exists(dir_ / "dl" / u.file));

  // The name is checked again when a download starts, because an offer need not come from
  // latest(); this one would land outside dl.
  u.file = "../escape.deb";
  EXPECT_FALSE(update::start_download(u).ok());
}

// A file that cannot be opened reads as an empty string, so comparing with real content also shows
// that the file exists.
static std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The feed names the file, so a name that is taken is never written over: the
// download gets the next free name, and a damaged one removes only its own file.
TEST_F(UpdateSite, DownloadNeverReplacesTheUsersFiles) {
  write("Quillon-0.99.0-linux-x86_64.tar.gz", "package bytes");
  const fs::path dl = dir_ / "dl";
  std::ofstream(dl / "Quillon-0.99.0-linux-x86_64.tar.gz") << "the user's own file";
  std::ofstream(dl / "Quillon-0.99.0-linux-x86_64.part") << "the user's part file";
  update::UpdateInfo u = offer("Quillon-0.99.0-linux-x86_64.tar.gz");
  auto bad = download(u);
  ASSERT_TRUE(bad->error.has_value());
  // The two entries are the user's own files, so the failed download left nothing behind and
  // removed neither of them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dl), {}), 2);
  EXPECT_EQ(slurp(dl / "Quillon-0.99.0-linux-x86_64.part"), "the user's part file");

  auto sum = jobs::sha256_file((dir_ / u.file).string());
  ASSERT_TRUE(sum.ok()) << sum.error();
  u.sha256 = *sum;
  // The first download takes (2), which pushes the second on to (3). The number goes before the
  // whole .tar.gz, so the double ending stays intact.
  for (const char* want : {"Quillon-0.99.0-linux-x86_64 (2).tar.gz", "Quillon-0.99.0-linux-x86_64 (3).tar.gz"}) {
    auto good = download(u);
    ASSERT_FALSE(good->error.has_value()) << *good->error;
    ASSERT_TRUE(good->result.has_value());
    // The pointer form of any_cast gives null for another type instead of throwing, so the next
    // line can report it.
    auto* done = std::any_cast<jobs::Done>(&good->result);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->path, (dl / want).string());
    EXPECT_EQ(slurp(dl / want), "package bytes");
  }
  EXPECT_EQ(slurp(dl / u.file), "the user's own file");
  EXPECT_EQ(slurp(dl / "Quillon-0.99.0-linux-x86_64.part"), "the user's part file");
  // Two user files and two downloads make four, so no temporary file is left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(dl), {}), 4);
}

// curl's reason reaches the user.
TEST_F(UpdateSite, DownloadFailureSaysWhy) {
  auto j = download(offer("missing.deb"));
  ASSERT_TRUE(j->error.has_value());
  ASSERT_TRUE(j->error->starts_with("Download failed: ")) << *j->error;
  EXPECT_NE(j->error->find("curl"), std::string::npos) << *j->error;
  // A failed transfer must not leave an empty or partial file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dl"), {}), 0);
}

// Offers dropped for what they say are reported with the reason, not as "no version".
TEST_F(UpdateSite, RefusedOffersSayWhy) {
  struct C { std::string feed, why; };
  // The first size is 2^64 - 1, which fits 64 bits but would overflow when turned into bytes.
  // 16385 is one above the largest size accepted, which is tried below.
  const C cases[] = {
      {R"({"version": "0.99.0", "size_mb": 18446744073709551615})", "its size is not believable"},
      {R"({"version": "0.99.0", "size_mb": 16385})", "its size is not believable"},
      {R"({"version": "0.99.0;rm"})", "its version is not valid"},
      {R"({"version": "0.99.0", "url": "https://elsewhere.example/Quillon.deb"})", "its address is not on the update site"},
      {R"({"version": "0.99.0", "file": ".hidden"})", "its file name is not valid"},
  };
  for (const C& c : cases) {
    write("latest.json", c.feed);
    auto r = update::latest();
    ASSERT_FALSE(r.ok()) << c.feed;
    EXPECT_EQ(r.error(), "The update offer was refused: " + c.why) << c.feed;
  }
  write("latest.json", R"({"version": "0.99.0", "size_mb": 16384})");
  auto ok = update::latest();
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size_mb, 16384u);
}

// A feed is read up to a cap, also when no size is announced and curl applies none.
TEST_F(UpdateSite, LargeFeedIsRefused) {
  // The JSON is valid and followed by 3 MiB of spaces, so the refusal can come from nothing but
  // the size.
  write("big.json", R"({"version": "0.99.0"})" + std::string(3 << 20, ' '));
  auto r = update::fetch(root() + "big.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The file is too large (" + root() + "big.json)");
  write("bytes.json", "{\"notes\": \"caf\xE9\"}");
  auto b = update::fetch(root() + "bytes.json");
  ASSERT_TRUE(b.ok()) << b.error();
  // A lone E9 byte is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD; the feed is
  // still usable.
  EXPECT_EQ(*b, "{\"notes\": \"caf\xEF\xBF\xBD\"}");
}

// An answer without an end: curl is ended at the feed's cap, not left pulling
// gigabytes until its own time limit.
TEST_F(UpdateSite, AnEndlessAnswerEndsCurlAtTheCap) {
  auto r = update::fetch(root() + "endless/latest.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The file is too large (" + root() + "endless/latest.json)");
  EXPECT_TRUE(fixtures::children_named("curl").empty()) << "no curl is left running";
  // The server notices the closed connection a little later than fetch returns, so this has to be
  // waited for.
  ASSERT_TRUE(fixtures::wait_until([&] { return server_->endless_closed(); })) << "curl closed the connection";
  // The bound is well above the cap because the server counts what it has sent, including data
  // still buffered on the way.
  EXPECT_LT(server_->endless_sent(), uint64_t(64) << 20) << "the transfer stopped near the 1 MB cap";
}

// Nothing but the https site, or the loopback server of the tests, is ever used:
// a file:// root is not taken, and an offer of a local file is refused.
TEST_F(UpdateSite, OnlyHttpsOrTheLoopbackServer) {
  const std::string local = "file://" + (dir_ / "secret").string();
  // The file really exists, so a refusal cannot be due to a missing file.
  write("secret", "the user's file");
  ::setenv("QUILLON_UPDATE_ROOT", ("file://" + dir_.string() + "/").c_str(), 1);
  EXPECT_TRUE(update::root().starts_with("https://")) << update::root();
  EXPECT_FALSE(update::allowed_url(local));
  ::setenv("QUILLON_UPDATE_ROOT", "http://example.org/", 1);
  EXPECT_TRUE(update::root().starts_with("https://")) << "plain http only on the loopback address";

  ::setenv("QUILLON_UPDATE_ROOT", root().c_str(), 1);
  // The loopback root is back in place, so the feed itself is read and the refusal concerns the
  // address inside it.
  write("latest.json", R"({"version": "0.99.0", "url": ")" + local + R"("})");
  auto r = update::latest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The update offer was refused: its address is not on the update site");
  update::UpdateInfo u = offer("secret");
  // Everything else in the offer is well formed, so start_download has to check the address on its
  // own.
  u.url = local;
  EXPECT_FALSE(update::start_download(u).ok());
  EXPECT_TRUE(fs::is_empty(dir_ / "dl"));
}
