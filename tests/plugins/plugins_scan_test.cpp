// Plug-in discovery that bad bundles and crashing plug-ins cannot take down:
// crafted LV2 bundles scanned in a child, the per-bundle cache, crash markers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "plugins/plugins.h"
#include "plugins/plugins_scan.h"
#include "../support/fixtures.h"

namespace fs = std::filesystem;
using namespace plugins;

namespace {

void put(const fs::path& f, const std::string& s) {
  fs::create_directories(f.parent_path());
  std::ofstream(f, std::ios::binary) << s;
}

const char* kPrefixes =
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n";

// A bundle of one plug-in whose data file holds `ports` as its port list.
void bundle(const fs::path& dir, const std::string& data_name, const std::string& ports) {
  put(dir / "manifest.ttl", std::string(kPrefixes) + "<urn:crafted:x> a lv2:Plugin ; lv2:binary <x.so> ; rdfs:seeAlso <" +
                                data_name + "> .\n");
  if (!ports.empty())
    put(dir / data_name, std::string(kPrefixes) + "<urn:crafted:x> a lv2:Plugin ; doap:name \"X\" ; " + ports + " .\n");
}

std::string text_of(const std::string& path) {
  const std::vector<uint8_t> b = fixtures::read_file(path);
  return std::string(b.begin(), b.end());
}

std::string port(const std::string& index) {
  return "lv2:port [ a lv2:InputPort, lv2:AudioPort ; lv2:index " + index + " ; lv2:symbol \"in\" ; lv2:name \"In\" ]";
}

struct Scan : ::testing::Test {
  fixtures::TempDir home;
  fs::path lv2 = fs::path(home.path) / "lv2";
  void SetUp() override {
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("LV2_PATH", lv2.c_str(), 1);
    setenv("VST_PATH", (home / "none").c_str(), 1);
    setenv("VST3_PATH", (home / "none").c_str(), 1);
    fs::create_directories(lv2);
  }
  ScanOptions opt() const {
    ScanOptions o;
    o.memory_mb = 1024;
    o.cache = home / "scan.txt";
    return o;
  }
  // A scanner script: `body` runs with the scanner's arguments.
  std::vector<std::string> script(const std::string& name, const std::string& body) const {
    const std::string f = home / name;
    put(f, "#!/bin/sh\n" + body + "\n");
    fs::permissions(f, fs::perms::owner_all);
    return {f};
  }
  static std::map<std::string, std::string> reasons(const Discovery& d) {
    std::map<std::string, std::string> out;
    for (const ScanFailure& f : d.failed) out[fs::path(f.path).filename()] = f.reason;
    return out;
  }
  static bool listed(const Discovery& d, const std::string& name) {
    return std::any_of(d.list.begin(), d.list.end(), [&](const PluginInfo& p) { return p.name == name; });
  }
};

}  // namespace

