// Third-party plug-ins (LV2, VST 2) run in a host process of their own,
// quillon-plugin-host: the sound goes there and back through shared memory in
// chunks, and this program watches the host with a time and a memory limit. A
// host that crashes, spins or grows is killed; the render fails with a message,
// the plug-in is marked as crashed, and nothing the user has is touched.
#pragma once
#include <cstdint>
#include <string>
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

// The host program's own work: `quillon-plugin-host MEGABYTES` runs this.
int serve(int argc, char** argv);

}  // namespace plugins::host
