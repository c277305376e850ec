// The host's thumbnail service as the web server calls it: contained calls,
// the thumbnail handed back as a descriptor, the cache in a folder of its own.
// The pictures are made here with libvips, in colours that tell which way up
// a thumbnail stands.
#include "support/clip_fixtures.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "refhost/contain/call_pool.h"
#include "refhost/services/thumbnail_picture.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <json/value.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

const char kThumbnail[] = "VORNA.Vaultry.Thumbnail";

std::string ReadAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Who starts libvips in a child: the test, or the service's own code that
// the child runs.
enum class VipsStart { ByTest, ByService };

// libvips runs only in children of the test process: once a process has
// started libvips' threads, the call processes it forks cannot use it.
std::string InChild(const std::function<std::string()>& make, VipsStart start = VipsStart::ByTest)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return "";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (start == VipsStart::ByTest) {
            if (VIPS_INIT("thumbnail_service_test") != 0) {
                _exit(1);
            }
            vips_vector_set_enabled(FALSE);
        }
        const std::string bytes = make();
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                _exit(1);
            }
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    const std::string bytes = ReadAll(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "libvips failed in the child";
    return bytes;
}

struct VipsUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, VipsUnref>;

struct Colour {
    double r, g, b;
};
const Colour kRed{230, 20, 20};
const Colour kBlue{20, 20, 230};
const Colour kGreen{20, 200, 20};

// width x height, the left half left, the right half right.
Image TwoHalves(int width, int height, Colour left, Colour right)
{
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Colour& c = x < width / 2 ? left : right;
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(c.r);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(c.b);
        }
    }
    VipsImage* wrapped = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                        3, VIPS_FORMAT_UCHAR);
    wrapped->Type = VIPS_INTERPRETATION_sRGB;
    return Image(wrapped);
}

std::string Saved(VipsImage* image, const char* suffix, int orientation = 0)
{
    VipsImage* copy = nullptr;
    EXPECT_EQ(vips_copy(image, &copy, nullptr), 0);
    Image tagged(copy);
    if (orientation != 0) {
        vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, orientation);
    }
    void* bytes = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_image_write_to_buffer(tagged.get(), suffix, &bytes, &length, nullptr), 0)
        << vips_error_buffer();
    std::string text(static_cast<const char*>(bytes), length);
    g_free(bytes);
    return text;
}

// A RAW-like file: a TIFF of raw-looking pixels (a grey 64 x 64) that holds
// preview as its EXIF thumbnail, and the given orientation in IFD0.
std::string RawWithPreview(const std::string& preview, int orientation, const std::string& file)
{
    const std::string tiff = InChild([] {
        Image grey(vips_image_new_from_memory_copy(std::string(64 * 64, '\x80').data(), 64 * 64, 64,
                                                   64, 1, VIPS_FORMAT_UCHAR));
        return Saved(grey.get(), ".tif");
    });
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_EQ(write(fd, tiff.data(), tiff.size()), static_cast<ssize_t>(tiff.size()));
        close(fd);
    }
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file);
    image->readMetadata();
    Exiv2::ExifThumb thumb(image->exifData());
    thumb.setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(preview.data()),
                           static_cast<long>(preview.size()));
    image->exifData()["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
    image->writeMetadata();
    return file;
}