TEST_F(Scan, CraftedBundlesFailWithTheirReasonAndAreNotScannedAgain) {
  fs::create_directory_symlink(QUILLON_FX_FIXTURES "/lv2/quillon-test.lv2", lv2 / "good.lv2");
  bundle(lv2 / "index-max.lv2", "x.ttl", port("4294967295"));
  bundle(lv2 / "index-neg.lv2", "x.ttl", port("-1"));
  bundle(lv2 / "index-huge.lv2", "x.ttl", port("2000000000"));
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "[ lv2:p ";
  for (int i = 0; i < 200000; ++i) deep += "] ";
  bundle(lv2 / "nested.lv2", "x.ttl", "lv2:q " + deep);
  fs::create_directories(lv2 / "fifo.lv2");
  ASSERT_EQ(::mkfifo((lv2 / "fifo.lv2" / "manifest.ttl").c_str(), 0600), 0);
  fs::create_directories(lv2 / "zero.lv2");
  fs::create_symlink("/dev/zero", lv2 / "zero.lv2" / "manifest.ttl");
  // A data file without the usual extension is checked once the manifest names it.
  bundle(lv2 / "data-fifo.lv2", "data", "");
  ASSERT_EQ(::mkfifo((lv2 / "data-fifo.lv2" / "data").c_str(), 0600), 0);
  put(lv2 / "big.lv2" / "manifest.ttl", std::string(9u << 20, ' '));

  const Discovery d = discover(opt());
  EXPECT_TRUE(listed(d, "Test Gain")) << "the good bundle is listed beside the bad ones";
  auto why = reasons(d);
  for (const char* b : {"index-max.lv2", "index-neg.lv2", "index-huge.lv2", "nested.lv2"}) {
    ASSERT_TRUE(why.count(b)) << b;
    EXPECT_NE(why[b].find("The scan"), std::string::npos) << b << ": " << why[b];
  }
  EXPECT_EQ(why["fifo.lv2"], "manifest.ttl: not a regular file");
  EXPECT_EQ(why["zero.lv2"], "manifest.ttl: not a regular file");
  EXPECT_EQ(why["data-fifo.lv2"], "data: not a regular file");
  EXPECT_EQ(why["big.lv2"], "manifest.ttl: too large");
  EXPECT_FALSE(why.count("good.lv2"));

  // One failure is tried again at the next start; the same failure twice is
  // remembered, and a third scan takes those bundles from the cache: a scanner
  // that fails would show. (On a loaded machine a first scan may run out of
  // time; that one is only tried again.)
  auto why2 = reasons(discover(opt()));
  ScanOptions again = opt();
  again.scanner = {"/bin/false"};
  const Discovery d2 = discover(again);
  auto why3 = reasons(d2);
  size_t remembered = 0;
  for (const auto& [b, r] : why2)
    if (why.count(b) && why[b] == r && r != "The scan took too long") {
      EXPECT_EQ(why3[b], r) << b;
      ++remembered;
    }
  EXPECT_GE(remembered, 5u) << "the refused bundles at least";
  EXPECT_TRUE(listed(d2, "Test Gain"));

  // A bundle that changes is scanned again.
  put(lv2 / "index-max.lv2" / "x.ttl", std::string(kPrefixes) + "# mended\n");
  EXPECT_EQ(reasons(discover(again))["index-max.lv2"], "The scan failed (exit status 1)");

  // Searching for plug-ins tries the broken bundles again.
  ScanOptions search = again;
  search.retry_failed = true;
  auto now = reasons(discover(search));
  for (const char* b : {"index-neg.lv2", "index-huge.lv2", "nested.lv2"})
    EXPECT_EQ(now[b], "The scan failed (exit status 1)") << b << " scanned again";
  EXPECT_EQ(now["big.lv2"], "manifest.ttl: too large") << "refused again without a scanner";
}

// Failures that are not the bundle's own are not remembered as if they were: a
// scan that ran out of time (a loaded machine) is tried again at the next start,
// each time with a longer limit, until it ends.
TEST_F(Scan, AScanThatRanOutOfTimeIsTriedAgainWithALongerLimit) {
  fs::create_directory_symlink(QUILLON_FX_FIXTURES "/lv2/quillon-test.lv2", lv2 / "good.lv2");
  const std::string limits = home / "limits.txt";
  ScanOptions slow = opt();
  slow.load_per_core = 0;  // as on an idle machine
  // The limit the scanner was given is its third argument.
  slow.scanner = script("slow.sh", "echo \"$3\" >> '" + limits + "'\nexec sleep 600");
  slow.seconds = 0.2;
  for (int start = 0; start < 2; ++start) {
    const Discovery d = discover(slow);
    EXPECT_EQ(reasons(d)["good.lv2"], "The scan took too long") << start;
    EXPECT_FALSE(listed(d, "Test Gain"));
  }
  EXPECT_EQ(text_of(limits), "0.2\n0.4\n") << "twice the limit the second time";
  const Discovery d = discover(opt());
  EXPECT_TRUE(listed(d, "Test Gain")) << "scanned again, not remembered as broken";
  EXPECT_TRUE(reasons(d).empty());

  // A loaded machine lengthens the limit from the start.
  fs::remove(limits);
  fs::remove(home / "scan.txt");
  slow.load_per_core = 3;
  (void)discover(slow);
  EXPECT_EQ(text_of(limits), "0.6\n");
}

