// sesx-tool: writes the demonstration session, or loads a session and saves it
// again (printing the files it did not find).
//   sesx-tool demo OUT.sesx
//   sesx-tool resave IN.sesx OUT.sesx [rate]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/audio.h"
#include "multitrack/session.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "sesx-tool: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "demo" && argc == 3) {
    const multitrack::Project p =
        multitrack::demo_session(audio::demo("melody", 44100, 16.0f), audio::demo("bass", 44100, 8.0f));
    Status s = session::save(p, argv[2]);
    return s ? 0 : fail(s.error());
  }
  if (cmd == "resave" && (argc == 4 || argc == 5)) {
    uint32_t rate = 44100;
    if (argc == 5) {
      const std::string_view r = argv[4];
      auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), rate);
      if (ec != std::errc() || end != r.data() + r.size() || rate == 0) return fail("bad rate: " + std::string(r));
    }
    Result<session::Opened> o = session::load(argv[2], rate);
    if (!o) return fail(o.error());
    for (const std::string& m : o->missing) std::printf("%s\n", m.c_str());
    Status s = session::save(o->project, argv[3]);
    return s ? 0 : fail(s.error());
  }
  return fail("usage: sesx-tool demo OUT.sesx | sesx-tool resave IN.sesx OUT.sesx [rate]");
}