std::string LinkOf(int fd)
{
    char target[4096] = {};
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

struct Answer {
    Json::Value reply;
    std::string bytes;
    std::string source;  // what the descriptor handed back names
    int Code() const { return reply["success"].asBool() ? 0 : reply["error"]["code"].asInt(); }
};

// What a thumbnail's pixels say.
struct Seen {
    int width = 0;
    int height = 0;
    Colour top{}, bottom{}, left{}, right{};
};

Colour PixelAt(VipsImage* image, int x, int y)
{
    double* values = nullptr;
    int count = 0;
    EXPECT_EQ(vips_getpoint(image, &values, &count, x, y, nullptr), 0);
    Colour c{count > 0 ? values[0] : 0, count > 1 ? values[1] : 0, count > 2 ? values[2] : 0};
    g_free(values);
    return c;
}

bool Near(const Colour& a, const Colour& b)
{
    return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

std::ostream& operator<<(std::ostream& out, const Colour& c)
{
    return out << "(" << c.r << "," << c.g << "," << c.b << ")";
}

Seen LookHere(const std::string& jpeg)
{
    Seen seen;
    VipsImage* decoded = nullptr;
    if (vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &decoded, nullptr) != 0) {
        ADD_FAILURE() << "the thumbnail is no JPEG: " << vips_error_buffer();
        vips_error_clear();
        return seen;
    }
    Image image(decoded);
    seen.width = vips_image_get_width(decoded);
    seen.height = vips_image_get_height(decoded);
    seen.top = PixelAt(decoded, seen.width / 2, 4);
    seen.bottom = PixelAt(decoded, seen.width / 2, seen.height - 5);
    seen.left = PixelAt(decoded, 4, seen.height / 2);
    seen.right = PixelAt(decoded, seen.width - 5, seen.height / 2);
    return seen;
}

Seen Look(const std::string& jpeg)
{
    const std::string bytes = InChild([&] {
        const Seen seen = LookHere(jpeg);
        return std::string(reinterpret_cast<const char*>(&seen), sizeof seen);
    });
    Seen seen;
    if (bytes.size() == sizeof seen) {
        std::memcpy(&seen, bytes.data(), sizeof seen);
    }
    return seen;
}

// A picture width x height, the left half left, the right half right, saved
// by libvips by suffix with the given orientation (0: none).
std::string Halves(int width, int height, Colour left, Colour right, const char* suffix,
                   int orientation = 0)
{
    return InChild([&] { return Saved(TwoHalves(width, height, left, right).get(), suffix, orientation); });
}

// The thumbnail is width x height, first at its top and second at its bottom
// when it stands upright, first on its left and second on its right when it
// lies.
void ExpectStanding(const std::string& jpeg, int width, int height, Colour first, Colour second)
{
    const Seen seen = Look(jpeg);
    EXPECT_EQ(seen.width, width);
    EXPECT_EQ(seen.height, height);
    if (width < height) {
        EXPECT_TRUE(Near(seen.top, first)) << "top " << seen.top;
        EXPECT_TRUE(Near(seen.bottom, second)) << "bottom " << seen.bottom;
    } else {
        EXPECT_TRUE(Near(seen.left, first)) << "left " << seen.left;
        EXPECT_TRUE(Near(seen.right, second)) << "right " << seen.right;
    }
}

std::vector<std::string> CacheEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* item = readdir(dir)) {
            if (item->d_name[0] != '.') {
                names.push_back(item->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

// What the entries take on disk: their allocated blocks.
long long CacheBytes(const std::string& folder)
{
    long long total = 0;
    for (const std::string& name : CacheEntries(folder)) {
        struct stat st {};
        if (stat((folder + "/" + name).c_str(), &st) == 0) {
            total += static_cast<long long>(st.st_blocks) * 512;
        }
    }
    return total;
}

class ThumbnailTest : public ::testing::Test {
protected:
    void SetUp() override { Start(1 << 20); }

    // reserve: the free bytes the cache leaves alone; none (0) by default,
    // so that a full disk of the machine that runs the tests changes nothing.
    void Start(long long cacheBytes, long long reserve = 0)
    {
        host.reset();
        testsupport::TestCallPool().EndKeptProcesses();
        Json::Value rw;
        rw["photo"] = "rw";
        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", dir.MakeDir("photo")));
        config["users"].append(testsupport::SelfUser("alice", rw));
        if (geteuid() == 0) {
            // Someone who is not root, to meet POSIX rights.
            config["users"].append(testsupport::UserWithIds("nemo", 65534, 65534, rw));
        }
        config["thumbnail_cache"]["folder"] = cacheFolder;
        config["thumbnail_cache"]["max_bytes"] = Json::Value(static_cast<Json::Int64>(cacheBytes));
        config["thumbnail_cache"]["reserve_bytes"] = Json::Value(static_cast<Json::Int64>(reserve));
        host = std::make_unique<testsupport::ModuleHost>(config);
    }

    void TearDown() override
    {
        host.reset();
        testsupport::TestCallPool().EndKeptProcesses();
    }

    std::string Put(const std::string& name, const std::string& bytes) const
    {
        const std::string path = dir.WriteFile("photo/" + name, bytes);
        chmod(path.c_str(), 0644);
        return path;
    }

    Answer Call(const std::string& name, const char* user = "alice",
                Json::Value params = Json::Value(Json::objectValue), const char* method = "get")
    {
        refhost::CallRequest call;
        call.api = kThumbnail;
        call.version = 1;
        call.method = method;
        params["path"] = testsupport::Hex("/photo/" + name);
        call.params = params;
        call.user = user;
        call.sessionId = "test-session";
        Answer answer;
        refhost::UniqueFd file;
        answer.reply = testsupport::TestCallPool().Run(call, &file).Document();
        if (file) {
            answer.source = LinkOf(file.Get());
            answer.bytes = ReadAll(file.Get());
        }
        return answer;
    }

    TempDir dir;
    const std::string cacheFolder = dir / "cache";
    std::unique_ptr<testsupport::ModuleHost> host;
};

// ---- what a thumbnail looks like --------------------------------------------

struct PictureCase {
    const char* name;
    const char* file;
    const char* suffix;  // what libvips saves it as
    int orientation;     // 0: none written
    int size;            // asked; 0: left to the default
    int width, height;   // of the thumbnail
    Colour top, bottom, left, right;
};

// The source is 600 x 400, red on its left, blue on its right. Orientation 6
// asks for a turn clockwise to stand upright (the left goes to the top), 8
// for a turn counter-clockwise (the left goes to the bottom).
const PictureCase kPictures[] = {
    {"JpegLandscape", "plain.jpg", ".jpg", 0, 0, 256, 171, kRed, kRed, kRed, kBlue},
    {"JpegOrientation6", "turned6.jpg", ".jpg", 6, 256, 171, 256, kRed, kBlue, kBlue, kBlue},
    {"JpegOrientation8", "turned8.jpg", ".jpg", 8, 256, 171, 256, kBlue, kRed, kRed, kRed},
    {"TiffWithoutPreview", "scan.tif", ".tif", 0, 256, 256, 171, kRed, kRed, kRed, kBlue},
    {"TiffOrientation6", "scan6.tiff", ".tif", 6, 256, 171, 256, kRed, kBlue, kBlue, kBlue},
    {"Png", "drawing.png", ".png", 0, 256, 256, 171, kRed, kRed, kRed, kBlue},
    {"NeverEnlarged", "small.png", ".png", 0, 1024, 600, 400, kRed, kRed, kRed, kBlue},
    {"Gif", "anim.gif", ".gif", 0, 256, 256, 171, kRed, kRed, kRed, kBlue},
};

class ThumbnailPictureTest : public ThumbnailTest,
                             public ::testing::WithParamInterface<PictureCase> {};

TEST_P(ThumbnailPictureTest, StandsUprightAtTheSizeAsked)
{
    const PictureCase& c = GetParam();
    Put(c.file, Halves(600, 400, kRed, kBlue, c.suffix, c.orientation));
    Json::Value params(Json::objectValue);
    if (c.size != 0) {
        params["size"] = std::to_string(c.size);
    }
    const Answer answer = Call(c.file, "alice", params);
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    const Json::Value& data = answer.reply["data"];
    EXPECT_EQ(data["content_type"].asString(), "image/jpeg");
    EXPECT_EQ(data["size"].asLargestInt(), static_cast<long long>(answer.bytes.size()));
    ExpectStanding(answer.bytes, c.width, c.height, c.width < c.height ? c.top : c.left,
                   c.width < c.height ? c.bottom : c.right);
}

INSTANTIATE_TEST_SUITE_P(Pictures, ThumbnailPictureTest, ::testing::ValuesIn(kPictures),
                         [](const ::testing::TestParamInfo<PictureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ThumbnailTest, RawFileGivesItsPreviewTurnedAsTheRawFileSays)
{
    // The preview lies as the sensor saw it; the RAW file's own tag says 6.
    RawWithPreview(Halves(480, 320, kRed, kBlue, ".jpg"), 6, dir / "photo/shot.nef");
    const Answer answer = Call("shot.nef");
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    const Seen seen = Look(answer.bytes);
    EXPECT_EQ(seen.width, 171);
    EXPECT_EQ(seen.height, 256);
    EXPECT_TRUE(Near(seen.top, kRed)) << seen.top;
    EXPECT_TRUE(Near(seen.bottom, kBlue)) << seen.bottom;
}

TEST_F(ThumbnailTest, AlphaIsFlattenedOnWhite)
{
    Put("clear.png", InChild([] {
            std::vector<unsigned char> rgba(40 * 40 * 4, 0);  // wholly transparent
            Image clear(vips_image_new_from_memory_copy(rgba.data(), rgba.size(), 40, 40, 4,
                                                        VIPS_FORMAT_UCHAR));
            clear->Type = VIPS_INTERPRETATION_sRGB;
            return Saved(clear.get(), ".png");
        }));
    const Answer answer = Call("clear.png");
    ASSERT_EQ(answer.Code(), 0);
    EXPECT_TRUE(Near(Look(answer.bytes).top, Colour{255, 255, 255}));
}

// libvips' progress and GLib's informational messages are no warnings: a
// thumbnail made as the call process makes it leaves nothing in the log.
TEST_F(ThumbnailTest, MakingAThumbnailLogsNothing)
{
    const std::string path = Put("quiet.jpg", Halves(1200, 800, kRed, kBlue, ".jpg"));
    const std::string log = InChild(
        [&] {
            testsupport::ClearLog();
            refhost::ShareFile file;
            file.fd = refhost::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            fstat(file.fd.Get(), &file.st);
            file.name = "quiet.jpg";
            file.realPath = path;
            const refhost::Thumbnail thumbnail =
                refhost::MakeThumbnail(file, refhost::KindOfPicture(file.fd.Get(), file.name), 256);
            std::string lines = thumbnail.error == 0 ? "" : "no thumbnail\n";
            for (const testsupport::LogLine& line : testsupport::LogLines()) {
                lines += std::to_string(line.priority) + " " + line.text + "\n";
            }
            return lines;
        },
        VipsStart::ByService);
    EXPECT_EQ(log, "");
}

std::string BigEndian(std::uint32_t value);

// ---- the formats phones write ----------------------------------------------

// A picture made by one of Debian's tools from a PNG; the tool's absolute path
// and its arguments, IN and OUT standing for the two files.
struct ToolCase {
    const char* name;
    const char* file;
    std::vector<std::string> command;
};

const ToolCase kTools[] = {
    {"Heic", "phone.heic", {"/usr/bin/heif-enc", "-q", "90", "IN", "-o", "OUT"}},
    {"Avif", "phone.avif", {"/usr/bin/heif-enc", "-A", "-q", "90", "IN", "-o", "OUT"}},
    {"Webp", "phone.webp", {"/usr/bin/cwebp", "-quiet", "-q", "90", "IN", "-o", "OUT"}},
    {"Jxl", "phone.jxl", {"/usr/bin/cjxl", "--quiet", "IN", "OUT"}},
};

// The tool's output for a 600 x 400 picture, red on its left and blue on its
// right; empty with why set when the tool is missing or fails.
std::string MadeByTool(const TempDir& dir, const ToolCase& c, std::string& why)
{
    const std::string& program = c.command[0];
    if (access(program.c_str(), X_OK) != 0) {
        why = program + " is not installed";
        return "";
    }
    const std::string in = dir.WriteFile(std::string("tool-in-") + c.name + ".png",
                                         Halves(600, 400, kRed, kBlue, ".png"));
    const std::string out = dir / (std::string("tool-out-") + c.file);
    std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    for (std::string& arg : args) {
        arg = arg == "IN" ? in : arg == "OUT" ? out : arg;
    }
    const testsupport::ProgramResult made = testsupport::RunProgram(program, args);
    const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string bytes = fd >= 0 ? ReadAll(fd) : "";
    if (fd >= 0) {
        close(fd);
    }
    if (made.exitStatus != 0 || bytes.empty()) {
        why = program + " failed: " + made.err;
        return "";
    }
    return bytes;
}

class PhoneFormatTest : public ThumbnailTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(PhoneFormatTest, StandsUprightAsAJpeg)
{
    const ToolCase& c = GetParam();
    std::string why;
    const std::string bytes = MadeByTool(dir, c, why);
    if (bytes.empty()) {
        GTEST_SKIP() << why;
    }
    Put(c.file, bytes);
    const Answer answer = Call(c.file);
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    EXPECT_EQ(answer.reply["data"]["content_type"].asString(), "image/jpeg");
    ExpectStanding(answer.bytes, 256, 171, kRed, kBlue);
}

// A file cut short, and one whose header claims a picture far over the pixel
// limit, are answered 100; the next picture is served as before.
TEST_P(PhoneFormatTest, CraftedFilesAreAnswered100AndTheServiceGoesOn)
{
    const ToolCase& c = GetParam();
    std::string why;
    const std::string bytes = MadeByTool(dir, c, why);
    if (bytes.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::pair<std::string, std::string>> crafted = {
        {std::string("cut-") + c.file, bytes.substr(0, bytes.size() * 2 / 3)},
    };
    // The declared size: HEIF's ispe boxes, WebP's VP8X canvas.
    std::string huge = bytes;
    for (std::size_t at = huge.find("ispe"); at != std::string::npos; at = huge.find("ispe", at + 4)) {
        // version and flags (4 bytes), then width and height (4 bytes each).
        huge.replace(at + 8, 8, BigEndian(60000) + BigEndian(60000));
    }
    if (std::string(c.name) == "Webp") {
        // A canvas of 16384 x 16384 (each side less one, 24 bits, little end first).
        huge = std::string("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\x3f\0\xff\x3f\0", 30);
    }
    if (huge != bytes) {
        crafted.emplace_back(std::string("huge-") + c.file, huge);
    }
    Put("good.jpg", Halves(600, 400, kRed, kBlue, ".jpg"));
    for (const auto& [name, content] : crafted) {
        Put(name, content);
        const Answer answer = Call(name);
        EXPECT_EQ(answer.Code(), 100) << name << " " << answer.reply.toStyledString();
        EXPECT_TRUE(answer.bytes.empty()) << name;
        const Answer next = Call("good.jpg");
        ASSERT_EQ(next.Code(), 0) << "after " << name;
    }
    EXPECT_EQ(CacheEntries(cacheFolder).size(), 1u) << "only the good picture is kept";
}

INSTANTIATE_TEST_SUITE_P(Formats, PhoneFormatTest, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.name);
                         });

// A 600 x 400 picture for libheif, left on its left half and right on its
// right; null when libheif cannot make one.
heif_image* HeifPicture(Colour left, Colour right)
{
    heif_image* image = nullptr;
    if (heif_image_create(600, 400, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code != 0) {
        return nullptr;
    }
    if (heif_image_add_plane(image, heif_channel_interleaved, 600, 400, 8).code != 0) {
        heif_image_release(image);
        return nullptr;
    }
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 600; ++x) {
            const Colour& c = x < 300 ? left : right;
            std::uint8_t* p = plane + y * stride + x * 3;
            p[0] = static_cast<std::uint8_t>(c.r);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.b);
        }
    }
    return image;
}

// A HEIC as phones write it: the pixels as the sensor saw them (600 x 400,
// red on the left), turned by its own irot box as orientation says (1: not
// at all), with the EXIF orientation saying the same turn once more; and,
// where thumbnailSide is not 0, a smaller copy of that side in green, so
// that a thumbnail shows which of the two it was made from.
std::string PhoneHeic(heif_orientation orientation, int thumbnailSide)
{
    std::string bytes;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = HeifPicture(kRed, kBlue);
    heif_image* green = HeifPicture(kGreen, kGreen);
    heif_encoding_options* options = heif_encoding_options_alloc();
    heif_image_handle* handle = nullptr;
    if (image != nullptr && green != nullptr &&
        heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == 0) {
        heif_encoder_set_lossy_quality(encoder, 90);
        options->image_orientation = orientation;
        // A TIFF header and one IFD entry: Orientation (0x0112), a short.
        std::string exif("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 26);
        exif[18] = static_cast<char>(orientation);
        heif_writer writer{};
        writer.writer_api_version = 1;
        writer.write = [](heif_context*, const void* data, size_t size, void* out) {
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
        };
        heif_image_handle* thumbnail = nullptr;
        const bool made =
            heif_context_encode_image(context, image, encoder, options, &handle).code == 0 &&
            heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size())).code == 0 &&
            (thumbnailSide == 0 || heif_context_encode_thumbnail(context, green, handle, encoder, options,
                                                                 thumbnailSide, &thumbnail).code == 0);
        if (thumbnail != nullptr) {
            heif_image_handle_release(thumbnail);
        }
        if (!made || heif_context_write(context, &writer, &bytes).code != 0) {
            bytes.clear();
        }
    }
    if (handle != nullptr) {
        heif_image_handle_release(handle);
    }
    heif_encoding_options_free(options);
    for (heif_image* picture : {image, green}) {
        if (picture != nullptr) {
            heif_image_release(picture);
        }
    }
    if (encoder != nullptr) {
        heif_encoder_release(encoder);
    }
    heif_context_free(context);
    return bytes;
}