// One scanner reads many bundles; a bundle that crashes it is blamed alone, and
// the bundles after it in the same scanner's share are read by a fresh one.
TEST_F(Scan, OneScannerReadsManyBundlesAndACrashStaysWithItsBundle) {
  // Bundles of one size of data, so that they are shared out in the order of their
  // names: three to a scanner, the middle one of each three crashing it.
  const fs::path fixture = QUILLON_FX_FIXTURES "/lv2/quillon-test.lv2";
  uintmax_t size = 0;
  for (const auto& e : fs::directory_iterator(fixture))
    if (e.is_regular_file() && e.path().extension() == ".ttl") size += e.file_size();
  std::vector<std::string> good, bad;
  for (int i = 0; i < 12; ++i) {
    const std::string name = fmt::format("b{:02}.lv2", i);
    if (i % 3 == 1) {
      bundle(lv2 / name, "x.ttl", port("4294967295"));
      const uintmax_t have = fs::file_size(lv2 / name / "manifest.ttl") + fs::file_size(lv2 / name / "x.ttl");
      ASSERT_LT(have, size);
      put(lv2 / name / "pad.ttl", std::string(size - have, '#'));
      bad.push_back(name);
    } else {
      fs::copy(fixture, lv2 / name, fs::copy_options::recursive);
      // Plug-ins of their own (one installed twice would be listed once), in
      // data of the same size.
      for (const char* f : {"manifest.ttl", "plugins.ttl"}) {
        std::string t = text_of(lv2 / name / f);
        for (size_t at = 0; (at = t.find("urn:quillon:test:", at)) != std::string::npos; at += 17)
          t.replace(at, 17, fmt::format("urn:quillon:t{:02}t:", i));
        put(lv2 / name / f, t);
      }
      good.push_back(name);
    }
  }
  const std::string starts = home / "starts.txt";
  ScanOptions o = opt();
  o.parallel = 1;
  o.scanner = script("count.sh", "echo x >> '" + starts + "'\nexec '" QUILLON_TEST_SCANNER "' \"$@\"");
  const Discovery d = discover(o);
  auto why = reasons(d);
  for (const std::string& b : good) EXPECT_FALSE(why.count(b)) << b;
  for (const std::string& b : bad) {
    ASSERT_TRUE(why.count(b)) << b;
    EXPECT_NE(why[b].find("The scan"), std::string::npos) << b << ": " << why[b];
  }
  const size_t listed_gains = size_t(std::count_if(d.list.begin(), d.list.end(), [](const PluginInfo& p) { return p.name == "Test Gain"; }));
  EXPECT_EQ(listed_gains, good.size());
  const std::string runs = text_of(starts);
  const size_t n = size_t(std::count(runs.begin(), runs.end(), '\n'));
  EXPECT_LT(n, good.size() + bad.size()) << "fewer scanners than bundles";
  EXPECT_GE(n, bad.size()) << "a fresh scanner after each crash";
}

// What a bundle's stamp sees: every file however deep, by size, time and inode,
// and nothing beside the bundle.
TEST_F(Scan, TheStampCoversEveryFileOfTheBundleAndNothingBesideIt) {
  using bundle_scan::stamp;
  const fs::path b = lv2 / "deep.lv2";
  put(b / "manifest.ttl", "# manifest\n");
  put(b / "sub" / "inner" / "data.ttl", "# data one\n");
  auto set_time = [](const fs::path& f, time_t t) {
    const timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  };
  const fs::path data = b / "sub" / "inner" / "data.ttl";
  set_time(data, 1000000);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool seen;
  };
  const Case cases[] = {
      {"a data file two folders down rewritten in place, same size",
       [&] {
         put(data, "# data two\n");
         set_time(data, 1000001);
       },
       true},
      {"a data file replaced by another of the same size and time",
       [&] {
         const fs::path inner = b / "sub" / "inner";
         struct stat was {};
         ASSERT_EQ(::stat(inner.c_str(), &was), 0);
         put(inner / "new.ttl", "# data six\n");
         set_time(inner / "new.ttl", 1000001);
         fs::rename(inner / "new.ttl", data);
         const timespec ts[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, inner.c_str(), ts, 0), 0);
       },
       true},
      {"a file added deep inside", [&] { put(b / "sub" / "more.ttl", ""); }, true},
      {"a new folder beside the bundle", [&] { fs::create_directories(lv2 / "other.lv2"); }, false},
      {"a file beside the bundle", [&] { put(lv2 / "note.txt", "x"); }, false},
  };
  for (const Case& c : cases) {
    const std::string before = stamp(b);
    ASSERT_FALSE(before.empty());
    c.change();
    EXPECT_EQ(stamp(b) != before, c.seen) << c.what;
  }
  EXPECT_EQ(stamp(lv2 / "missing.lv2"), "");
}

