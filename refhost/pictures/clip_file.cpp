// FFmpeg's contexts are owned by unique_ptr with their own free functions.
// A clip is opened by ClipInput: an I/O context that reads the descriptor
// with pread, the demuxer our check chose with the whitelists set, and no
// nested open allowed (a QuickTime reference to another file, a playlist).
#include "refhost/pictures/clip_file.h"

#include "refhost/pictures/iso_media_brand.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/parseutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace refhost {

namespace {

// Tells a clip's container from its first bytes, reads its stated facts and decodes one poster
// frame, over a descriptor that is neither closed nor moved. Callers first pick a container, then
// pass it to the fact or poster reader. Both build a ClipInput, which sets up the I/O context, the
// demuxer and the video stream, and both check its error text before using its pointers. The
// poster path then opens a decoder, seeks, decodes until one frame comes out and converts it.
// Failures travel as text in the result's error field, not as exceptions.
const char kIsoMediaDemuxer[] = "mov,mp4,m4a,3gp,3g2,mj2";
const char kMatroskaDemuxer[] = "matroska,webm";
// The decoders of what phones and cameras write. AV1 has two in Debian's
// build (dav1d, libaom) beside the native one that needs hardware.
const char kDecoders[] = "h264,hevc,vp9,libdav1d,libaom-av1,av1,mpeg4";
// These IDs name coding formats while kDecoders names decoder implementations. FindVideo tests the
// first and avcodec_open2 the second, so a newly supported format needs an entry in both lists.
const AVCodecID kVideoCodecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_VP9,
                                  AV_CODEC_ID_AV1, AV_CODEC_ID_MPEG4};
// A name no protocol has: FFmpeg may open none.
const char kNoProtocol[] = "none";

const int kIoBufferSize = 64 * 1024;
// How many packets of the clip are read looking for the poster frame, and
// how many of them a decoder may refuse, before it is given up.
const int kMaxPackets = 2000;
const int kMaxBadPackets = 16;
// Beyond these a clip's statement is not believed.
const double kMaxDurationSeconds = 1e6;
const double kMaxFrameRate = 1000;
// With both sides at this bound the product is 2^32, too large for an int, so pixel counts are
// computed in double.
const int kMaxSide = 65536;
// Recording times from 1970 up to the end of the year 9999.
const long long kLatestTime = 253402300799LL;

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Reads the descriptor at a position of its own, never moving the
// descriptor's offset.
struct DescriptorReader {
    int fd = -1;
    long long position = 0;
    long long size = 0;

    // FFmpeg's read callback: returns the bytes read, which may be fewer than length, or a
    // negative error code. The position advances by what was actually read, so a short read
    // continues at the right place.
    static int Read(void* opaque, uint8_t* buffer, int length)
    {
        auto* self = static_cast<DescriptorReader*>(opaque);
        for (;;) {
            const ssize_t got = pread(self->fd, buffer, static_cast<std::size_t>(length),
                                      static_cast<off_t>(self->position));
            // A signal that interrupts the call is no failure of the file, so the same read is
            // tried again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return AVERROR(errno);
            }
            // FFmpeg expects end of file as this code; a read callback must not report it by
            // returning 0.
            if (got == 0) {
                return AVERROR_EOF;
            }
            self->position += got;
            return static_cast<int>(got);
        }
    }

    // FFmpeg's seek callback: returns the new position or a negative error. Nothing is read or
    // checked against the file's size here, so a position past the end is accepted and the next
    // read reports end of file.
    static int64_t Seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<DescriptorReader*>(opaque);
        // This is a question about the size, not a move, so the position must stay as it is.
        if ((whence & AVSEEK_SIZE) != 0) {
            return self->size;
        }
        long long base = 0;
        // AVSEEK_FORCE is a hint that may be combined with whence; it is masked out so that the
        // plain SEEK_ values still match.
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = self->position; break;
        case SEEK_END: base = self->size; break;
        default: return AVERROR(EINVAL);
        }
        // The first test runs before the addition, which would otherwise overflow for a huge
        // offset. A negative offset cannot overflow because base is never below zero; it is
        // refused when it leads before the start, as -10 from position 4 does.
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
            return AVERROR(EINVAL);
        }
        self->position = base + offset;
        return self->position;
    }
};

