// What an ISO media file (HEIF, AVIF, MP4, QuickTime, 3GP ...) holds, told
// from its first box, `ftyp`, before any other part of it is read.
//
// Its major brand names the format the file is written as; its
// compatible brands only say what else may read it: a video may list
// "mif1" among them for a still picture it carries beside its tracks, and
// is still a video. So the major brand alone decides: a still picture, or
// a sequence of them, is one of "heic", "heix", "hevc", "heim", "heis",
// "mif1", "msf1", "avif", "avis".
#pragma once

#include <cstddef>

namespace refhost {

// Whether bytes (the file's first n bytes) begin with an `ftyp` box.
bool IsIsoMedia(const unsigned char* bytes, std::size_t n);

// Whether bytes begin with an `ftyp` box whose major brand is a still
// picture's.
bool IsIsoMediaPicture(const unsigned char* bytes, std::size_t n);

}  // namespace refhost
