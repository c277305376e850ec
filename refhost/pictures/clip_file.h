// A clip (the video a phone or camera writes beside its pictures) read with
// FFmpeg's libraries from a descriptor the caller opened: which container it
// is, its facts, and its poster frame.
//
// The file's bytes are hostile. FFmpeg never opens a path or a protocol of
// its own: it reads only through an I/O context over the descriptor (pread),
// every nested open is refused, the container is the one our check of the
// first bytes chose (format_whitelist holds that one demuxer alone), and
// only the decoders of what phones and cameras write are allowed (H.264,
// HEVC, VP9, AV1, MPEG-4 Part 2; codec_whitelist). Every value read from
// the file is checked before it is used or reported.
#pragma once

#include <string>
#include <vector>

namespace refhost {

// The extensions a clip is named with: mp4, m4v, mov, 3gp, mkv, webm.
bool HasClipExtension(const std::string& name);

enum class ClipContainer {
    None,
    IsoMedia,  // MP4, QuickTime, 3GP: an ftyp box whose major brand is not a still picture's
    Matroska,  // Matroska and WebM: an EBML header
};

// The container of the file's bytes (read from fd at offset 0) when name
// has a clip extension; None otherwise. A still picture in an ISO media file
// (HEIC, AVIF) is no clip.
ClipContainer ContainerOfClip(int fd, const std::string& name);
// The same from the bytes alone, for a caller that knows the name.
ClipContainer ContainerOfClipBytes(int fd);

// The MIME type of a clip in container, from its bytes: video/quicktime or
// video/3gpp by the major brand, else video/mp4; video/webm by the EBML
// header's document type, else video/x-matroska.
std::string ClipContentType(int fd, ClipContainer container);

// What a clip states about itself. A value the file does not state, or
// states out of range, is left unknown (has... false, or 0).
struct ClipFacts {
    std::string error;        // empty, or why the clip could not be read
    double duration = 0;      // seconds, 0 unknown
    int width = 0;            // of its pictures as stored (before any turn)
    int height = 0;
    double frameRate = 0;     // frames per second, 0 unknown
    int rotation = 0;         // clockwise degrees to turn it upright: 0, 90, 180, 270
    bool hasTime = false;
    long long time = 0;       // recording time, epoch seconds (UTC)
    bool hasPlace = false;
    double latitude = 0;      // decimal degrees, south negative
    double longitude = 0;     // west negative
};

ClipFacts ReadClipFacts(int fd, ClipContainer container);

// A clip's poster: the first key frame at or after one second, or the first
// frame when there is none, as packed 8-bit RGB.
struct ClipFrame {
    std::string error;  // empty, or why no frame was decoded
    int width = 0;
    int height = 0;
    int rotation = 0;   // clockwise degrees to turn it upright
    std::vector<unsigned char> rgb;
};

// Refuses a clip whose pictures have more than maxPixels before decoding.
ClipFrame DecodePosterFrame(int fd, ClipContainer container, double maxPixels);

// A position in the ISO 6709 form QuickTime stores ("+48.8577+002.2950+035/"):
// degrees, degrees and minutes, or degrees, minutes and seconds. False for
// anything else or a position out of range.
bool ParseIso6709(const std::string& text, double& latitude, double& longitude);

}  // namespace refhost