// Every nested open (another file a QuickTime reference names, a playlist
// entry) is refused.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// avio_context_free leaves the buffer alone, so it is freed first. It is taken from io->buffer and
// not from the pointer first allocated, because FFmpeg may have replaced the buffer meanwhile.
struct IoFree {
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct InputClose {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScaleFree {
    void operator()(SwsContext* scale) const { sws_freeContext(scale); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// The static's initializer runs once, even with several threads calling. The log level it sets
// holds for the whole process, not just for this clip.
void QuietFfmpeg()
{
    // What went wrong is reported through the error texts below; FFmpeg's
    // own messages would go to the call process's standard error.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
}

// One clip opened for reading: the demuxer over the descriptor, and its
// video stream.
class ClipInput {
public:
    // Each failure sets error_ and returns early, so an empty Error() is what tells that Format(),
    // Video() and Decoder() can be used. After a failure some of them may be null.
    ClipInput(int fd, ClipContainer container)
    {
        QuietFfmpeg();
        struct stat st {};
        // Seeking and a known size are needed below, which a pipe or a socket cannot offer.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error_ = "not a regular file";
            return;
        }
        reader_.fd = fd;
        reader_.size = st.st_size;
        // The same name serves twice: to find the demuxer and, further down, as the whole format
        // whitelist. ClipContainer::None gives no name and ends in the error below.
        const char* demuxer = container == ClipContainer::IsoMedia   ? kIsoMediaDemuxer
                              : container == ClipContainer::Matroska ? kMatroskaDemuxer
                                                                     : nullptr;
        const AVInputFormat* format = demuxer != nullptr ? av_find_input_format(demuxer) : nullptr;
        if (format == nullptr) {
            error_ = "no demuxer for the container";
            return;
        }
        // The buffer must come from av_malloc, since FFmpeg may free or replace it with its own
        // allocator.
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
        if (buffer == nullptr) {
            error_ = "out of memory";
            return;
        }
        // The 0 and the null write callback make the context read-only. It keeps a pointer to
        // reader_, so this object must stay at its address while io_ exists. Once the call
        // succeeds, io_ owns the buffer.
        io_.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &reader_, DescriptorReader::Read,
                                     nullptr, DescriptorReader::Seek));
        AVFormatContext* context = io_ ? avformat_alloc_context() : nullptr;
        if (context == nullptr) {
            // Without an I/O context nobody has taken over the buffer, so it is freed here. When
            // only the format context failed, io_ frees it, and a free here would be a second one.
            if (!io_) {
                av_free(buffer);
            }
            error_ = "out of memory";
            return;
        }
        context->pb = io_.get();
        // Marks pb as the caller's, so that closing the format context leaves it for io_ to free.
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        context->io_open = RefuseOpen;
        AVDictionary* raw = nullptr;
        av_dict_set(&raw, "format_whitelist", demuxer, 0);
        av_dict_set(&raw, "codec_whitelist", kDecoders, 0);
        av_dict_set(&raw, "protocol_whitelist", kNoProtocol, 0);
        // On failure avformat_open_input frees the context itself.
        const int opened = avformat_open_input(&context, nullptr, format, &raw);
        // avformat_open_input leaves the options it did not use in the dictionary, so it is freed
        // whether or not the open succeeded.
        av_dict_free(&raw);
        if (opened < 0) {
            error_ = "the container cannot be read: " + AvError(opened);
            return;
        }
        // Ownership starts only after a successful open; taking it earlier would free the context
        // twice on failure.
        format_.reset(context);
        FindVideo();
    }

    const std::string& Error() const { return error_; }
    AVFormatContext* Format() const { return format_.get(); }
    AVStream* Video() const { return video_; }
    const AVCodec* Decoder() const { return decoder_; }

private:
    void FindVideo()
    {
        const AVCodec* decoder = nullptr;
        // The two -1 values let FFmpeg choose the stream, with no wish for a certain one and no
        // related stream. Passing &decoder also makes it look for a decoder for that stream.
        const int index =
            av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (index < 0) {
            error_ = "no video stream: " + AvError(index);
            return;
        }
        video_ = format_->streams[index];
        const AVCodecID id = video_->codecpar->codec_id;
        if (std::find(std::begin(kVideoCodecs), std::end(kVideoCodecs), id) ==
                std::end(kVideoCodecs) ||
            decoder == nullptr) {
            error_ = std::string("the video is coded as ") + avcodec_get_name(id) +
                     ", not one this host decodes";
            return;
        }
        decoder_ = decoder;
    }

    // Comes before io_, which points to it, so that it is destroyed after it.
    DescriptorReader reader_;
    // Declared before the format context, so that it is freed after it.
    std::unique_ptr<AVIOContext, IoFree> io_;
    std::unique_ptr<AVFormatContext, InputClose> format_;
    AVStream* video_ = nullptr;
    const AVCodec* decoder_ = nullptr;
    std::string error_;
};

// Clockwise degrees (0, 90, 180, 270) that the stream's display matrix
// turns its pictures by; 0 for none or one that is not a quarter turn.
int RotationOf(const AVStream* stream)
{
    std::size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine 32-bit numbers; shorter side data would be read past its end. It is then
    // copied out, since the bytes need not be aligned for int32_t.
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) {
        return 0;
    }
    int32_t values[9];
    std::memcpy(values, matrix, sizeof values);
    const double counterClockwise = av_display_rotation_get(values);
    if (!std::isfinite(counterClockwise)) {
        return 0;
    }
    // FFmpeg gives the angle counterclockwise, hence the sign change. The double modulo brings
    // negative angles into 0 to 359: 90 counterclockwise becomes -90, then 270. An angle such as
    // 45 yields 0.
    const long turn = std::lround(-counterClockwise);
    const long normal = ((turn % 360) + 360) % 360;
    return normal % 90 == 0 ? static_cast<int>(normal) : 0;
}

