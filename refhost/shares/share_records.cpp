// Share records for the module, allocated with malloc so that they stay
// plain C data; VORNAShareFree releases every part.
#include "host/share.h"

#include "refhost/config/host_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void FreeShare(VORNAShare* share)
{
    // free accepts null members, so a record that was only partly filled can be released here too.
    if (share == nullptr) {
        return;
    }
    std::free(share->name);
    std::free(share->path);
    std::free(share->comment);
    std::free(share);
}

using ShareHolder = std::unique_ptr<VORNAShare, decltype(&FreeShare)>;

}  // namespace

// Returns 0 with a record the caller must hand to VORNAShareFree, or -1. Once share itself is
// known to be non-null, *share is cleared, so a later failure leaves null there.
extern "C" int VORNAShareGet(const char* name, VORNAShare** share)
{
    if (share == nullptr) {
        return -1;
    }
    *share = nullptr;
    if (name == nullptr) {
        return -1;
    }
    // No exception may cross into a C caller, so each one becomes -1.
    try {
        const refhost::HostConfig& config = refhost::CurrentHostConfig();
        const refhost::ShareConfig* found = config.FindShare(name);
        if (found == nullptr) {
            return -1;
        }
        // The zero fill matters: if a strdup below fails, the holder frees the members still null
        // without harm.
        ShareHolder record(static_cast<VORNAShare*>(std::calloc(1, sizeof(VORNAShare))), &FreeShare);
        if (!record) {
            return -1;
        }
        record->name = strdup(found->name.c_str());
        record->path = strdup(found->path.c_str());
        record->comment = strdup("");
        if (record->name == nullptr || record->path == nullptr || record->comment == nullptr) {
            return -1;
        }
        // The id is the position in config.shares (the third share gets 2), so it changes when the
        // configured order does.
        record->id = static_cast<std::uint32_t>(found - config.shares.data());
        struct stat info {};
        // A failed stat does not fail the call; both owner ids then keep the 0 from calloc.
        if (stat(found->path.c_str(), &info) == 0) {
            record->ownerUid = info.st_uid;
            record->ownerGid = info.st_gid;
        }
        record->flags = found->indexed ? std::uint32_t{VORNA_SHARE_INDEXED} : std::uint32_t{0};
        *share = record.release();
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" void VORNAShareFree(VORNAShare* share)
{
    FreeShare(share);
}
