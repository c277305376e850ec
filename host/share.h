// The host's share records.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of VORNAShare::flags.
enum : std::uint32_t {
    VORNA_SHARE_READONLY = 0x01,
    VORNA_SHARE_INDEXED = 0x20,
};

// A share record as the host allocates it. Callers read flags through the
// struct; its place in the record is fixed.
struct VORNAShare {
    char* name;              // share name
    char* path;              // real directory of the share
    char* comment;           // free text, may be empty
    std::uint32_t id;        // position in the host's share list
    std::uint32_t ownerUid;  // owner of the share's directory
    std::uint32_t ownerGid;
    std::uint32_t flags;     // VORNA_SHARE_* bits
};

static_assert(offsetof(VORNAShare, flags) == 36, "share flag word must sit at byte offset 36");

extern "C" {
// 0 on success with *share pointing at a record the caller releases with
// VORNAShareFree; non-zero for an unknown share (then *share is null).
int VORNAShareGet(const char* name, VORNAShare** share);
void VORNAShareFree(VORNAShare* share);
}