TEST_F(ThumbnailTest, PhoneHeicIsTurnedOnceAsThePhoneShowsIt)
{
    const std::string heic = InChild([] { return PhoneHeic(heif_orientation_rotate_90_cw, 0); });
    if (heic.empty()) {
        GTEST_SKIP() << "libheif has no HEVC encoder here";
    }
    Put("turned.heic", heic);
    const Answer answer = Call("turned.heic");
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    ExpectStanding(answer.bytes, 171, 256, kRed, kBlue);
}

// A HEIC's smaller copy serves a thumbnail that it is large enough for, and
// only that: it saves decoding the whole picture.
TEST_F(ThumbnailTest, HeicsSmallerCopyServesOnlyTheSizesItIsLargeEnoughFor)
{
    const std::string heic = InChild([] { return PhoneHeic(heif_orientation_normal, 300); });
    if (heic.empty()) {
        GTEST_SKIP() << "libheif has no HEVC encoder here";
    }
    Put("copy.heic", heic);
    const Answer grid = Call("copy.heic");
    ASSERT_EQ(grid.Code(), 0) << grid.reply.toStyledString();
    ExpectStanding(grid.bytes, 256, 171, kGreen, kGreen);
    Json::Value params(Json::objectValue);
    params["size"] = 512;
    const Answer large = Call("copy.heic", "alice", params);
    ASSERT_EQ(large.Code(), 0) << large.reply.toStyledString();
    ExpectStanding(large.bytes, 512, 341, kRed, kBlue);
}

