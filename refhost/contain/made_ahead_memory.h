// The memory of a process for one call made ahead of its call, made ready
// before the call comes: a fresh process pays a page fault for every page it
// first writes, a real share of a call that builds a large reply. While it
// waits, it grows its heap and faults the pages in, as many bytes as the
// calls of those made ahead before it used (learnt from what the parent
// reaps), within a cap; the heap then keeps them for the call. The pages
// come fresh from the kernel: the process is made for one call, so nothing
// of another call can be in them.
// First it maps the code and read-only data of the program and its
// libraries that the calls before it ran, which a process cloned from a
// factory that never served a call would otherwise fault in as it runs.
// Only those: the whole of the libraries (codecs, image formats, ICU's
// data) is many times what a call runs, and each process that maps a page
// holds it. Which pages ran is read by the parent from the page tables of
// one that served its call (MappedCode): every process cloned from one
// program image has its libraries at the same addresses.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace refhost {

// The addresses [begin, end).
struct AddressRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};
using AddressRanges = std::vector<AddressRange>;

// In the parent: where process pid has pages of code or read-only data of
// a file mapped in now, in order, with gaps of less than 64 KiB joined;
// empty when that cannot be read.
AddressRanges MappedCode(pid_t pid);

// The addresses in a or in b (each in order, as MappedCode gives them), in
// order.
AddressRanges JoinedRanges(const AddressRanges& a, const AddressRanges& b);

// The bytes the ranges cover.
std::size_t RangeBytes(const AddressRanges& ranges);

// In the parent: the bytes the next one made ahead makes ready: need (as
// learnt), at most capMiB (and a quarter of the address-space limit
// addressSpaceMiB, and a sixty-fourth of the machine's memory).
std::size_t MadeAheadMemoryBytes(std::size_t need, unsigned long long capMiB,
                                 unsigned long long addressSpaceMiB);

// The anonymous memory process pid holds now, as the kernel counts it
// (the pages of its heap and stacks, and those of its parent's it still
// shares, but none of its mapped code); 0 when it cannot be read.
std::size_t AnonymousBytes(pid_t pid);

// In the parent: the need learnt anew from need and the anonymous bytes
// one made ahead gained over its call, from its start to its reply (the
// memory it made ready included).
std::size_t LearnMadeAheadMemory(std::size_t need, std::size_t used);

// In the one made ahead, while it waits for its call on socket: maps in
// the pages of code in the ranges, grows the heap by bytes and faults them
// in, stopping early once the call has come, and keeps the heap from giving
// them back.
void ReadyMadeAheadMemory(int socket, const AddressRanges& code, std::size_t bytes);

}  // namespace refhost