bool SidesInRange(int width, int height)
{
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// "creation_time" as ISO 8601 in UTC ("2026-05-01T10:20:30.000000Z").
bool ReadTime(const AVDictionary* metadata, long long& time)
{
    const AVDictionaryEntry* entry = av_dict_get(metadata, "creation_time", nullptr, 0);
    if (entry == nullptr || entry->value == nullptr || std::strlen(entry->value) > 64) {
        return false;
    }
    int64_t microseconds = 0;
    // The 0 asks for a date and not a duration; the result is in microseconds since 1970.
    if (av_parse_time(&microseconds, entry->value, 0) < 0) {
        return false;
    }
    const long long seconds = microseconds / 1000000;
    if (seconds < 0 || seconds > kLatestTime) {
        return false;
    }
    time = seconds;
    return true;
}

// QuickTime's "©xyz" (read as "location") or the newer metadata key.
bool ReadPlace(const AVDictionary* metadata, double& latitude, double& longitude)
{
    for (const char* key : {"location", "com.apple.quicktime.location.ISO6709"}) {
        const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
        if (entry != nullptr && entry->value != nullptr &&
            ParseIso6709(entry->value, latitude, longitude)) {
            return true;
        }
    }
    return false;
}

// The container's duration, in microseconds, goes before the stream's, which counts in its own
// time base: 450000 ticks of 1/90000 are 5 seconds. The stream is consulted when the container
// states none, not when the container's value is over the maximum; that gives 0.
double DurationOf(const AVFormatContext* format, const AVStream* video)
{
    double seconds = 0;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
    } else if (video->duration != AV_NOPTS_VALUE && video->duration > 0 &&
               video->time_base.num > 0 && video->time_base.den > 0) {
        seconds = static_cast<double>(video->duration) * av_q2d(video->time_base);
    }
    return std::isfinite(seconds) && seconds > 0 && seconds <= kMaxDurationSeconds ? seconds : 0;
}

double FrameRateOf(const AVStream* video)
{
    // The average rate is preferred, and r_frame_rate is tried when the average is missing or out
    // of range. 30000/1001 gives about 29.97.
    for (const AVRational rate : {video->avg_frame_rate, video->r_frame_rate}) {
        if (rate.num > 0 && rate.den > 0) {
            const double value = av_q2d(rate);
            if (std::isfinite(value) && value <= kMaxFrameRate) {
                return value;
            }
        }
    }
    return 0;
}