// The new sizes: 512 for a phone's sharper cell, 2048 for a large view.
TEST_F(ThumbnailTest, OffersTheLargerSizes)
{
    Put("wide.jpg", Halves(3000, 2000, kRed, kBlue, ".jpg"));
    for (const int size : {512, 2048}) {
        Json::Value params(Json::objectValue);
        params["size"] = std::to_string(size);
        const Answer answer = Call("wide.jpg", "alice", params);
        ASSERT_EQ(answer.Code(), 0) << size;
        EXPECT_EQ(answer.reply["data"]["file_name"].asString(), "wide-" + std::to_string(size) + ".jpg");
        EXPECT_EQ(Look(answer.bytes).width, size);
    }
}

// ---- refusals ---------------------------------------------------------------

enum class Made { Nothing, Folder, File };

struct RefusalCase {
    const char* name;
    const char* file;
    Made made;
    const char* bytes;
    std::size_t length;  // of bytes
    const char* size;    // nullptr: none asked
    int code;
};

const RefusalCase kRefusals[] = {
    {"NoSuchFile", "missing.jpg", Made::Nothing, "", 0, nullptr, 105},
    {"Folder", "album", Made::Folder, "", 0, nullptr, 410},
    {"TextNamedLikeAPicture", "notes.jpg", Made::File, "holiday notes, not a picture\n", 29, nullptr, 410},
    {"BmpHasNoLoader", "old.bmp", Made::File, "BM6\0\0\0\0\0\0\0\x36\0\0\0", 14, nullptr, 410},
    {"SizeNotOffered", "a.jpg", Made::File, "\xFF\xD8\xFF", 3, "300", 400},
    {"SizeNotANumber", "a.jpg", Made::File, "\xFF\xD8\xFF", 3, "big", 400},
    {"RawOfNoStructure", "shot.orf", Made::File, "IIRO\x08\0\0\0\0\0\0\0\0\0\0\0", 16, nullptr, 100},
};

