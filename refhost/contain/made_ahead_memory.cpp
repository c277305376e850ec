#include "refhost/contain/made_ahead_memory.h"

#include "refhost/unique_fd.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace refhost {

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

std::size_t MachineBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) : 0;
}

bool CallHasCome(int socket)
{
    pollfd call{socket, POLLIN, 0};
    return poll(&call, 1, 0) > 0;
}

// Writes every page of [begin, end) once, so that the kernel gives it a
// page now rather than at the call's first write.
void FaultIn(char* begin, char* end)
{
#ifdef MADV_POPULATE_WRITE
    if (madvise(begin, static_cast<std::size_t>(end - begin), MADV_POPULATE_WRITE) == 0) {
        return;
    }
#endif
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (volatile char* at = begin; at < end; at += page) {
        *at = 0;
    }
}

// Maps [begin, end) of a file mapping in steps, looking for the call in
// between; false once it has come.
bool MapIn(int socket, std::uintptr_t begin, std::uintptr_t end)
{
    for (std::uintptr_t at = begin; at < end;) {
        if (CallHasCome(socket)) {
            return false;
        }
        const std::uintptr_t step = std::min<std::uintptr_t>(end, at + kMiB);
#ifdef MADV_POPULATE_READ
        (void)madvise(reinterpret_cast<void*>(at), step - at, MADV_POPULATE_READ);
#endif
        at = step;
    }
    return true;
}

// Maps the pages of code in the ranges from the page cache. Nothing of
// them is written, so nothing is copied; an address no longer mapped is
// passed over. False once the call has come.
bool MapCode(int socket, const AddressRanges& code)
{
    for (const AddressRange& range : code) {
        if (!MapIn(socket, range.begin, range.end)) {
            return false;
        }
    }
    return true;
}

// Gaps shorter than this between two runs of pages mapped in are mapped
// too: the kernel maps pages around each one faulted in anyway.
constexpr std::uintptr_t kJoinedGap = 64 * 1024;

// Adds [begin, end) to ranges, whose last one begins at or before begin.
void Append(AddressRanges& ranges, std::uintptr_t begin, std::uintptr_t end)
{
    if (!ranges.empty() && begin <= ranges.back().end + kJoinedGap) {
        ranges.back().end = std::max(ranges.back().end, end);
    } else {
        ranges.push_back({begin, end});
    }
}

// Adds the runs of pages of [begin, end) that pagemap says are mapped in.
void AppendMapped(int pagemap, std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page,
                  AddressRanges& ranges)
{
    constexpr std::uint64_t kPresent = std::uint64_t(1) << 63;
    std::vector<std::uint64_t> entries(4096);
    for (std::uintptr_t at = begin; at < end;) {
        const std::size_t count =
            std::min<std::size_t>(entries.size(), static_cast<std::size_t>((end - at) / page));
        const ssize_t got = pread(pagemap, entries.data(), count * sizeof entries[0],
                                  static_cast<off_t>(at / page * sizeof entries[0]));
        if (got <= 0) {
            return;
        }
        const std::size_t read = static_cast<std::size_t>(got) / sizeof entries[0];
        for (std::size_t i = 0; i < read; ++i) {
            if ((entries[i] & kPresent) != 0) {
                Append(ranges, at + i * page, at + (i + 1) * page);
            }
        }
        at += read * page;
    }
}

}  // namespace

std::size_t MadeAheadMemoryBytes(std::size_t need, unsigned long long capMiB,
                                 unsigned long long addressSpaceMiB)
{
    const std::size_t cap = std::min<std::size_t>(
        {static_cast<std::size_t>(capMiB) * kMiB, static_cast<std::size_t>(addressSpaceMiB) * kMiB / 4,
         MachineBytes() / 64});
    return std::min(need, cap);
}

std::size_t AnonymousBytes(pid_t pid)
{
    // Resident and shared pages: what is resident and not of a file (nor
    // shared memory, which a call process has none of) is anonymous.
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    FILE* statm = std::fopen(path.c_str(), "re");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    unsigned long shared = 0;
    const bool read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared) == 3;
    std::fclose(statm);
    if (!read || shared > resident) {
        return 0;
    }
    return static_cast<std::size_t>(resident - shared) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t LearnMadeAheadMemory(std::size_t need, std::size_t used)
{
    // What was made ready counts as used, even where the call needed less:
    // a call that went beyond it grows the next one's share at once (with
    // an eighth to spare), one that did not lets it shrink a little, so that
    // it follows what the calls need.
    return used > need + need / 16 + kMiB ? used + used / 8 : need - need / 16;
}

AddressRanges MappedCode(pid_t pid)
{
    AddressRanges ranges;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::unique_ptr<FILE, int (*)(FILE*)> maps(std::fopen((proc + "/maps").c_str(), "re"),
                                                     std::fclose);
    const UniqueFd pagemap(open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!maps || !pagemap) {
        return ranges;
    }
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    char line[512];
    while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
        unsigned long begin = 0;
        unsigned long end = 0;
        char perms[8] = {};
        unsigned long offset = 0;
        char device[16] = {};
        unsigned long inode = 0;
        // Code and read-only data of a file, mapped privately.
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &begin, &end, perms, &offset, device,
                        &inode) == 6 &&
            inode != 0 && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p') {
            AppendMapped(pagemap.Get(), begin, end, page, ranges);
        }
    }
    return ranges;
}

AddressRanges JoinedRanges(const AddressRanges& a, const AddressRanges& b)
{
    AddressRanges joined;
    joined.reserve(a.size() + b.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        const AddressRange& next = j == b.size() || (i < a.size() && a[i].begin <= b[j].begin) ? a[i++] : b[j++];
        Append(joined, next.begin, next.end);
    }
    return joined;
}

std::size_t RangeBytes(const AddressRanges& ranges)
{
    std::size_t bytes = 0;
    for (const AddressRange& range : ranges) {
        bytes += range.end - range.begin;
    }
    return bytes;
}

void ReadyMadeAheadMemory(int socket, const AddressRanges& code, std::size_t bytes)
{
    // A free at the top of the heap gives nothing back, and blocks up to
    // the largest threshold (a reply's text) come from the heap rather than
    // from mappings of their own: the call finds the pages made ready here,
    // and what it holds once its reply is whole is the most it used, what
    // the parent learns from. A process for one call has no use for memory
    // given back.
    (void)mallopt(M_TRIM_THRESHOLD, INT_MAX);
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    if (!MapCode(socket, code) || bytes == 0) {
        return;
    }
    // Blocks below that threshold, faulted in a MiB at a time, looking for
    // the call in between: a call that comes is served at once.
    const std::size_t kBlock = 8 * kMiB;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<void*> blocks;
    blocks.reserve(bytes / kBlock + 1);
    bool called = false;
    for (std::size_t made = 0; made < bytes && !called; made += kBlock) {
        const std::size_t size = std::min(kBlock, bytes - made);
        void* block = std::malloc(size);
        if (block == nullptr) {
            break;
        }
        blocks.push_back(block);
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
        char* at = reinterpret_cast<char*>((start + page - 1) & ~(page - 1));
        char* const end = reinterpret_cast<char*>((start + size) & ~(page - 1));
        while (at < end && !called) {
            char* const step = at + std::min<std::size_t>(kMiB, static_cast<std::size_t>(end - at));
            FaultIn(at, step);
            at = step;
            called = CallHasCome(socket);
        }
    }
    // Freed from the top down, they join the heap's top again.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        std::free(*it);
    }
}

}  // namespace refhost