// One decimal number of ISO 6709 with intDigits digits before its point
// (the point and the fraction optional), after its sign.
bool ReadSignedNumber(const std::string& text, std::size_t& at, int& intDigits, double& value)
{
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) {
        return false;
    }
    const bool negative = text[at] == '-';
    const std::size_t start = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    intDigits = static_cast<int>(at - start);
    std::size_t end = at;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t fraction = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        // A point must be followed by a digit, so "+48." is refused.
        if (at == fraction) {
            return false;
        }
        end = at;
    }
    // The length covers digits and point together, and bounds the text handed to strtod.
    if (intDigits == 0 || end - start > 24) {
        return false;
    }
    value = std::strtod(text.substr(start, end - start).c_str(), nullptr);
    value = negative ? -value : value;
    return std::isfinite(value);
}

// Degrees from DD[D], DD[D]MM or DD[D]MMSS with a fraction on the last part.
bool ToDegrees(double number, int intDigits, int degreeDigits, double limit, double& degrees)
{
    const double magnitude = std::fabs(number);
    double value = 0;
    if (intDigits == degreeDigits) {
        value = magnitude;
    } else if (intDigits == degreeDigits + 2) {
        const double whole = std::floor(magnitude / 100);
        const double minutes = magnitude - whole * 100;
        if (minutes >= 60) {
            return false;
        }
        value = whole + minutes / 60;
    } else if (intDigits == degreeDigits + 4) {
        const double whole = std::floor(magnitude / 10000);
        const double minutes = std::floor((magnitude - whole * 10000) / 100);
        const double seconds = magnitude - whole * 10000 - minutes * 100;
        if (minutes >= 60 || seconds >= 60) {
            return false;
        }
        value = whole + minutes / 60 + seconds / 3600;
    } else {
        return false;
    }
    if (value > limit) {
        return false;
    }
    degrees = number < 0 ? -value : value;
    return true;
}

}  // namespace

bool HasClipExtension(const std::string& name)
{
    // Only what follows the last dot counts: "trip.MOV" passes, "clip.mp4.txt" does not.
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* clip : {"mp4", "m4v", "mov", "3gp", "mkv", "webm"}) {
        if (extension == clip) {
            return true;
        }
    }
    return false;
}

ClipContainer ContainerOfClip(int fd, const std::string& name)
{
    return HasClipExtension(name) ? ContainerOfClipBytes(fd) : ClipContainer::None;
}

ClipContainer ContainerOfClipBytes(int fd)
{
    unsigned char head[16];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    // A failed read counts as no bytes, so it ends as None instead of an error.
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (IsIsoMedia(head, n) && !IsIsoMediaPicture(head, n)) {
        return ClipContainer::IsoMedia;
    }
    if (n >= 4 && std::memcmp(head, "\x1A\x45\xDF\xA3", 4) == 0) {
        return ClipContainer::Matroska;
    }
    return ClipContainer::None;
}

std::string ClipContentType(int fd, ClipContainer container)
{
    // The document type is found only if it lies within these 64 bytes. In the pattern searched
    // for below, 0x84 is the EBML length 4 of the text "webm".
    unsigned char head[64];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    const std::string bytes(reinterpret_cast<const char*>(head), n);
    if (container == ClipContainer::IsoMedia) {
        // The major brand is at bytes 8 to 11, after the box's size and type. "3gp5" matches by
        // its first three letters; a file under 12 bytes falls through to video/mp4.
        const std::string brand = n >= 12 ? bytes.substr(8, 4) : "";
        return brand == "qt  "              ? "video/quicktime"
               : brand.compare(0, 3, "3gp") == 0 ? "video/3gpp"
                                                 : "video/mp4";
    }
    // The document type (element 0x4282) within the EBML header.
    return bytes.find("\x42\x82\x84webm") != std::string::npos ? "video/webm" : "video/x-matroska";
}

