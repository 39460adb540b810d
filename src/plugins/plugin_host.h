// Third-party plug-ins (LV2, VST 2) run in a host process of their own,
// quillon-plugin-host: the sound goes there and back through shared memory in
// chunks, and this program watches the host with a time and a memory limit. A
// host that crashes, spins or grows is killed; the render fails with a message,
// the plug-in is marked as crashed, and nothing the user has is touched.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "platform/process.h"
#include "plugins/plugins.h"

namespace plugins::host {

struct Limits {
  // A render that makes no progress for this long is ended: behind a progress
  // window, and on the interface thread (a preview, which the window waits for).
  double stall_s = 30;
  double stall_ui_s = 5;
  // The start of a live instance and of its interface, on the interface thread.
  double start_ui_s = 5;
  uint64_t memory_mb = 4096;
  // Frames per channel of one chunk of sound handed to the host.
  uint32_t chunk = 65536;
};
Limits limits();
void set_limits(const Limits& l);

// Starts the host program: its control socket `ctl` becomes descriptor 3 there,
// the shared sound `shm` (when not negative) descriptor 4; it may hold
// `memory_mb` megabytes. Every host run starts here, so each has its own process
// group (ended whole, whatever the plug-in forked) and its output bounded.
Result<std::unique_ptr<platform::process::Child>> spawn(int ctl, int shm, uint64_t memory_mb);

// Whether this entry's code runs in the host (LV2 plug-ins and VST 2 libraries;
// the program's own units run here).
bool hosted(const PluginInfo& e);

// The parameter list of a hosted entry, ranges given relative to the rate at `rate`.
Result<std::vector<Param>> params(const PluginInfo& e, uint32_t rate);
// Renders `buf` through a hosted entry, as `catalog::process` does in this process;
// progress goes to the thread's progress sink, whose stop ends the host at once.
Result<audio::Buffer> render(const PluginInfo& e, const std::vector<Param>& params, const Props& props,
                             const UnitState* state, const audio::Buffer& buf);

// The live instance behind an effect window, in a host of its own: started at
// 44,100 Hz in stereo. Apart from its start and its interface's, which wait at
// most the interface thread's start limit, nothing here waits for the host:
// requests go out, `poll` takes what came back. A host that dies, closes its
// socket, leaves a request unanswered past the limit or grows past the memory
// limit is ended; `failure` then says so and the plug-in is marked as crashed.
class Live;
void park(std::unique_ptr<Live> l);
void tidy_spares();

class Live {
 public:
  static Result<std::unique_ptr<Live>> open(const PluginInfo& e, const std::vector<Param>& params,
                                            const UnitState* state);
  ~Live();  // ends the host at once
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Starts the plug-in's own X11 interface in the window `parent` (an X11 id of
  // this program's); false when it has none or the host failed meanwhile.
  bool open_ui(unsigned long parent);
  bool has_ui() const;
  void set_param(uint32_t id, float v);
  // Runs `frames` (at most 4096) frames of `in` (two channels; null for
  // silence) when the last run has been answered; false while one is out.
  bool run(const float* const* in, uint32_t frames);
  // A run, a state or the interface's start awaits its answer.
  bool waiting() const;
  bool waiting_run() const;
  // Asks for the unit's state, unless an answer is awaited already.
  void ask_state();
  // Takes what the host said meanwhile and watches its limits; never waits.
  void poll();
  // Port writes of its interface since the last call, in order.
  std::vector<std::pair<uint32_t, float>> take_writes();
  // The size its interface asked for in pixels, once.
  std::optional<std::pair<uint32_t, uint32_t>> take_size();
  // The output control ports after the last run.
  const std::vector<std::pair<uint32_t, float>>& outputs() const;
  // A state that came back since the last call (an empty one: the unit has none).
  std::optional<std::optional<UnitState>> take_state();
  const std::optional<std::string>& failure() const;
  int pid() const;
  // Asks the host to close its interface and instance and to end; with `keep`,
  // to stay for the next window of the same plug-in instead (see `park`).
  void close(bool keep = false);
  // After `close`: true once the host has ended, or has closed and stays; one
  // that fails meanwhile or is still there past the stall limit is ended and the
  // plug-in marked.
  bool closed();
  // Closed with `keep`, and waiting for its next window.
  bool kept() const;
  // The crash key of its plug-in.
  std::string key() const;

 private:
  friend void park(std::unique_ptr<Live> l);
  friend void tidy_spares();
  Live() = default;
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// A host closed with `keep` waits here, the plug-in's libraries loaded, for the
// next `Live::open` of the same plug-in, which takes it instead of starting one:
// at most two, each for 30 s (`tidy_spares`); `drop_spares` ends them all.
void park(std::unique_ptr<Live> l);
void tidy_spares();
void drop_spares();
size_t spares();

// The host program's own work: `quillon-plugin-host MEGABYTES` runs this.
int serve(int argc, char** argv);

}  // namespace plugins::host
