// Plug-in discovery that bad bundles and crashing plug-ins cannot take down:
// crafted LV2 bundles scanned in a child, the per-bundle cache, crash markers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fx/plugins.h"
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

  // A second scan takes every bundle from the cache: a scanner that fails would show.
  ScanOptions again = opt();
  again.scanner = {"/bin/false"};
  const Discovery d2 = discover(again);
  EXPECT_EQ(reasons(d2), why);
  EXPECT_TRUE(listed(d2, "Test Gain"));

  // A bundle that changes is scanned again.
  put(lv2 / "index-max.lv2" / "x.ttl", std::string(kPrefixes) + "# mended\n");
  EXPECT_EQ(reasons(discover(again))["index-max.lv2"], "The scan failed (exit status 1)");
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
  p.kind = 1;
  p.name = "huge_io";
  p.exec = QUILLON_FX_FIXTURES "/vst2/huge_io.so";
  auto r = process_props({p}, 0, {}, {}, fixtures::ramp(2, 1024, 48000));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("more channels than Quillon can run"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("2147483647 inputs"), std::string::npos) << r.error();
}