// For "+48.8577+002.2950+035/" the first number ends at index 8, the second at 17 and the altitude
// at 21, where "/" remains. Latitude may already be written when longitude turns out to be out of
// range, so the outputs count only when this returns true.
bool ParseIso6709(const std::string& text, double& latitude, double& longitude)
{
    std::size_t at = 0;
    int latDigits = 0;
    int lonDigits = 0;
    double lat = 0;
    double lon = 0;
    if (text.size() > 64 || !ReadSignedNumber(text, at, latDigits, lat) ||
        !ReadSignedNumber(text, at, lonDigits, lon)) {
        return false;
    }
    int altitudeDigits = 0;
    double altitude = 0;
    // The altitude is optional and its value is dropped; it is parsed to get past it and to refuse
    // a malformed one.
    if (at < text.size() && (text[at] == '+' || text[at] == '-') &&
        !ReadSignedNumber(text, at, altitudeDigits, altitude)) {
        return false;
    }
    // What may follow: a coordinate reference system and the closing slash.
    if (at < text.size() && text.compare(at, 3, "CRS") != 0 && text.substr(at) != "/") {
        return false;
    }
    return ToDegrees(lat, latDigits, 2, 90, latitude) && ToDegrees(lon, lonDigits, 3, 180, longitude);
}

// Opens no decoder: the facts are what the demuxer learned on opening. On an error the other
// fields keep their unknown values.
ClipFacts ReadClipFacts(int fd, ClipContainer container)
{
    ClipFacts facts;
    ClipInput input(fd, container);
    if (!input.Error().empty()) {
        facts.error = input.Error();
        return facts;
    }
    const AVStream* video = input.Video();
    const AVCodecParameters* parameters = video->codecpar;
    // Width and height are reported together or not at all.
    if (SidesInRange(parameters->width, parameters->height)) {
        facts.width = parameters->width;
        facts.height = parameters->height;
    }
    facts.duration = DurationOf(input.Format(), video);
    facts.frameRate = FrameRateOf(video);
    facts.rotation = RotationOf(video);
    // The container's time wins; the stream's is read only if that one is missing or unusable.
    facts.hasTime = ReadTime(input.Format()->metadata, facts.time) ||
                    ReadTime(video->metadata, facts.time);
    facts.hasPlace = ReadPlace(input.Format()->metadata, facts.latitude, facts.longitude);
    return facts;
}

namespace {

// Moves to the first key frame at or after one second; to the start when
// there is none (a clip shorter than that, or without an index).
void SeekToPoster(AVFormatContext* format, AVStream* video)
{
    const double duration = DurationOf(format, video);
    if (duration > 1 && video->time_base.num > 0 && video->time_base.den > 0) {
        // One second in the stream's own ticks: 90000 for a time base of 1/90000. The stream's
        // start is added because its timestamps need not begin at 0.
        const int64_t second = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, video->time_base);
        const int64_t start = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
        if (av_seek_frame(format, video->index, start + second, 0) >= 0) {
            return;
        }
    }
    av_seek_frame(format, video->index, video->start_time != AV_NOPTS_VALUE ? video->start_time : 0,
                  AVSEEK_FLAG_BACKWARD);
}

Codec OpenDecoder(const ClipInput& input, double maxPixels, std::string& error)
{
    Codec codec(avcodec_alloc_context3(input.Decoder()));
    if (!codec || avcodec_parameters_to_context(codec.get(), input.Video()->codecpar) < 0) {
        error = "the decoder cannot be set up";
        return Codec();
    }
    // One thread: the call process is limited, and a poster is one frame.
    codec->thread_count = 1;
    // The decoder holds to this limit itself, since the coded stream may carry another size than
    // the one the container states.
    codec->max_pixels = static_cast<int64_t>(maxPixels);
    AVDictionary* raw = nullptr;
    av_dict_set(&raw, "codec_whitelist", kDecoders, 0);
    const int opened = avcodec_open2(codec.get(), input.Decoder(), &raw);
    av_dict_free(&raw);
    if (opened < 0) {
        error = "the decoder cannot be opened: " + AvError(opened);
        return Codec();
    }
    return codec;
}

