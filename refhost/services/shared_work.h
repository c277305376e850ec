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
// own and not throw. It may allocate, a little: a helper's first allocation
// gives it memory of its own, reserved out of the process's address space,
// which a call process has under a limit. Under mimalloc, which the server
// and so its call processes allocate with, that is 24-33 MiB reserved per helper
// (measured with 7 and 3 helpers; pages are committed only as they are used,
// and the next helpers take up the memory of ended ones, so repeated calls
// do not add to it); under the C library's malloc it is an arena of 64 MiB.
// So an allocation may fail on a helper where it would not on the calling
// thread: work catches that (std::bad_alloc) and leaves what it could not
// do for its caller to do on the calling thread once this returns. Helpers block every signal.
void RunSharedWork(std::size_t count, std::size_t minPerThread, unsigned maxThreads,
                   const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace refhost