class ThumbnailRefusalTest : public ThumbnailTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ThumbnailRefusalTest, AnswersTheCodeWithoutAFile)
{
    const RefusalCase& c = GetParam();
    if (c.made == Made::Folder) {
        dir.MakeDir(std::string("photo/") + c.file);
    } else if (c.made == Made::File) {
        Put(c.file, std::string(c.bytes, c.length));
    }
    Json::Value params(Json::objectValue);
    if (c.size != nullptr) {
        params["size"] = c.size;
    }
    const Answer answer = Call(c.file, "alice", params);
    EXPECT_EQ(answer.Code(), c.code) << answer.reply.toStyledString();
    EXPECT_TRUE(answer.bytes.empty());
    if (c.code == 400) {
        EXPECT_EQ(answer.reply["error"]["errors"]["name"].asString(), "size");
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, ThumbnailRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- crafted files ----------------------------------------------------------

std::uint32_t Crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string BigEndian(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string PngChunk(const std::string& type, const std::string& data)
{
    return BigEndian(static_cast<std::uint32_t>(data.size())) + type + data + BigEndian(Crc32(type + data));
}

// A PNG whose header claims 100,000 x 100,000 pixels over a few bytes of data.
std::string PngBomb()
{
    const std::string header = BigEndian(100000) + BigEndian(100000) + std::string("\x08\x02\0\0\0", 5);
    // A zlib stream of a stored empty block: the rows are simply missing.
    const std::string data("\x78\x01\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11);
    return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", data) +
           PngChunk("IEND", "");
}

// A JPEG whose frame claims 65,000 x 65,000 pixels: its own start of image,
// then the first 2 KiB of a real JPEG with the frame's size rewritten.
std::string JpegBomb(std::string jpeg)
{
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
            jpeg[i + 5] = static_cast<char>(0xFD);
            jpeg[i + 6] = static_cast<char>(0xE8);
            jpeg[i + 7] = static_cast<char>(0xFD);
            jpeg[i + 8] = static_cast<char>(0xE8);
            break;
        }
    }
    return jpeg.substr(0, 2048);
}

struct CraftedCase {
    const char* name;
    const char* file;
    std::string (*make)(const std::string& goodJpeg);
};

const CraftedCase kCrafted[] = {
    {"TruncatedJpeg", "cut.jpg", [](const std::string& j) { return j.substr(0, j.size() / 2); }},
    {"JpegHeaderOnly", "head.jpg", [](const std::string& j) { return j.substr(0, 600); }},
    {"PngDecompressionBomb", "bomb.png", [](const std::string&) { return PngBomb(); }},
    {"JpegDecompressionBomb", "bomb.jpg", [](const std::string& j) { return JpegBomb(j); }},
    {"TiffOfNoPixels", "empty.tif",
     [](const std::string&) { return std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14); }},
};

class ThumbnailCraftedTest : public ThumbnailTest,
                             public ::testing::WithParamInterface<CraftedCase> {};

TEST_P(ThumbnailCraftedTest, IsAnswered100AndTheNextCallSucceeds)
{
    const CraftedCase& c = GetParam();
    // Noise compresses badly, so the cut falls among the picture's data.
    const std::string good = InChild([] {
        std::vector<unsigned char> noise(1200 * 800 * 3);
        std::uint32_t state = 12345;
        for (unsigned char& b : noise) {
            state = state * 1103515245u + 12345u;
            b = static_cast<unsigned char>(state >> 24);
        }
        Image picture(vips_image_new_from_memory_copy(noise.data(), noise.size(), 1200, 800, 3,
                                                      VIPS_FORMAT_UCHAR));
        picture->Type = VIPS_INTERPRETATION_sRGB;
        return Saved(picture.get(), ".jpg");
    });
    Put(c.file, c.make(good));
    Put("good.jpg", good);

    const Answer crafted = Call(c.file);
    EXPECT_EQ(crafted.Code(), 100) << crafted.reply.toStyledString();
    EXPECT_TRUE(crafted.bytes.empty());
    EXPECT_TRUE(CacheEntries(cacheFolder).empty());
    const Answer next = Call("good.jpg");
    ASSERT_EQ(next.Code(), 0) << next.reply.toStyledString();
    EXPECT_EQ(Look(next.bytes).width, 256);
}

INSTANTIATE_TEST_SUITE_P(Crafted, ThumbnailCraftedTest, ::testing::ValuesIn(kCrafted),
                         [](const ::testing::TestParamInfo<CraftedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the cache --------------------------------------------------------------

TEST_F(ThumbnailTest, SecondCallIsAnsweredFromTheCacheWithTheSameTag)
{
    Put("a.jpg", Halves(600, 400, kRed, kBlue, ".jpg"));
    const Answer made = Call("a.jpg");
    ASSERT_EQ(made.Code(), 0);
    EXPECT_EQ(made.source.rfind("/memfd:", 0), 0u) << made.source;
    const Answer kept = Call("a.jpg");
    ASSERT_EQ(kept.Code(), 0);
    EXPECT_EQ(kept.source.rfind(cacheFolder + "/", 0), 0u) << kept.source;
    EXPECT_EQ(kept.bytes, made.bytes);
    EXPECT_EQ(kept.reply["data"]["etag"], made.reply["data"]["etag"]);
    EXPECT_EQ(kept.reply["data"]["size"], made.reply["data"]["size"]);
    EXPECT_EQ(kept.reply["data"]["file_name"].asString(), "a-256.jpg");

    Json::Value large(Json::objectValue);
    large["size"] = 1024;
    const Answer other = Call("a.jpg", "alice", large);
    ASSERT_EQ(other.Code(), 0);
    EXPECT_NE(other.reply["data"]["etag"], made.reply["data"]["etag"]);
    EXPECT_EQ(Look(other.bytes).width, 600);

    struct stat folder {};
    ASSERT_EQ(stat(cacheFolder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(CacheEntries(cacheFolder).size(), 2u);
}

// A file written over in place, as long in bytes as it was, its time in the
// same second: with only the nanoseconds of its modification time moved, or
// with that time put back as it was, where only its change time (which no
// user can set) tells.
enum class TimeAfterRewrite { NanosecondLater, PutBack };

struct RewriteCase {
    const char* name;
    TimeAfterRewrite time;
};

const RewriteCase kRewrites[] = {
    {"NanosecondLater", TimeAfterRewrite::NanosecondLater},
    {"TimeSetBack", TimeAfterRewrite::PutBack},
};

class ThumbnailRewriteTest : public ThumbnailTest,
                             public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(ThumbnailRewriteTest, ChangedFileGetsANewThumbnail)
{
    const bool putBack = GetParam().time == TimeAfterRewrite::PutBack;
    const std::string path = Put("b.jpg", Halves(600, 400, kRed, kBlue, ".jpg"));
    const Answer before = Call("b.jpg");
    ASSERT_EQ(before.Code(), 0);
    ASSERT_EQ(Call("b.jpg").source.rfind(cacheFolder, 0), 0u);

    struct stat old {};
    ASSERT_EQ(stat(path.c_str(), &old), 0);
    std::string green = Halves(600, 400, kGreen, kGreen, ".jpg");
    green.resize(static_cast<std::size_t>(old.st_size), '\0');
    struct stat now {};
    for (;;) {
        Put("b.jpg", green);
        timespec times[2] = {old.st_atim, old.st_mtim};
        if (!putBack) {
            times[1].tv_nsec = (old.st_mtim.tv_nsec + 1) % 1000000000;
        }
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        // The change time moves with the kernel's clock tick.
        if (!putBack || now.st_ctim.tv_sec != old.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != old.st_ctim.tv_nsec) {
            break;
        }
        usleep(10000);
    }
    ASSERT_EQ(now.st_ino, old.st_ino);
    ASSERT_EQ(now.st_size, old.st_size);
    if (putBack) {
        ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
        ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    }

    const Answer after = Call("b.jpg");
    ASSERT_EQ(after.Code(), 0);
    EXPECT_EQ(after.source.rfind("/memfd:", 0), 0u) << after.source;
    EXPECT_NE(after.reply["data"]["etag"], before.reply["data"]["etag"]);
    EXPECT_TRUE(Near(Look(after.bytes).left, kGreen));
}

INSTANTIATE_TEST_SUITE_P(Rewrites, ThumbnailRewriteTest, ::testing::ValuesIn(kRewrites),
                         [](const ::testing::TestParamInfo<RewriteCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ThumbnailTest, CacheStaysWithinItsBound)
{
    const long long bound = 6 * 4096;
    Start(bound);
    long long largest = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "n" + std::to_string(i) + ".jpg";
        Put(name, Halves(600, 400, Colour{i * 20.0, 100, 200 - i * 10.0}, kBlue, ".jpg"));
        const Answer answer = Call(name);
        ASSERT_EQ(answer.Code(), 0);
        for (const std::string& entry : CacheEntries(cacheFolder)) {
            struct stat st {};
            ASSERT_EQ(stat((cacheFolder + "/" + entry).c_str(), &st), 0);
            largest = std::max(largest, static_cast<long long>(st.st_blocks) * 512);
        }
        EXPECT_LE(CacheBytes(cacheFolder), bound) << "after " << name;
    }
    ASSERT_LT(largest * 3, bound) << "the bound must hold a few thumbnails to mean anything";
    // The newest stays; the oldest went.
    EXPECT_EQ(Call("n11.jpg").source.rfind(cacheFolder, 0), 0u);
    EXPECT_EQ(Call("n0.jpg").source.rfind("/memfd:", 0), 0u);
}

// Small thumbnails take a whole block each: the bound counts what the disk
// gives them, not their lengths.
TEST_F(ThumbnailTest, CacheBoundCountsTheBlocksOnDisk)
{
    const long long bound = 4 * 4096;
    Start(bound);
    for (int i = 0; i < 10; ++i) {
        const std::string name = "tiny" + std::to_string(i) + ".png";
        Put(name, Halves(24, 16, Colour{i * 20.0, 100, 200 - i * 10.0}, kBlue, ".png"));
        ASSERT_EQ(Call(name).Code(), 0);
        if (i == 0) {
            const std::vector<std::string> entries = CacheEntries(cacheFolder);
            ASSERT_EQ(entries.size(), 1u);
            struct stat st {};
            ASSERT_EQ(stat((cacheFolder + "/" + entries[0]).c_str(), &st), 0);
            if (static_cast<long long>(st.st_blocks) * 512 < 2 * st.st_size) {
                GTEST_SKIP() << "this file system keeps small files without whole blocks";
            }
        }
        EXPECT_LE(CacheBytes(cacheFolder), bound) << "after " << name;
    }
    EXPECT_FALSE(CacheEntries(cacheFolder).empty());
}

// The cache never writes into the free space it must leave: the thumbnail is
// still answered, only not kept.
TEST_F(ThumbnailTest, NothingIsKeptWhenTheDiskWouldDipIntoItsReserve)
{
    Start(1 << 20, 1LL << 60);
    Put("f.jpg", Halves(600, 400, kRed, kBlue, ".jpg"));
    for (int i = 0; i < 2; ++i) {
        const Answer answer = Call("f.jpg");
        ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
        EXPECT_EQ(answer.source.rfind("/memfd:", 0), 0u) << answer.source;
        EXPECT_EQ(Look(answer.bytes).width, 256);
    }
    EXPECT_TRUE(CacheEntries(cacheFolder).empty());
}

TEST_F(ThumbnailTest, NoCacheWithoutAFolder)
{
    host.reset();
    Json::Value rw;
    rw["photo"] = "rw";
    Json::Value config;
    config["shares"].append(testsupport::Share("photo", dir.MakeDir("photo")));
    config["users"].append(testsupport::SelfUser("alice", rw));
    host = std::make_unique<testsupport::ModuleHost>(config);
    Put("c.png", Halves(60, 40, kRed, kBlue, ".png"));
    EXPECT_EQ(Call("c.png").source.rfind("/memfd:", 0), 0u);
    EXPECT_EQ(Call("c.png").source.rfind("/memfd:", 0), 0u);
}

// ---- rights -----------------------------------------------------------------

struct RightsCase {
    const char* name;
    const char* file;     // under photo/
    const char* closed;   // what is closed to the other user afterwards
    mode_t mode;
    bool keyKept;         // whether the file's change time, and so the cache's key, stays
};

const RightsCase kRights[] = {
    {"PrivateFile", "mine.jpg", "mine.jpg", 0600, false},
    {"PrivateFolder", "locked/mine.jpg", "locked", 0700, true},
};

class ThumbnailRightsTest : public ThumbnailTest,
                            public ::testing::WithParamInterface<RightsCase> {};

// nemo's own thumbnail is kept while nemo may read the file; once the owner
// closes the file or its folder, nemo is refused, cached or not. Closing the
// folder leaves the cache's key as it was: the owner's thumbnail is still
// the kept one; a change of the file's own mode moves its change time, and
// with it the key.
TEST_P(ThumbnailRightsTest, ClosedToTheOtherUserCachedOrNot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file another configured user cannot read";
    }
    const RightsCase& c = GetParam();
    Put(c.file, Halves(600, 400, kRed, kBlue, ".jpg"));
    ASSERT_EQ(chmod((dir / "photo").c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    if (std::string(c.file).find('/') != std::string::npos) {
        ASSERT_EQ(chmod((dir / "photo/locked").c_str(), 0755), 0);
    }
    ASSERT_EQ(Call(c.file, "nemo").Code(), 0);
    ASSERT_EQ(Call(c.file, "nemo").source.rfind(cacheFolder, 0), 0u);
    ASSERT_EQ(Call(c.file, "alice").Code(), 0);

    ASSERT_EQ(chmod((dir / ("photo/" + std::string(c.closed))).c_str(), c.mode), 0);
    const Answer refused = Call(c.file, "nemo");
    EXPECT_EQ(refused.Code(), 105);
    EXPECT_TRUE(refused.bytes.empty());
    Json::Value large(Json::objectValue);
    large["size"] = 1024;
    EXPECT_EQ(Call(c.file, "nemo", large).Code(), 105);
    const Answer owner = Call(c.file, "alice");
    ASSERT_EQ(owner.Code(), 0);
    EXPECT_EQ(owner.source.rfind(c.keyKept ? cacheFolder : "/memfd:", 0), 0u) << owner.source;
}

INSTANTIATE_TEST_SUITE_P(Rights, ThumbnailRightsTest, ::testing::ValuesIn(kRights),
                         [](const ::testing::TestParamInfo<RightsCase>& info) {
                             return std::string(info.param.name);
                         });

// The probe that hands back the source file is the caller side's own
// method: a client that asks for it is answered as for a method there is
// not, and gets no file.
TEST_F(ThumbnailTest, AClientCannotAskForTheCacheProbe)
{
    const std::string jpeg = Halves(600, 400, kRed, kBlue, ".jpg");
    Put("p.jpg", jpeg);
    const Answer probe = Call("p.jpg", "alice", Json::Value(Json::objectValue), "cache_probe");
    EXPECT_EQ(probe.Code(), 103);
    EXPECT_TRUE(probe.bytes.empty());
    // Nor does a parameter of that name turn "get" into it.
    Json::Value params(Json::objectValue);
    params["cache_probe"] = true;
    const Answer answer = Call("p.jpg", "alice", params);
    ASSERT_EQ(answer.Code(), 0);
    EXPECT_NE(answer.bytes, jpeg);
    EXPECT_EQ(Look(answer.bytes).width, 256);
}


// ---- clips ------------------------------------------------------------------

namespace clips {

struct ClipCase {
    testsupport::ClipSpec spec;
    int width, height;  // of the 256 poster
    Colour first, second;
};

testsupport::ClipSpec Turned(testsupport::ClipSpec spec, int rotation)
{
    spec.rotation = rotation;
    return spec;
}

// All red for its first second, all blue after it.
testsupport::ClipSpec RedThenBlue(testsupport::ClipSpec spec, const char* seconds)
{
    spec.pictures = std::string("color=c=0xE61414:s=320x180:r=25:d=1[a];color=c=0x1414E6:s=320x180:r=25:d=") +
                    seconds + "[b];[a][b]concat=n=2:v=1,format=yuv420p";
    return spec;
}

const ClipCase kClips[] = {
    {testsupport::H264Mp4(), 256, 144, kRed, kBlue},
    {testsupport::Vp9Webm(), 256, 144, kRed, kBlue},
    // Turned a quarter clockwise, its left half is its top.
    {Turned(testsupport::H264Mp4("turned.mov"), 90), 144, 256, kRed, kBlue},
    {Turned(testsupport::H264Mp4("upside.mp4"), 180), 256, 144, kBlue, kRed},
    // The poster is the first key frame from one second on, the first frame
    // of a clip that ends before one second.
    {RedThenBlue(testsupport::H264Mp4("later.mp4"), "1"), 256, 144, kBlue, kBlue},
    {RedThenBlue(testsupport::Vp9Webm("later.webm"), "1"), 256, 144, kBlue, kBlue},
    {RedThenBlue(testsupport::H264Mp4("short.mp4"), "0.04"), 256, 144, kRed, kRed},
};

class ClipPosterTest : public ThumbnailTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(ClipPosterTest, IsAnUprightJpegKeptAndTaggedAsThumbnailsAre)
{
    const ClipCase& c = GetParam();
    std::string why;
    const std::string bytes = testsupport::MakeClip(dir.Path(), c.spec, why);
    if (bytes.empty()) {
        GTEST_SKIP() << why;
    }
    Put(c.spec.file, bytes);
    const Answer made = Call(c.spec.file);
    ASSERT_EQ(made.Code(), 0) << made.reply.toStyledString();
    EXPECT_EQ(made.reply["data"]["content_type"].asString(), "image/jpeg");
    EXPECT_EQ(made.reply["data"]["file_name"].asString(),
              c.spec.file.substr(0, c.spec.file.rfind('.')) + "-256.jpg");
    ExpectStanding(made.bytes, c.width, c.height, c.first, c.second);
    const Answer kept = Call(c.spec.file);
    ASSERT_EQ(kept.Code(), 0);
    EXPECT_EQ(kept.reply["data"]["etag"], made.reply["data"]["etag"]);
    EXPECT_EQ(kept.bytes, made.bytes);
    EXPECT_EQ(CacheEntries(cacheFolder).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipPosterTest, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<ClipCase>& info) {
                             std::string name;
                             for (char ch : info.param.spec.file) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// The 32-bit field at offset after the type of the first "type" box inside
// the sample descriptions (stsd), written over.
std::string WithField(std::string bytes, const char* type, std::size_t offset, std::uint32_t value)
{
    const std::size_t descriptions = bytes.find("stsd");
    const std::size_t at =
        descriptions == std::string::npos ? std::string::npos : bytes.find(type, descriptions);
    if (at != std::string::npos && at + 4 + offset + 4 <= bytes.size()) {
        bytes.replace(at + 4 + offset, 4, BigEndian(value));
    }
    return bytes;
}

// An MP4 whose coded pictures are all zeros: the decoder gets nothing it
// can decode.
std::string ZeroedPictures(const std::string& mp4)
{
    std::string bytes = mp4;
    const std::size_t at = bytes.find("mdat");
    if (at >= 4 && at != std::string::npos) {
        const std::uint32_t size = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at - 4])) << 24) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at - 3])) << 16) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at - 2])) << 8) |
                                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at - 1]));
        const std::size_t end = std::min(bytes.size(), at - 4 + size);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end), '\0');
    }
    return bytes;
}

