// Clips made for a test by Debian's ffmpeg, never checked in: two seconds of
// a picture whose left half is red and right half blue, with a recording
// time and place, coded as a phone or camera writes them.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

const char kClipTime[] = "2026-05-01T10:20:30.000000Z";
const long long kClipEpoch = 1777630830;  // kClipTime
const char kClipPlace[] = "+48.8577+002.2950/";

struct ClipSpec {
    std::string file;                // its name, which chooses the container
    std::vector<std::string> codec;  // ffmpeg's arguments of the video coder
    int width = 320;
    int height = 180;
    // ffmpeg's filter graph of its pictures; empty: the two halves, two
    // seconds at 25 frames a second.
    std::string pictures;
    int rotation = 0;                // the clockwise turn its display matrix states (ISO media)
};

// Whether /usr/bin/ffmpeg is there to make clips.
bool HaveFfmpeg();

// The clip's bytes, made in folder; empty with why set when ffmpeg fails.
std::string MakeClip(const std::string& folder, const ClipSpec& spec, std::string& why);

// Specs of the clips a phone writes: H.264 in MP4, VP9 in WebM.
ClipSpec H264Mp4(const std::string& file = "clip.mp4");
ClipSpec Vp9Webm(const std::string& file = "clip.webm");

}  // namespace testsupport
