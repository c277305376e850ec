// The picture is only ever opened as a regular file, the one resolution
// named, and only picture formats are parsed. The metadata library would read
// a name that looks like a URL, inline data or "-" from the network, from the
// text itself or from standard input; the resolved path stems from a client,
// so the module must not let it. This binary defines the host's resolution
// and download check itself, so the dlopen'ed module opens whatever path a
// case gives it.
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "host/privilege.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {
std::string gFullPath;
}  // namespace

namespace VORNAPrivilege {

std::string FileAccessor::GetFullPath(const std::string&, const std::string&)
{
    return gFullPath;
}

bool FileAccessor::HasShareDownloadPrivilege(const std::string&, const std::string&,
                                             const std::string&)
{
    return true;
}

}  // namespace VORNAPrivilege

namespace {

using testsupport::LogLines;
using testsupport::ModuleHost;
using testsupport::TempDir;

// The current directory for one test, put back afterwards.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : previous_(get_current_dir_name())
    {
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~WorkingDirectory()
    {
        if (previous_ != nullptr) {
            EXPECT_EQ(chdir(previous_), 0);
            std::free(previous_);
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    char* previous_;
};

std::string ReadFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Base64(const std::string& bytes)
{
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// An answer of three nulls and one error line that holds each of parts;
// returns the line (empty where there is not exactly one).
std::string ExpectNullsAndOneErrorLine(const Json::Value& result,
                                       const std::vector<std::string>& parts)
{
    EXPECT_TRUE(result["exif"].isNull());
    EXPECT_TRUE(result["iptc"].isNull());
    EXPECT_TRUE(result["xmp"].isNull());
    const std::vector<testsupport::LogLine> lines = LogLines();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) {
        return std::string();
    }
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    for (const std::string& part : parts) {
        EXPECT_NE(lines[0].text.find(part), std::string::npos) << lines[0].text;
    }
    return lines[0].text;
}

class StrictFileOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        const testsupport::ProgramResult made =
            testsupport::RunProgram(ZUVAV_MAKE_FIXTURES_PATH, {dir_.Path()});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        picture_ = dir_ / "harbour-at-dusk.jpg";
        ASSERT_FALSE(ReadFile(picture_).empty());

        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", dir_.Path()));
        config["users"].append(testsupport::SelfUser("alice", Json::Value()));
        host_ = std::make_unique<ModuleHost>(config);
        testsupport::ClearLog();
    }

    Json::Value Info(const std::string& fullPath)
    {
        gFullPath = fullPath;
        Json::Value params;
        params["path"] = testsupport::Hex("/photo/any.jpg");
        const VORNA::APIResponse response = host_->Call("info", params, "alice");
        EXPECT_TRUE(response.IsSuccess());
        return response.Result();
    }

    // The answer of a path that names no file here: three nulls and the one
    // log line saying the file could not be opened.
    void ExpectNotOpenedAsFile(const std::string& fullPath)
    {
        ExpectNullsAndOneErrorLine(Info(fullPath), {"Failed to get info at " + fullPath + ", reason: ",
                                                    "Failed to open the data source"});
    }

    TempDir dir_;
    std::string picture_;
    std::unique_ptr<ModuleHost> host_;
};

TEST_F(StrictFileOpen, InlineDataIsAFileNameNotAPicture)
{
    ExpectNotOpenedAsFile("data://image/jpeg;base64," + Base64(ReadFile(picture_)));
}

TEST_F(StrictFileOpen, UrlIsAFileNameNotADownload)
{
    ExpectNotOpenedAsFile("http://127.0.0.1:9/harbour-at-dusk.jpg");
    testsupport::ClearLog();
    ExpectNotOpenedAsFile("file://" + picture_);
}

// "-" is the file of that name, not standard input.
TEST_F(StrictFileOpen, DashIsTheFileNamedDash)
{
    WorkingDirectory here(dir_.Path());
    ExpectNotOpenedAsFile("-");

    testsupport::ClearLog();
    std::ofstream(dir_ / "-", std::ios::binary) << ReadFile(picture_);
    const Json::Value result = Info("-");
    EXPECT_TRUE(result["exif"].isArray());
    EXPECT_TRUE(LogLines().empty());
}

// A real path still reads as before.
TEST_F(StrictFileOpen, PlainPathIsRead)
{
    const Json::Value result = Info(picture_);
    EXPECT_TRUE(result["exif"].isArray());
    EXPECT_TRUE(LogLines().empty());
}

// Answered at once with three nulls and one line naming the resolved path
// and the reason, never the name the library was given.
void ExpectRefused(const Json::Value& result, const std::string& fullPath, const std::string& reason)
{
    const std::string line = ExpectNullsAndOneErrorLine(
        result, {"Failed to get info at " + fullPath + ", reason: " + fullPath + ": ", reason});
    EXPECT_EQ(line.find("/proc/"), std::string::npos) << line;
}

// What a share can hold under a picture's name that is no regular file, or
// that a symbolic link (which resolution never leaves in a path) now leads
// to.
struct FileKindCase {
    const char* name;
    const char* relative;  // the path the case makes, under the share
    void (*make)(const TempDir& dir, const std::string& picture, const std::string& path);
    const char* reason;
};

void PrintTo(const FileKindCase& c, std::ostream* out)
{
    *out << c.name;
}

class NotARegularFileTest : public StrictFileOpen,
                            public ::testing::WithParamInterface<FileKindCase> {};

// A pipe without a writer would block the open for good; a socket, a folder
// or a device is nothing the library can read.
TEST_P(NotARegularFileTest, AnswersThreeNullsAtOnce)
{
    const std::string path = dir_ / GetParam().relative;
    GetParam().make(dir_, picture_, path);
    ExpectRefused(Info(path), path, GetParam().reason);
}

const FileKindCase kFileKinds[] = {
    {"NamedPipe", "fifo.jpg",
     [](const TempDir&, const std::string&, const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     },
     "not a regular file"},
    {"Socket", "socket.jpg",
     [](const TempDir&, const std::string&, const std::string& path) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, path.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
     },
     "not a regular file"},
    {"Folder", "folder.jpg",
     [](const TempDir& dir, const std::string&, const std::string&) { dir.MakeDir("folder.jpg"); },
     "not a regular file"},
    {"Device", "null.jpg",
     [](const TempDir&, const std::string&, const std::string& path) {
         ASSERT_EQ(symlink("/dev/null", (path + ".link").c_str()), 0);
         struct stat info {};
         ASSERT_EQ(stat("/dev/null", &info), 0);
         if (mknod(path.c_str(), S_IFCHR | 0644, info.st_rdev) != 0) {
             // Without the right to make a device, a link to one stands in.
             ASSERT_EQ(rename((path + ".link").c_str(), path.c_str()), 0);
         }
     },
     ""},
    {"LinkToAPicture", "link.jpg",
     [](const TempDir&, const std::string& picture, const std::string& path) {
         ASSERT_EQ(symlink(picture.c_str(), path.c_str()), 0);
     },
     "Too many levels of symbolic links"},
    {"LinkOnTheWay", "linked-folder/harbour-at-dusk.jpg",
     [](const TempDir& dir, const std::string&, const std::string&) {
         ASSERT_EQ(symlink(dir.Path().c_str(), (dir / "linked-folder").c_str()), 0);
     },
     "Too many levels of symbolic links"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFileTest, ::testing::ValuesIn(kFileKinds),
                         [](const ::testing::TestParamInfo<FileKindCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- video and sound containers --------------------------------------------

std::string Box(const std::string& type, const std::string& payload)
{
    const std::uint32_t size = static_cast<std::uint32_t>(8 + payload.size());
    std::string box;
    for (int shift = 24; shift >= 0; shift -= 8) {
        box += static_cast<char>((size >> shift) & 0xff);
    }
    return box + type + payload;
}

std::string Little32(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((value >> shift) & 0xff);
    }
    return bytes;
}

std::string Riff(const std::string& form, const std::string& chunk)
{
    return "RIFF" + Little32(static_cast<std::uint32_t>(4 + chunk.size())) + form + chunk;
}

// The library's container readers recognise a file only when it is long
// enough for all of its probes.
std::string Padded(std::string bytes)
{
    return bytes + std::string(4096, '\0');
}

struct ContainerCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const ContainerCase& c, std::ostream* out)
{
    *out << c.name;
}

class VideoContainerTest : public StrictFileOpen,
                           public ::testing::WithParamInterface<ContainerCase> {};

// Refused before any of it is parsed, as a file of unknown type is.
TEST_P(VideoContainerTest, IsRefusedLikeAnUnknownType)
{
    const std::string path = dir_.WriteFile(std::string(GetParam().name) + ".jpg", GetParam().bytes);
    ExpectRefused(Info(path), path, "unknown image type");
}

const ContainerCase kContainers[] = {
    {"QuickTime", Padded(Box("ftyp", std::string("isom\0\0\x02\0isommp41", 16)) + Box("free", "") +
                         Box("mdat", std::string(16, '\0')))},
    // A video that lists a still picture's brand among its compatible ones.
    {"Mp4ListingMif1", Padded(Box("ftyp", std::string("mp42\0\0\0\0mp42isommif1heic", 24)) +
                              Box("moov", "") + Box("mdat", std::string(16, '\0')))},
    {"RiffAvi", Padded(Riff("AVI ", "LIST" + Little32(4) + "hdrl"))},
    {"RiffWave", Padded(Riff("WAVE", "fmt " + Little32(16) + std::string(16, '\x01')))},
    {"Matroska", Padded(std::string("\x1a\x45\xdf\xa3\x88\x42\x82\x84webm", 12))},
    {"Asf", Padded(std::string("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16) +
                   std::string("\x1e\0\0\0\0\0\0\0\0\0\0\0\x01\x02", 14))},
};

INSTANTIATE_TEST_SUITE_P(Containers, VideoContainerTest, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<ContainerCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- still pictures in ISO media files ---------------------------------------

std::uint32_t Big32At(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

std::string Big32(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The file with its item locations (iloc) written without base offsets, each
// item's one extent at its place in the file, as phones write them and as
// the metadata library reads them: libheif writes a base offset for every
// item, which the library's reader of version 1 does not add. Empty when the
// file is not laid out as libheif writes it.
std::string WithoutBaseOffsets(const std::string& file)
{
    const std::size_t meta = file.find("meta") - 4;
    const std::size_t iloc = file.find("iloc") - 4;
    if (meta > file.size() || iloc > file.size() || iloc < meta ||
        file.compare(iloc + 9, 5, std::string("\0\0\0\x44\x40", 5)) != 0) {
        return "";
    }
    // Version 1 has each item's construction method (0: offsets into the
    // file; 1: into the meta box's idat).
    const bool methods = file[iloc + 8] == 1;
    const std::size_t head = methods ? 4 : 2;  // id, then the method if any
    const std::size_t step = head + 2 + 4 + 2 + 8;
    const std::uint32_t ilocSize = Big32At(file, iloc);
    const std::size_t items = (static_cast<unsigned char>(file[iloc + 14]) << 8) |
                              static_cast<unsigned char>(file[iloc + 15]);
    const std::uint32_t shrink = static_cast<std::uint32_t>(4 * items);
    std::string entries;
    std::size_t at = iloc + 16;
    for (std::size_t i = 0; i < items; ++i, at += step) {
        // id, method, data reference, base offset, one extent (offset, length).
        if (at + step > iloc + ilocSize ||
            file.compare(at + head + 6, 2, std::string("\0\x01", 2)) != 0) {
            return "";
        }
        const bool inFile = !methods || file[at + 3] == 0;
        const std::uint32_t offset = Big32At(file, at + head + 2) + Big32At(file, at + head + 8) -
                                     (inFile ? shrink : 0);
        entries += file.substr(at, head + 2) + std::string("\0\x01", 2) + Big32(offset) +
                   file.substr(at + head + 12, 4);
    }
    const std::string newIloc = Big32(ilocSize - shrink) + "iloc" + file.substr(iloc + 8, 4) +
                                std::string("\x44\x00", 2) + file.substr(iloc + 14, 2) + entries;
    return file.substr(0, meta) + Big32(Big32At(file, meta) - shrink) +
           file.substr(meta + 4, iloc - meta - 4) + newIloc + file.substr(iloc + ilocSize);
}

struct StillCase {
    const char* name;
    const char* file;
    bool avif;
};

void PrintTo(const StillCase& c, std::ostream* out)
{
    *out << c.name;
}

class IsoMediaPictureTest : public StrictFileOpen, public ::testing::WithParamInterface<StillCase> {};

// A HEIC or AVIF made by heif-enc from a JPEG that names its artist answers
// that EXIF, as any picture does.
TEST_P(IsoMediaPictureTest, AnswersItsExif)
{
    const StillCase& c = GetParam();
    const char kTool[] = "/usr/bin/heif-enc";
    if (access(kTool, X_OK) != 0) {
        GTEST_SKIP() << kTool << " is not installed";
    }
    {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(picture_);
        image->readMetadata();
        image->exifData()["Exif.Image.Artist"] = "Ingrid Solberg";
        image->writeMetadata();
    }
    const std::string made = dir_ / (std::string("made-") + c.file);
    std::vector<std::string> args = {"-q", "50", picture_, "-o", made};
    if (c.avif) {
        args.insert(args.begin(), "-A");
    }
    const testsupport::ProgramResult result = testsupport::RunProgram(kTool, args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string phone = WithoutBaseOffsets(ReadFile(made));
    ASSERT_FALSE(phone.empty()) << "heif-enc laid the file out otherwise";
    const std::string path = dir_.WriteFile(c.file, phone);

    testsupport::ClearLog();
    const Json::Value answer = Info(path);
    ASSERT_TRUE(answer["exif"].isArray())
        << answer.toStyledString() << (LogLines().empty() ? "" : LogLines()[0].text);
    bool artist = false;
    for (const Json::Value& entry : answer["exif"]) {
        artist = artist || (entry["label"] == "Artist" && entry["value"] == "Ingrid Solberg");
    }
    EXPECT_TRUE(artist) << answer.toStyledString();
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].text;
}

const StillCase kStills[] = {
    {"Heic", "phone.heic", false},
    {"Avif", "phone.avif", true},
};

INSTANTIATE_TEST_SUITE_P(Formats, IsoMediaPictureTest, ::testing::ValuesIn(kStills),
                         [](const ::testing::TestParamInfo<StillCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the picture formats of the listing's extensions -------------------------

std::string Little16(std::uint16_t value)
{
    return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

// A little-endian TIFF whose only IFD entry is the artist.
std::string TiffWithArtist(const std::string& artist)
{
    const std::string text = artist + '\0';
    return "II" + Little16(42) + Little32(8) + Little16(1) + Little16(0x013b) + Little16(2) +
           Little32(static_cast<std::uint32_t>(text.size())) + Little32(8 + 2 + 12 + 4) +
           Little32(0) + text;
}

// Pictures of each format family the library reads keep their metadata.
TEST_F(StrictFileOpen, PictureFormatsAreStillRead)
{
    struct Format {
        const char* file;
        int type;  // made by the library, or ImageType::none: a TIFF by hand
    };
    for (const Format& format : {Format{"tagged.png", Exiv2::ImageType::png},
                                 Format{"tagged.tif", Exiv2::ImageType::none},
                                 Format{"tagged.jpg", Exiv2::ImageType::jpeg}}) {
        const std::string path = dir_ / format.file;
        if (format.type == Exiv2::ImageType::none) {
            dir_.WriteFile(format.file, TiffWithArtist("Ingrid Solberg"));
        } else {
            Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::create(format.type, path);
            Exiv2::ExifData exif;
            exif["Exif.Image.Artist"] = "Ingrid Solberg";
            image->setExifData(exif);
            image->writeMetadata();
        }
        testsupport::ClearLog();
        const Json::Value result = Info(path);
        ASSERT_TRUE(result["exif"].isArray()) << format.file;
        EXPECT_EQ(result["exif"][0]["label"].asString(), "Artist") << format.file;
        EXPECT_EQ(result["exif"][0]["value"].asString(), "Ingrid Solberg") << format.file;
        EXPECT_TRUE(LogLines().empty()) << format.file;
    }

    // A format whose metadata the library does not read is still a picture:
    // no error, nothing listed.
    const std::string bitmap = dir_.WriteFile("plain.bmp", "BM" + Little32(128) + std::string(122, '\0'));
    testsupport::ClearLog();
    const Json::Value result = Info(bitmap);
    EXPECT_TRUE(result["exif"].isNull());
    EXPECT_TRUE(LogLines().empty()) << (LogLines().empty() ? "" : LogLines()[0].text);
}

}  // namespace