struct CraftedClip {
    const char* name;
    const char* file;
    int code;
    // From the good MP4's bytes, or made by ffmpeg with these arguments of
    // the coder and container.
    std::string (*make)(const std::string& mp4);
    std::vector<std::string> made;
};

const CraftedClip kCraftedClips[] = {
    {"Truncated", "cut.mp4", 100, [](const std::string& b) { return b.substr(0, b.size() / 2); }, {}},
    // The sample entry's width and height (16 bits each, 24 bytes in).
    {"HugeDeclaredSize", "huge.mp4", 100,
     [](const std::string& b) { return WithField(b, "avc1", 24, 0xFFFFFFFFu); }, {}},
    {"DecoderError", "zeroed.mp4", 100, ZeroedPictures, {}},
    {"AviRenamed", "avi.mp4", 410, nullptr, {"-c:v", "mpeg4", "-f", "avi"}},
    {"MpegTsRenamed", "ts.mp4", 410, nullptr, {"-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts"}},
    {"CodecOutsideTheList", "mpeg2.mov", 100, nullptr, {"-c:v", "mpeg2video", "-f", "mov"}},
};

class ClipCraftedTest : public ThumbnailTest, public ::testing::WithParamInterface<CraftedClip> {};

TEST_P(ClipCraftedTest, AnswersAClearErrorAndTheServiceGoesOn)
{
    const CraftedClip& c = GetParam();
    std::string why;
    const std::string good = testsupport::MakeClip(dir.Path(), testsupport::H264Mp4(), why);
    if (good.empty()) {
        GTEST_SKIP() << why;
    }
    std::string crafted;
    if (c.make != nullptr) {
        crafted = c.make(good);
    } else {
        testsupport::ClipSpec spec = testsupport::H264Mp4(c.file);
        spec.codec = c.made;
        crafted = testsupport::MakeClip(dir.Path(), spec, why);
        ASSERT_FALSE(crafted.empty()) << why;
    }
    ASSERT_NE(crafted, good);
    Put(c.file, crafted);
    Put("good.mp4", good);
    const Answer answer = Call(c.file);
    EXPECT_EQ(answer.Code(), c.code) << answer.reply.toStyledString();
    EXPECT_TRUE(answer.bytes.empty());
    const Answer next = Call("good.mp4");
    ASSERT_EQ(next.Code(), 0) << next.reply.toStyledString();
    EXPECT_EQ(Look(next.bytes).width, 256);
}

