// Work over many independent items, shared out between the calling thread
// and a few helper threads.
#pragma once

#include <cstddef>
#include <functional>

namespace refhost {

// Runs work(begin, end) until every item of [0, count) has been handed out
// exactly once, in chunks that the calling thread and up to maxThreads - 1
// helper threads take in turn. Helpers are started only when every thread
// gets at least minPerThread items, and never more than the process may run
// at once (its CPU affinity); a helper that cannot be started (a limit on
// threads or on address space) leaves its share to the others, so the work
// is always done. Returns once it is done and every helper has ended:
// none outlives the call, so helpers act with the identity the calling
// thread had when it called and never see a change of it.
//
// work runs on several threads at once: it must touch only what its items
// own, allocate nothing (a helper thread that allocates would get a heap of
// its own) and not throw. Helpers block every signal.
void RunSharedWork(std::size_t count, std::size_t minPerThread, unsigned maxThreads,
                   const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace refhost