// The first frame the decoder gives, reading the video stream's packets.
Frame DecodeFirstFrame(const ClipInput& input, AVCodecContext* codec, std::string& error)
{
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!packet || !frame) {
        error = "out of memory";
        return Frame();
    }
    int bad = 0;
    bool flushed = false;
    for (int read = 0; read < kMaxPackets && !flushed; ++read) {
        const int got = av_read_frame(input.Format(), packet.get());
        if (got < 0 && got != AVERROR_EOF) {
            error = "the clip cannot be read: " + AvError(got);
            return Frame();
        }
        // Packets of sound and other streams are skipped, yet they count towards kMaxPackets,
        // which bounds the reading.
        if (got >= 0 && packet->stream_index != input.Video()->index) {
            av_packet_unref(packet.get());
            continue;
        }
        flushed = got == AVERROR_EOF;
        // At the end of the file a null packet tells the decoder to hand out frames it still
        // holds. One receive follows, then flushed ends the loop.
        const int sent = avcodec_send_packet(codec, flushed ? nullptr : packet.get());
        av_packet_unref(packet.get());
        // Up to 16 refused packets are passed over, as a damaged one may be followed by good ones;
        // the 17th ends the attempt.
        if (sent < 0 && sent != AVERROR(EAGAIN) && ++bad > kMaxBadPackets) {
            error = "the decoder refused the clip: " + AvError(sent);
            return Frame();
        }
        const int received = avcodec_receive_frame(codec, frame.get());
        if (received == 0) {
            return frame;
        }
        // EAGAIN means that the decoder wants more packets first, which is usual when frames are
        // stored out of display order.
        if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
            error = "the decoder failed: " + AvError(received);
            return Frame();
        }
    }
    error = "no picture could be decoded";
    return Frame();
}

// Source and target have the same size, so just the pixel format changes. Width and height are set
// after a complete conversion; a failure leaves them 0 and sets poster.error.
bool ToRgb(const AVFrame* frame, ClipFrame& poster)
{
    const auto format = static_cast<AVPixelFormat>(frame->format);
    std::unique_ptr<SwsContext, ScaleFree> scale(
        sws_getContext(frame->width, frame->height, format, frame->width, frame->height,
                       AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scale) {
        poster.error = "the decoded picture cannot be converted";
        return false;
    }
    // Rows are packed without padding: a 1920x1080 frame has 5760 bytes a row and 6220800 in all.
    const std::size_t stride = static_cast<std::size_t>(frame->width) * 3;
    poster.rgb.resize(stride * static_cast<std::size_t>(frame->height));
    uint8_t* planes[4] = {poster.rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    if (sws_scale(scale.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) !=
        frame->height) {
        poster.error = "the decoded picture cannot be converted";
        return false;
    }
    poster.width = frame->width;
    poster.height = frame->height;
    return true;
}

}  // namespace

ClipFrame DecodePosterFrame(int fd, ClipContainer container, double maxPixels)
{
    ClipFrame poster;
    ClipInput input(fd, container);
    if (!input.Error().empty()) {
        poster.error = input.Error();
        return poster;
    }
    const AVCodecParameters* parameters = input.Video()->codecpar;
    const double pixels = static_cast<double>(parameters->width) * parameters->height;
    // Checked before a decoder exists, so an oversized clip costs no decoding memory.
    if (!SidesInRange(parameters->width, parameters->height) || pixels > maxPixels) {
        poster.error = "the clip states " + std::to_string(parameters->width) + "x" +
                       std::to_string(parameters->height) + " pixels, over the limit";
        return poster;
    }
    Codec codec = OpenDecoder(input, maxPixels, poster.error);
    if (!codec) {
        return poster;
    }
    // Done before any packet reaches the decoder, so it holds no earlier state that would need
    // flushing.
    SeekToPoster(input.Format(), input.Video());
    Frame frame = DecodeFirstFrame(input, codec.get(), poster.error);
    if (!frame) {
        return poster;
    }
    // The decoded frame's size is checked anew because it comes from the coded stream, not from
    // the container's parameters tested above. ToRgb allocates by these numbers.
    if (!SidesInRange(frame->width, frame->height) ||
        static_cast<double>(frame->width) * frame->height > maxPixels ||
        av_image_check_size(static_cast<unsigned>(frame->width),
                            static_cast<unsigned>(frame->height), 0, nullptr) < 0) {
        poster.error = "the decoded picture is " + std::to_string(frame->width) + "x" +
                       std::to_string(frame->height) + " pixels, over the limit";
        return poster;
    }
    // The pixels are left as stored; whoever shows the poster applies this turn.
    poster.rotation = RotationOf(input.Video());
    ToRgb(frame.get(), poster);
    return poster;
}

}  // namespace refhost