INSTANTIATE_TEST_SUITE_P(Crafted, ClipCraftedTest, ::testing::ValuesIn(kCraftedClips),
                         [](const ::testing::TestParamInfo<CraftedClip>& info) {
                             return std::string(info.param.name);
                         });

// The facts of a clip for its tile, from the service's own method.
class ClipFactsTest : public ThumbnailTest {
protected:
    Json::Value Facts(const std::string& name)
    {
        refhost::CallRequest call;
        call.api = kThumbnail;
        call.version = 1;
        call.method = "clip";
        call.params["path"] = testsupport::Hex("/photo/" + name);
        call.user = "alice";
        call.sessionId = "test-session";
        refhost::UniqueFd file;
        const Json::Value reply = testsupport::TestCallPool().Run(call, &file).Document();
        EXPECT_FALSE(file) << "the facts come without a file";
        return reply;
    }
};

TEST_F(ClipFactsTest, AnswersTheClipsFactsAsItIsShown)
{
    std::string why;
    const std::string bytes =
        testsupport::MakeClip(dir.Path(), Turned(testsupport::H264Mp4("turned.mov"), 90), why);
    if (bytes.empty()) {
        GTEST_SKIP() << why;
    }
    Put("turned.mov", bytes);
    const Json::Value reply = Facts("turned.mov");
    ASSERT_TRUE(reply["success"].asBool()) << reply.toStyledString();
    const Json::Value& data = reply["data"];
    EXPECT_NEAR(data["duration"].asDouble(), 2.0, 0.1);
    EXPECT_EQ(data["width"].asInt(), 180);
    EXPECT_EQ(data["height"].asInt(), 320);
    EXPECT_NEAR(data["frame_rate"].asDouble(), 25.0, 0.01);
    EXPECT_EQ(data["time"].asInt64(), testsupport::kClipEpoch);
    EXPECT_NEAR(data["latitude"].asDouble(), 48.8577, 1e-6);
    EXPECT_NEAR(data["longitude"].asDouble(), 2.2950, 1e-6);
}

TEST_F(ClipFactsTest, RefusesWhatIsNoReadableClip)
{
    std::string why;
    const std::string bytes = testsupport::MakeClip(dir.Path(), testsupport::H264Mp4(), why);
    if (bytes.empty()) {
        GTEST_SKIP() << why;
    }
    Put("picture.jpg", Halves(60, 40, kRed, kBlue, ".jpg"));
    Put("cut.mp4", bytes.substr(0, bytes.size() / 2));
    const struct {
        const char* file;
        int code;
    } cases[] = {{"picture.jpg", 410}, {"cut.mp4", 100}, {"missing.mp4", 105}};
    for (const auto& c : cases) {
        const Json::Value reply = Facts(c.file);
        EXPECT_EQ(reply["error"]["code"].asInt(), c.code) << c.file << reply.toStyledString();
    }
}

}  // namespace clips

}  // namespace