// A data file rewritten inside a sub-folder after the scan is not trusted from
// the cache: the bundle is scanned again, in a child.
TEST_F(Scan, ABundleWhoseDataFileChangedInASubFolderIsScannedAgain) {
  const fs::path b = lv2 / "sub.lv2";
  put(b / "manifest.ttl", std::string(kPrefixes) + "<urn:crafted:x> a lv2:Plugin ; lv2:binary <x.so> ; rdfs:seeAlso <data/x.ttl> .\n");
  const std::string ok = std::string(kPrefixes) + "<urn:crafted:x> a lv2:Plugin ; doap:name \"X\" ; " + port("0") + " .\n";
  put(b / "data" / "x.ttl", ok);
  const Discovery first = discover(opt());
  ASSERT_FALSE(reasons(first).count("sub.lv2")) << reasons(first)["sub.lv2"];
  // The same size, written in place: only its time and contents differ.
  {
    std::fstream f(b / "data" / "x.ttl", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << std::string(kPrefixes).replace(0, 1, "#");
  }
  const timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (b / "data" / "x.ttl").c_str(), later, 0), 0);
  ScanOptions failing = opt();
  failing.scanner = {"/bin/false"};
  EXPECT_EQ(reasons(discover(failing))["sub.lv2"], "The scan failed (exit status 1)") << "scanned again";
}

// The cache is believed only whole: one cut short (its plug-in lines lost) would
// list a bundle as empty until it changed. A scan stopped part-way (the program is
// ending) leaves the cache as it was, and the bundle it cut short is scanned later.
TEST_F(Scan, OnlyAWholeCacheIsBelievedAndAStoppedScanCachesNothing) {
  fs::create_directory_symlink(QUILLON_FX_FIXTURES "/lv2/quillon-test.lv2", lv2 / "good.lv2");
  ASSERT_TRUE(listed(discover(opt()), "Test Gain"));
  const std::string cache = home / "scan.txt";
  const std::string whole = text_of(cache);
  const size_t line = whole.find("bundle\t");
  ASSERT_NE(line, std::string::npos);
  put(cache, whole.substr(0, whole.find('\n', line) + 1));
  ScanOptions failing = opt();
  failing.scanner = {"/bin/false"};
  EXPECT_EQ(reasons(discover(failing))["good.lv2"], "The scan failed (exit status 1)") << "scanned again";

  bundle(lv2 / "slow.lv2", "x.ttl", port("0"));
  const std::string before = text_of(cache);
  ScanOptions cut = opt();
  cut.scanner = {"/bin/sh", "-c", "exec sleep 600"};
  cut.seconds = 0.2;
  // The first question comes before the scanner starts; every later one while it runs.
  std::atomic<int> asked{0};
  cut.should_stop = [&] { return asked.fetch_add(1) > 0; };
  const Discovery d = discover(cut);
  EXPECT_GT(asked.load(), 1) << "asked while the scanner ran";
  EXPECT_FALSE(reasons(d).count("slow.lv2")) << "not recorded as the bundle's failure";
  EXPECT_EQ(text_of(cache), before);
  EXPECT_EQ(reasons(discover(failing))["slow.lv2"], "The scan failed (exit status 1)") << "scanned at the next start";
}

TEST_F(Scan, AScanThatHangsIsStoppedAndRecorded) {
  bundle(lv2 / "slow.lv2", "x.ttl", port("0"));
  ScanOptions o = opt();
  o.scanner = {"/bin/sh", "-c", "exec sleep 600"};
  o.seconds = 0.2;
  EXPECT_EQ(reasons(discover(o))["slow.lv2"], "The scan took too long");
}

TEST_F(Scan, APlugInThatCrashedIsDisabledAtTheNextStartUntilEnabled) {
  const std::string vst = QUILLON_FX_FIXTURES "/vst2";
  setenv("VST_PATH", vst.c_str(), 1);
  fixtures::TempDir io;
  fixtures::write_pcm_wav(io / "in.wav", std::vector<int16_t>(2048, 100), 1, 48000);
  // The render crashes the plug-in host it runs in; the tool lives on and says so.
  auto r = fixtures::run({QUILLON_TEST_BIN_DIR "/fxtool", "render", "crash", io / "in.wav", io / "out.wav"});
  ASSERT_EQ(r.status, 1) << "the fixture crashes its host, not the tool";

  auto find = [](const Discovery& d, const std::string& name) {
    auto it = std::find_if(d.list.begin(), d.list.end(), [&](const PluginInfo& p) { return p.name == name; });
    return size_t(it - d.list.begin());
  };
  Discovery d = discover(opt());
  size_t c = find(d, "crash"), ok = find(d, "one_out");
  ASSERT_LT(c, d.list.size());
  ASSERT_LT(ok, d.list.size());
  EXPECT_TRUE(d.list[c].crashed);
  EXPECT_STREQ(status(d.list[c]).text, "Crashed last time");
  EXPECT_FALSE(d.list[ok].crashed) << "only the plug-in that was running";
  auto refused = process_props(d.list, c, {}, {}, fixtures::ramp(1, 64, 48000));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Manage Plugins"), std::string::npos);

  enable_plugin(crash_key(d.list[c]));
  d = discover(opt());
  EXPECT_FALSE(d.list[find(d, "crash")].crashed);
}

