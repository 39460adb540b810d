#include "plugins/plugins.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace plugins;

namespace {

struct TempDir {
  fs::path p;
  TempDir() {
    char t[] = "/tmp/qplugXXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
};

void write(const fs::path& f, const std::string& s) {
  fs::create_directories(f.parent_path());
  std::ofstream(f, std::ios::binary) << s;
}

std::string plist_bytes(const std::map<std::string, std::string>& kv, bool binary) {
  plist_t d = plist_new_dict();
  for (auto& [k, v] : kv) plist_dict_set_item(d, k.c_str(), plist_new_string(v.c_str()));
  char* out = nullptr;
  uint32_t n = 0;
  if (binary)
    plist_to_bin(d, &out, &n);
  else
    plist_to_xml(d, &out, &n);
  std::string s(out, n);
  free(out);
  plist_free(d);
  return s;
}

// Environment for one test, restored afterwards.
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
  }
};

PluginInfo unit(std::string name, std::string vendor) {
  PluginInfo e;
  e.kind = plugins::PluginKind::Unit;
  e.name = std::move(name);
  e.vendor = std::move(vendor);
  e.desc = UnitId{};
  return e;
}
PluginInfo vst3(std::string name, std::string vendor) {
  PluginInfo e;
  e.kind = plugins::PluginKind::Vst3;
  e.name = std::move(name);
  e.vendor = std::move(vendor);
  e.bundle = "/x.vst3";
  return e;
}

}  // namespace

TEST(PluginDiscovery, VendorFromBundleIdentifier) {
  struct Case {
    const char* id;
    const char* vendor;
  } cases[] = {{"com.getsomeaudio.plugin", "Some"}, {"com.myaudio.x", "Myaudio"}, {"com.fooaudio.x", "Foo"},
               {"com.getit.x", "Getit"},           {"nodots", "Nodots"},        {"com..x", ""},
               {"org.échoaudio.x", "Écho"}};
  for (auto& c : cases) EXPECT_EQ(vendor_from_id(c.id), c.vendor) << c.id;
}

TEST(PluginDiscovery, Vst3LinksByNormalisedNameAndVendor) {
  std::vector<PluginInfo> list{unit("Reverb", "Other"),        unit("SuperEQ 2", "Acme"),  unit("Super EQ", "Acme"),
                               unit("Delay", "---"),            vst3("Super EQ", "Acme Corp"), vst3("Reverb", ""),
                               vst3("+++", "Acme"),             vst3("Super EQ", "Zed"),    vst3("Reverb Plus", "Zed"),
                               vst3("Delay Pro", "Zed")};
  link_vst3(list);
  const std::optional<size_t> none;
  EXPECT_EQ(list[4].unit_match, std::optional<size_t>(1));  // first unit in list order wins
  EXPECT_EQ(list[5].unit_match, std::optional<size_t>(0));  // empty vendor: name test alone
  EXPECT_EQ(list[6].unit_match, none);                      // symbols only: a name that names nothing
  EXPECT_EQ(list[7].unit_match, std::optional<size_t>(1));  // the unit's name holds it: vendor passes
  EXPECT_EQ(list[8].unit_match, none);                      // only its name holds the unit's: vendors differ
  EXPECT_EQ(list[9].unit_match, std::optional<size_t>(3));  // a unit vendor of symbols only passes
  EXPECT_EQ(normalise("Ça-Va 2!"), "çava2");
}

