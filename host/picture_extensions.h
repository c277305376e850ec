// The extensions of the files the host lists as pictures, lower case,
// without the dot, in the order of the module's name pattern. The module's
// "list" and the host's metadata index read this one table.
#pragma once

namespace VORNA {

inline constexpr const char* kPictureExtensions[] = {
    "jpg", "jpeg", "jpe", "bmp", "png", "tif", "tiff", "gif", "arw", "srf",
    "sr2", "dcr",  "k25", "kdc", "cr2", "crw", "nef",  "mrw", "ptx", "pef",
    "raf", "3fr",  "erf", "mef", "mos", "orf", "rw2",  "dng", "x3f", "raw",
};

}  // namespace VORNA
