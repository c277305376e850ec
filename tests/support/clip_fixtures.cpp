/*
 * Has ffmpeg encode a short clip into a folder, reads the file into memory and deletes it, so that
 * a test works on bytes alone. MakeClip drives this: it builds the arguments from a ClipSpec, runs
 * the program and, for a turned clip, patches the matrix in the bytes afterwards instead of
 * encoding the turn. H264Mp4 and Vp9Webm supply ready specs.
 */
#include "support/clip_fixtures.h"

#include "support/test_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";

std::string ReadFile(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

void PutBigEndian(std::string& bytes, std::size_t at, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(bits >> (24 - 8 * i));
    }
}

// Writes the display matrix of a clockwise turn into the ISO media file's
// (first, version 0) track header, as a phone held upright does.
bool Turn(std::string& bytes, int rotation)
{
    const std::size_t type = bytes.find("tkhd");
    // After the type: version and flags, five 32-bit fields, 8 reserved
    // bytes, four 16-bit fields: then the matrix a b u c d v x y w.
    const std::size_t matrix = type + 4 + 4 + 20 + 8 + 8;
    // The sum above wraps when nothing was found, so npos is tested first; the size is tested
    // before the version byte is read, which keeps that index in range.
    if (type == std::string::npos || matrix + 36 > bytes.size() || bytes[type + 4] != 0) {
        return false;
    }
    const std::int32_t one = 0x10000;
    // one is 1.0 in 16.16 fixed point and the last entry 1.0 in 2.30. A turn of 90 gives a = 0 and
    // b = 1.0, so the rows are 0 1 0, -1 0 0, 0 0 1.
    const std::int32_t a = rotation == 180 ? -one : rotation == 0 ? one : 0;
    const std::int32_t b = rotation == 90 ? one : rotation == 270 ? -one : 0;
    const std::int32_t values[9] = {a, b, 0, -b, a, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) {
        PutBigEndian(bytes, matrix + 4 * static_cast<std::size_t>(i), values[i]);
    }
    return true;
}

}  // namespace

bool HaveFfmpeg()
{
    return access(kFfmpeg, X_OK) == 0;
}

std::string MakeClip(const std::string& folder, const ClipSpec& spec, std::string& why)
{
    if (!HaveFfmpeg()) {
        why = std::string(kFfmpeg) + " is not installed";
        return "";
    }
    // A width of 320 gives two halves of 160x180, which hstack joins to 320 again; an odd width
    // comes out one pixel narrower.
    const std::string half = std::to_string(spec.width / 2) + "x" + std::to_string(spec.height);
    const std::string out = folder + "/made-" + spec.file;
    std::vector<std::string> args = {
        "-nostdin", "-loglevel", "error", "-y", "-threads", "1", "-filter_complex",
        !spec.pictures.empty()
            ? spec.pictures
            : "color=c=0xE61414:s=" + half + ":r=25:d=2[l];color=c=0x1414E6:s=" + half +
                  ":r=25:d=2[r];[l][r]hstack,format=yuv420p",
        "-g", "10"};
    args.insert(args.end(), spec.codec.begin(), spec.codec.end());
    for (const std::string& more :
         {std::string("-metadata"), "creation_time=" + std::string(kClipTime),
          std::string("-metadata"), "location=" + std::string(kClipPlace)}) {
        args.push_back(more);
    }
    // ffmpeg applies options to the output named after them, so the path goes last.
    args.push_back(out);
    const ProgramResult made = RunProgram(kFfmpeg, args);
    std::string bytes = ReadFile(out);
    if (made.exitStatus != 0 || bytes.empty()) {
        why = "ffmpeg failed: " + made.err;
        return "";
    }
    // Reached only when the encoding succeeded: after a failure, whatever ffmpeg wrote stays in
    // folder.
    unlink(out.c_str());
    if (spec.rotation != 0 && !Turn(bytes, spec.rotation)) {
        why = "the clip has no track header to turn";
        return "";
    }
    return bytes;
}

ClipSpec H264Mp4(const std::string& file)
{
    ClipSpec spec;
    spec.file = file;
    spec.codec = {"-c:v", "libx264", "-preset", "ultrafast"};
    return spec;
}

ClipSpec Vp9Webm(const std::string& file)
{
    ClipSpec spec;
    spec.file = file;
    spec.codec = {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k"};
    return spec;
}

}  // namespace testsupport