TEST(PluginDiscovery, UnitsSplitAtColonAndSortIgnoringCase) {
  Env env;
  TempDir none;
  env.set("LV2_PATH", none.p.c_str());
  const uint32_t maker = fourcc("Tst1");
  auto fake = [&](const char* name, uint32_t sub) {
    add_component({UnitId{kTypeEffect, sub, maker, {}}, name, [] { return Result<std::unique_ptr<Effect>>(err("x")); }});
  };
  fake("Acme: Super EQ", 1);
  fake("Reverb", 2);
  fake("beta: X", 3);
  fake("Alpha: Y", 4);
  fake("Alpha: Y", 5);
  fake("Nobody:  ", 6);
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<uint32_t> subs;
  for (auto& e : catalog::list())
    if (e.desc->manufacturer == maker) {
      got.emplace_back(e.vendor, e.name);
      subs.push_back(e.desc->subtype);
    }
  remove_components(maker);
  std::vector<std::pair<std::string, std::string>> want{
      {"Acme", "Super EQ"}, {"Alpha", "Y"}, {"Alpha", "Y"}, {"beta", "X"}, {"Other", "Reverb"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(subs, (std::vector<uint32_t>{1, 4, 5, 3, 2}));  // equal keys keep their order
}

TEST(PluginDiscovery, BundlesFromFoldersAndHome) {
  TempDir t;
  Env env;
  auto vst = t.p / "vst", vst3d = t.p / "vst3";
  write(vst / "b.so", "x");
  write(vst / "sub" / "a.so", "x");
  write(vst / "sub" / "deeper" / "c.so", "x");  // two folders down: not taken
  write(vst / "WaveShell-VST 9.so", "x");
  fs::create_directories(vst / "In.vst3");       // a VST3 bundle among VST 2 libraries
  write(vst3d / "Up.VST3" / "Contents" / "Info.plist",
        plist_bytes({{"CFBundleIdentifier", "com.getsomeaudio.up"}, {"CFBundleName", "  Up Sweep  "}}, false));
  write(vst3d / "Bin.vst3" / "Contents" / "Info.plist",
        plist_bytes({{"CFBundleIdentifier", "com.fooaudio.bin"}, {"CFBundleName", "   "}}, true));
  write(vst3d / "Broken.vst3" / "Contents" / "Info.plist", "not a property list");
  write(vst3d / "plain.dll", "x");
  env.set("VST_PATH", vst.c_str());
  env.set("VST3_PATH", vst3d.c_str());
  auto list = bundles();
  std::vector<std::tuple<int, std::string, std::string>> got;
  for (auto& e : list) {
    got.emplace_back(int(e.kind), e.name, e.vendor);
    EXPECT_FALSE(e.desc);
    ASSERT_TRUE(e.bundle);
    EXPECT_EQ(e.exec.has_value(), e.kind == plugins::PluginKind::Vst2);
    if (e.kind == plugins::PluginKind::Vst2) {
      EXPECT_EQ(*e.exec, *e.bundle);
    }
  }
  std::vector<std::tuple<int, std::string, std::string>> want{
      {1, "WaveShell-VST 9", "Waves"}, {1, "b", "Other"}, {1, "a", "Other"},
      {2, "Bin", "Foo"},               {2, "Broken", "Other"}, {2, "Up Sweep", "Some"}};
  EXPECT_EQ(got, want);
}

TEST(PluginDiscovery, UserRootsNeedHome) {
  TempDir t;
  Env env;
  env.set("VST_PATH", nullptr);
  env.set("VST3_PATH", nullptr);
  write(t.p / ".vst3" / "Mine.vst3" / "Contents" / "Info.plist", "");
  write(t.p / ".lxvst" / "mine_fx.so", "x");
  auto count_mine = [] {
    int n = 0;
    for (auto& e : bundles()) n += e.name == "Mine" || e.name == "mine_fx";
    return n;
  };
  env.set("HOME", t.p.c_str());
  EXPECT_EQ(count_mine(), 2);
  // Without a home the same relative folders under the working folder are not read.
  auto old = fs::current_path();
  fs::current_path(t.p);
  env.set("HOME", "");
  EXPECT_EQ(count_mine(), 0);
  env.set("HOME", nullptr);
  EXPECT_EQ(count_mine(), 0);
  fs::current_path(old);
}

// The whole discovery, scan cache and crash markers included, with no home: the
// working folder's look-alikes of the user's plug-in and cache folders are
// neither read nor written.
TEST(PluginDiscovery, WithoutAHomeNothingUnderTheWorkingFolderIsReadOrWritten) {
  TempDir t, cache;
  fs::permissions(t.p, fs::perms::all);
  write(t.p / ".vst3" / "Mine.vst3" / "Contents" / "Info.plist", "");
  write(t.p / ".lxvst" / "mine_fx.so", "x");
  write(t.p / ".lv2" / "mine.lv2" / "manifest.ttl", "");
  auto tree = [&] {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(t.p)) out.insert(e.path().string());
    return out;
  };
  const auto before = tree();
  Env env;
  for (const char* v : {"VST_PATH", "VST3_PATH", "HOME"}) env.set(v, nullptr);
  // A bundle of its own, so that there is a scan to cache.
  env.set("LV2_PATH", "~/.lv2:" QUILLON_FX_FIXTURES "/lv2");
  env.set("XDG_CACHE_HOME", cache.p.c_str());
  const auto old = fs::current_path();
  fs::current_path(t.p);
  auto mine = [](const Discovery& d) {
    int n = 0;
    for (auto& e : d.list) n += e.name.starts_with("Mine") || e.name.starts_with("mine");
    return n;
  };
  const Discovery d = discover();
  EXPECT_EQ(mine(d), 0);
  EXPECT_TRUE(std::any_of(d.list.begin(), d.list.end(), [](auto& e) { return e.name == "Test Gain"; }));
  EXPECT_EQ(tree(), before);
  // Nor with no cache folder named and no home the user database knows: only a
  // user the database lacks has none, so the scan runs as one.
  if (::geteuid() == 0) {
    uid_t nobody = 50000;
    while (::getpwuid(nobody)) ++nobody;
    const pid_t c = ::fork();
    if (c == 0) {
      for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
      const Discovery seen = discover();
      // A checkout in a folder only root may enter (a fresh temporary one) hides
      // the fixtures from that user: then only what it must not find is checked.
      const bool sees = ::access(QUILLON_FX_FIXTURES "/lv2", R_OK | X_OK) == 0;
      ::_exit(mine(seen) != 0 ? 3 : !sees || seen.list.size() == d.list.size() ? 0 : 4);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(c, &st, 0), c);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(tree(), before);
  }
  fs::current_path(old);
}