TEST(Vst2, ChannelCountsNoPlugInHasAreRefused) {
  PluginInfo p;
  p.kind = plugins::PluginKind::Vst2;
  p.name = "huge_io";
  p.exec = QUILLON_FX_FIXTURES "/vst2/huge_io.so";
  auto r = process_props({p}, 0, {}, {}, fixtures::ramp(2, 1024, 48000));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("more channels than Quillon can run"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("2147483647 inputs"), std::string::npos) << r.error();
}

// A large bundle's plug-ins are shared out among several scanners: the list, its
// order and the cache are what one scanner reading the whole bundle gives, and a
// plug-in that takes its scanner down fails the whole bundle the same way.
TEST_F(Scan, ALargeBundleSharedOutAmongScannersGivesWhatOneScannerGives) {
  fs::create_directory_symlink(QUILLON_FX_FIXTURES "/lv2/quillon-test.lv2", lv2 / "good.lv2");
  const std::string io = "lv2:port [ a lv2:InputPort, lv2:AudioPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] , "
                         "[ a lv2:OutputPort, lv2:AudioPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ]";
  // Nine plug-ins of unequal sizes (URIs sort in the order of their numbers); with
  // `bad` set, the sixth one's port breaks its scanner.
  auto many = [&](const fs::path& dir, bool bad) {
    fs::remove_all(dir);
    std::string manifest = kPrefixes;
    for (int i = 0; i < 9; ++i) {
      const std::string uri = fmt::format("urn:crafted:p{}", i), file = fmt::format("p{}.ttl", i);
      manifest += "<" + uri + "> a lv2:Plugin ; lv2:binary <x.so> ; rdfs:seeAlso <" + file + "> .\n";
      const std::string ports = bad && i == 5 ? port("4294967295") : io;
      put(dir / file, std::string(kPrefixes) + "<" + uri + "> a lv2:Plugin ; doap:name \"Many " + std::to_string(i) +
                          "\" ; " + ports + " .\n" +
                          std::string(size_t(i % 4) * 3000, '#') + "\n");
    }
    put(dir / "manifest.ttl", manifest);
  };
  const std::string starts = home / "starts.txt";
  auto run = [&](bool shared) {
    fs::remove(home / "scan.txt");
    fs::remove(starts);
    ScanOptions o = opt();
    o.parallel = 4;
    o.split_bytes = shared ? 1 : UINT64_MAX;
    o.scanner = script("count.sh", "echo \"${QUILLON_SCAN_SHARE}\" >> '" + starts + "'\nexec '" QUILLON_TEST_SCANNER "' \"$@\"");
    const Discovery d = discover(o);
    std::vector<std::string> names;
    for (const PluginInfo& p : d.list)
      if (p.name.starts_with("Many ")) names.push_back(p.name);
    return std::make_tuple(names, reasons(d), text_of(home / "scan.txt"), text_of(starts));
  };

  many(lv2 / "many.lv2", false);
  const auto [whole, whole_why, whole_cache, whole_starts] = run(false);
  ASSERT_EQ(whole.size(), 9u);
  EXPECT_TRUE(whole_why.empty());
  EXPECT_EQ(whole_starts.find("/4"), std::string::npos) << "not shared out: " << whole_starts;
  const auto [names, why, cache, shares] = run(true);
  EXPECT_EQ(names, whole) << "every plug-in once, in the same order";
  EXPECT_TRUE(why.empty());
  EXPECT_EQ(cache, whole_cache);
  for (const char* s : {"0/4", "1/4", "2/4", "3/4"}) EXPECT_NE(shares.find(s), std::string::npos) << s << " in " << shares;

  many(lv2 / "many.lv2", true);
  const auto [bad_whole, bad_whole_why, bad_whole_cache, unused] = run(false);
  const auto [bad_names, bad_why, bad_cache, unused2] = run(true);
  ASSERT_TRUE(bad_why.count("many.lv2"));
  EXPECT_NE(bad_why.at("many.lv2").find("The scan"), std::string::npos) << bad_why.at("many.lv2");
  EXPECT_EQ(bad_why, bad_whole_why);
  EXPECT_TRUE(bad_names.empty()) << "a failed bundle lists none of its plug-ins";
  EXPECT_EQ(bad_cache, bad_whole_cache) << "recorded as one scanner's failure is";
  EXPECT_TRUE(listed(discover(opt()), "Test Gain")) << "the other bundle is listed";
}
