// Work cut into numbered blocks, made on several cores at once. The calling
// thread reports progress as each block is done, so a stop is heard at the
// next block boundary; the threads it starts make the blocks.
#pragma once
#include <cstddef>
#include <functional>

namespace parallel {

// Threads worth starting for `bytes` of memory-speed work: 1 for little work
// (a thread costs more than it saves), else the cores this process may use,
// at most `most`.
size_t threads_for(size_t bytes, size_t most = 8);

// Runs f(i) once for every block i in [0, count), on up to `threads` threads
// (0 or 1: on the calling thread). Blocks are taken in order; as each is done
// the caller reports the blocks done to its progress sink, and once a stop is
// asked no block is begun. True when every block was made; false when stopped
// (some blocks then were not). Every block done is reported, one by one, even
// when several were done meanwhile; a stop asked at the last of them leaves
// the result true, which progress::stopped() then tells.
bool for_blocks(size_t count, size_t threads, const std::function<void(size_t)>& f);
// The same for work that cannot stop (nothing is reported): every block is made.
void each_block(size_t count, size_t threads, const std::function<void(size_t)>& f);

}  // namespace parallel
