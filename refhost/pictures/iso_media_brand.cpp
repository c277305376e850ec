/*
 * Recognises an ISO media file from its first 16 bytes alone; the picture test runs the box test
 * first, which also guarantees that the brand bytes it compares are there.
 */
#include "refhost/pictures/iso_media_brand.h"

#include <cstring>

namespace refhost {

bool IsIsoMedia(const unsigned char* bytes, std::size_t n)
{
    // size (4 bytes), "ftyp", major brand (4), minor version (4).
    if (n < 16 || std::memcmp(bytes + 4, "ftyp", 4) != 0) {
        return false;
    }
    const unsigned long size = (static_cast<unsigned long>(bytes[0]) << 24) |
                               (static_cast<unsigned long>(bytes[1]) << 16) |
                               (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
    // A size field of 00 00 00 18 gives 24 and passes; 0 and 1 are refused like anything below 16.
    return size >= 16;
}

bool IsIsoMediaPicture(const unsigned char* bytes, std::size_t n)
{
    static const char kStillBrands[][5] = {"heic", "heix", "hevc", "heim", "heis",
                                           "mif1", "msf1", "avif", "avis"};
    if (!IsIsoMedia(bytes, n)) {
        return false;
    }
    for (const char* brand : kStillBrands) {
        if (std::memcmp(bytes + 8, brand, 4) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace refhost
