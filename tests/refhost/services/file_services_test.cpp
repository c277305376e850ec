// The host's download and preview services, called as the web server calls
// them: a contained call that hands back an open descriptor with its reply.
#include "support/test_host.h"

#include "refhost/contain/call_process.h"

#include <cerrno>
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

using testsupport::TempDir;

// Runs the download, preview, location and share-list services as contained calls and checks both
// the JSON reply and the open descriptor that may come with it. A generated gallery is shared by
// the tests of a suite, while each test gets its own host with users of different rights. Call
// builds the request, runs it and returns an Answer, which owns the descriptor. Tests add files of
// their own to the gallery, and these stay for the tests that follow, so set-up steps have to bear
// being repeated.
const char kDownload[] = "VORNA.Vaultry.Download";
const char kPreview[] = "VORNA.Vaultry.Preview";

// Reads from the descriptor's current position, so a second call on the same descriptor gives
// nothing. An error ends the loop just as the end of the file does.
std::string ReadAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string FileBytes(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string bytes = fd >= 0 ? ReadAll(fd) : std::string();
    if (fd >= 0) {
        close(fd);
    }
    return bytes;
}

struct Answer {
    Json::Value reply;
    refhost::UniqueFd file;
    // 0 stands for success, so one number serves for both outcomes in the case tables.
    int Code() const { return reply["success"].asBool() ? 0 : reply["error"]["code"].asInt(); }
};

class FileServicesTest : public ::testing::Test {
protected:
    // gtest calls this once per suite, so every fixture class derived from this one works on a
    // gallery of its own, made before its first test.
    static void SetUpTestSuite()
    {
        gallery_ = new TempDir();
        const testsupport::ProgramResult made =
            testsupport::RunProgram(ZUVAV_MAKE_GALLERY_PATH, {gallery_->Path() + "/photo"});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }
    static void TearDownTestSuite()
    {
        delete gallery_;
        // The pointer is static and is set anew by the next suite that uses it.
        gallery_ = nullptr;
    }

    void SetUp() override
    {
        const TempDir& dir = *gallery_;
        Json::Value rw;
        rw["photo"] = "rw";
        Json::Value listOnly;
        listOnly["photo"] = "list";
        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", dir / "photo"));
        // No user is given a right on this share. It is the place that the dot-dot path and the
        // link in the refusal cases try to reach.
        config["shares"].append(testsupport::Share("other", dir.MakeDir("other")));
        config["users"].append(testsupport::SelfUser("alice", rw));
        config["users"].append(testsupport::SelfUser("bob", listOnly));
        // A null value in place of the rights: carol is a known user without any share, unlike
        // "mallory", who is not configured at all.
        config["users"].append(testsupport::SelfUser("carol", Json::Value()));
        if (geteuid() == 0) {
            // Someone who is not root, to meet POSIX rights.
            config["users"].append(testsupport::UserWithIds("nemo", 65534, 65534, rw));
        }
        host = std::make_unique<testsupport::ModuleHost>(config);
    }

    // The parameters are taken by value because the path is added to them here. A null Json::Value
    // will do as well, since jsoncpp turns it into an object when a member is assigned.
    Answer Call(const char* api, const std::string& sharePath, const char* user = "alice",
                Json::Value params = Json::Value(Json::objectValue))
    {
        refhost::CallRequest call;
        call.api = api;
        call.version = 1;
        call.method = "get";
        params["path"] = testsupport::Hex(sharePath);
        call.params = params;
        call.user = user;
        call.sessionId = "test-session";
        Answer answer;
        // The descriptor comes back through the second argument, beside the reply; it stays
        // invalid when the service hands over no file.
        answer.reply = refhost::RunContainedCall(call, &answer.file);
        return answer;
    }

    std::string Path(const std::string& name) const { return *gallery_ / ("photo/" + name); }

    static TempDir* gallery_;
    std::unique_ptr<testsupport::ModuleHost> host;
};

TempDir* FileServicesTest::gallery_ = nullptr;

// ---- download ---------------------------------------------------------------

struct TypeCase {
    const char* name;
    const char* source;  // file of the gallery whose bytes it holds, or "" for text
    const char* contentType;
};

std::ostream& operator<<(std::ostream& out, const TypeCase& c)
{
    return out << c.name;
}

class DownloadTypeTest : public FileServicesTest, public ::testing::WithParamInterface<TypeCase> {};

// The type comes from the bytes; the name never decides it.
const TypeCase kTypeCases[] = {
    {"photo.jpg", "harbour-at-dusk.jpg", "image/jpeg"},
    {"jpeg-named.png", "harbour-at-dusk.jpg", "image/jpeg"},
    {"camera.nef", "river-delta.nef", "image/tiff"},
    {"page.jpg", "", "application/octet-stream"},
};

// The gallery's bytes are copied under the case's name, so name and content can disagree: a JPEG
// called .png is still served as image/jpeg, and HTML called .jpg only as
// application/octet-stream. The NEF file comes out as image/tiff because that RAW format is built
// on TIFF.
TEST_P(DownloadTypeTest, StreamsTheFileWithTheTypeOfItsBytes)
{
    const TypeCase& c = GetParam();
    const std::string bytes = *c.source != '\0' ? FileBytes(Path(c.source))
                                                : std::string("<html><script>alert(1)</script>");
    gallery_->WriteFile(std::string("photo/t/") + c.name, bytes);

    const Answer answer = Call(kDownload, std::string("/photo/t/") + c.name);
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    const Json::Value& data = answer.reply["data"];
    EXPECT_EQ(data["content_type"].asString(), c.contentType);
    EXPECT_EQ(data["file_name"].asString(), c.name);
    EXPECT_EQ(data["size"].asUInt64(), bytes.size());
    // The expected time is read from the file itself, since the file was written only a moment
    // ago.
    struct stat st {};
    ASSERT_EQ(stat(Path(std::string("t/") + c.name).c_str(), &st), 0);
    EXPECT_EQ(data["mtime"].asInt64(), st.st_mtime);
    EXPECT_FALSE(data["etag"].asString().empty());
    ASSERT_TRUE(answer.file.IsValid());
    // The whole content is compared, which also shows that the descriptor is handed over
    // positioned at the start.
    EXPECT_EQ(ReadAll(answer.file.Get()), bytes);
}

INSTANTIATE_TEST_SUITE_P(Types, DownloadTypeTest, ::testing::ValuesIn(kTypeCases));

// Both directions matter: a tag that changed without cause would defeat caching, and one that
// stayed after a change would keep stale bytes in use. The file is therefore asked for twice
// before it is rewritten.
TEST_F(FileServicesTest, EtagChangesWhenTheFileChanges)
{
    gallery_->WriteFile("photo/t/changing.jpg", FileBytes(Path("glacier.jpg")));
    const std::string before = Call(kDownload, "/photo/t/changing.jpg").reply["data"]["etag"].asString();
    EXPECT_EQ(Call(kDownload, "/photo/t/changing.jpg").reply["data"]["etag"].asString(), before);
    gallery_->WriteFile("photo/t/changing.jpg", FileBytes(Path("old-town.jpg")));
    EXPECT_NE(Call(kDownload, "/photo/t/changing.jpg").reply["data"]["etag"].asString(), before);
}

struct RefusalCase {
    const char* what;
    const char* api;
    const char* sharePath;
    const char* user;
    int code;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c)
{
    return out << c.what;
}

class RefusalTest : public FileServicesTest, public ::testing::WithParamInterface<RefusalCase> {};

// A missing file and a missing right both answer 105, so the code does not tell a user whether a
// file exists. 410 means that the path leads to something that cannot be served, such as a folder,
// a pipe or, for a preview, a file that is no picture; 411 means a picture that holds no preview.
const RefusalCase kRefusals[] = {
    {"download: list right only", kDownload, "/photo/glacier.jpg", "bob", 105},
    {"download: no right on the share", kDownload, "/photo/glacier.jpg", "carol", 105},
    {"download: unknown user", kDownload, "/photo/glacier.jpg", "mallory", 100},
    {"download: missing file", kDownload, "/photo/none.jpg", "alice", 105},
    {"download: a folder", kDownload, "/photo/trips", "alice", 410},
    {"download: a named pipe", kDownload, "/photo/t/pipe.jpg", "alice", 410},
    {"download: a link out of the share", kDownload, "/photo/t/escape.jpg", "alice", 105},
    {"download: a dot-dot path", kDownload, "/photo/../other/x.jpg", "alice", 105},
    {"download: empty path", kDownload, "", "alice", 120},
    {"preview: list right only", kPreview, "/photo/river-delta.nef", "bob", 105},
    {"preview: missing file", kPreview, "/photo/none.nef", "alice", 105},
    {"preview: not a picture", kPreview, "/photo/notes.jpg", "alice", 410},
    {"preview: a named pipe", kPreview, "/photo/t/pipe.jpg", "alice", 410},
    {"preview: a picture without a preview", kPreview, "/photo/bare-scan.tiff", "alice", 411},
    {"preview: a picture cut inside its metadata", kPreview, "/photo/t/truncated.jpg", "alice", 100},
};

TEST_P(RefusalTest, AnswersTheCodeWithoutAFile)
{
    const RefusalCase& c = GetParam();
    // The whole set of odd files is made for every case, so that each case can run alone and in
    // any order.
    gallery_->WriteFile("other/x.jpg", FileBytes(Path("glacier.jpg")));
    gallery_->MakeDir("photo/t");
    // From the second case on the pipe is already there and mkfifo fails, which is why its result
    // is not looked at; for the link the same is allowed through EEXIST. The pipe matters because
    // a plain blocking open of one for reading waits until a writer comes.
    mkfifo(Path("t/pipe.jpg").c_str(), 0644);
    ASSERT_TRUE(symlink((*gallery_ / "other/x.jpg").c_str(), Path("t/escape.jpg").c_str()) == 0 || errno == EEXIST);
    // The first 1000 bytes keep the JPEG signature, so the file still passes for a picture and the
    // failure comes later, when its metadata is read.
    gallery_->WriteFile("photo/t/truncated.jpg", FileBytes(Path("harbour-at-dusk.jpg")).substr(0, 1000));

    const Answer answer = Call(c.api, c.sharePath, c.user);
    EXPECT_EQ(answer.Code(), c.code) << answer.reply.toStyledString();
    // A refusal must not leak an open file beside its error code.
    EXPECT_FALSE(answer.file.IsValid());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals));

TEST_F(FileServicesTest, AnotherUsersPrivateFileIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file another configured user cannot read";
    }
    gallery_->WriteFile("photo/t/private.jpg", FileBytes(Path("glacier.jpg")));
    ASSERT_EQ(chmod(Path("t/private.jpg").c_str(), 0600), 0);
    // The file belongs to root with mode 0600, so nemo's "rw" on the share is not enough for
    // either service. The last call, on a file that others may read, shows that nemo can be served
    // at all.
    EXPECT_EQ(Call(kDownload, "/photo/t/private.jpg", "nemo").Code(), 105);
    EXPECT_EQ(Call(kPreview, "/photo/t/private.jpg", "nemo").Code(), 105);
    EXPECT_EQ(Call(kDownload, "/photo/glacier.jpg", "nemo").Code(), 0);
}

// ---- preview ----------------------------------------------------------------

struct SizeCase {
    const char* what;
    const char* name;
    int minWidth;  // 0: not sent; negative: sent as the text of its absolute value
    int width;     // of the preview served
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c)
{
    return out << c.what;
}

class PreviewSizeTest : public FileServicesTest, public ::testing::WithParamInterface<SizeCase> {};

// river-delta.nef holds a 160- and a 1200-pixel preview; JPEGs a 160-pixel
// thumbnail.
const SizeCase kSizes[] = {
    {"RAW, largest", "river-delta.nef", 0, 1200},
    {"RAW, a grid cell", "river-delta.nef", 150, 160},
    {"RAW, wider than the thumbnail", "river-delta.nef", 161, 1200},
    {"RAW, wider than any", "river-delta.nef", 5000, 1200},
    {"TIFF, thumbnail only", "archive-scan.tif", 0, 160},
    {"JPEG, its thumbnail", "harbour-at-dusk.jpg", 160, 160},
    {"RAW, the width as text", "river-delta.nef", -161, 1200},
};

// The rule behind the table: the smallest preview that is at least min_width wide, or the largest
// there is if none is wide enough. With previews of 160 and 1200 pixels, 150 gives 160, 161 gives
// 1200, and 5000 gives 1200 too.
TEST_P(PreviewSizeTest, ServesTheChosenJpegInASealedMemoryFile)
{
    const SizeCase& c = GetParam();
    Json::Value params(Json::objectValue);
    // For 0 the parameter is left out, which asks for the largest preview. Sending a 0 is another
    // matter: the service refuses it.
    if (c.minWidth > 0) {
        params["min_width"] = c.minWidth;
    } else if (c.minWidth < 0) {
        // The text carries the positive width, so -161 in the table is sent as "161".
        params["min_width"] = std::to_string(-c.minWidth);
    }
    const Answer answer = Call(kPreview, std::string("/photo/") + c.name, "alice", params);
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    const Json::Value& data = answer.reply["data"];
    EXPECT_EQ(data["width"].asInt(), c.width);
    EXPECT_EQ(data["content_type"].asString(), "image/jpeg");
    ASSERT_TRUE(answer.file.IsValid());
    // Read before the attempt to write below, so the comparison sees the preview as it was served.
    const std::string bytes = ReadAll(answer.file.Get());
    EXPECT_EQ(bytes.size(), data["size"].asUInt64());
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_LT(write(answer.file.Get(), "x", 1), 0) << "the preview can be changed";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PreviewSizeTest, ::testing::ValuesIn(kSizes));

// A preview says the size of the picture it stands for: a RAW file's is
// its sensor image's, not the preview's.
TEST_F(FileServicesTest, PreviewsStateThePicturesOwnSize)
{
    const Answer answer = Call(kPreview, "/photo/river-delta.nef");
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    const Json::Value& data = answer.reply["data"];
    EXPECT_EQ(data["width"].asInt(), 1200);
    // 4000 by 2667 is the size of the full picture, although the preview served beside it is 1200
    // wide.
    EXPECT_EQ(data["picture_width"].asInt(), 4000);
    EXPECT_EQ(data["picture_height"].asInt(), 2667);
}

// One path can yield several bodies: the thumbnail, the large preview and the file itself. If two
// of them shared a tag, a cache could take one for the other.
TEST_F(FileServicesTest, PreviewsOfOnePictureHaveTheirOwnTags)
{
    Json::Value small;
    small["min_width"] = 100;
    const Answer thumb = Call(kPreview, "/photo/river-delta.nef", "alice", small);
    const Answer large = Call(kPreview, "/photo/river-delta.nef");
    const Answer whole = Call(kDownload, "/photo/river-delta.nef");
    EXPECT_NE(thumb.reply["data"]["etag"], large.reply["data"]["etag"]);
    EXPECT_NE(large.reply["data"]["etag"], whole.reply["data"]["etag"]);
    // The picture's extension is replaced and not merely added to, because what is served is a
    // JPEG.
    EXPECT_EQ(large.reply["data"]["file_name"].asString(), "river-delta-preview.jpg");
}

TEST_F(FileServicesTest, PreviewRefusesABadWidth)
{
    // The list holds text that is no number, a signed text, an empty text, zero, a negative number
    // and a fraction. Each must be refused by name, not quietly treated as if no width had been
    // sent.
    for (const Json::Value& bad : {Json::Value("wide"), Json::Value("-3"), Json::Value(""), Json::Value(0), Json::Value(-3), Json::Value(1.5)}) {
        Json::Value params;
        params["min_width"] = bad;
        const Answer answer = Call(kPreview, "/photo/river-delta.nef", "alice", params);
        EXPECT_EQ(answer.Code(), 400) << bad.toStyledString();
        EXPECT_EQ(answer.reply["error"]["errors"]["name"].asString(), "min_width");
    }
}

TEST_F(FileServicesTest, PreviewSaysHowToTurnItUpright)
{
    const Answer sideways = Call(kPreview, "/photo/portrait-sideways.jpg");
    ASSERT_EQ(sideways.Code(), 0) << sideways.reply.toStyledString();
    // 6 is the EXIF value for a picture that has to be turned 90 degrees clockwise to stand
    // upright.
    EXPECT_EQ(sideways.reply["data"]["orientation"], 6);
    // Stored as the sensor saw it: wider than high.
    EXPECT_GT(sideways.reply["data"]["width"].asInt(), sideways.reply["data"]["height"].asInt());
    const Answer plain = Call(kPreview, "/photo/harbour-at-dusk.jpg");
    ASSERT_EQ(plain.Code(), 0);
    // A picture that needs no turning has no such member at all, so a reader must treat its
    // absence as upright.
    EXPECT_FALSE(plain.reply["data"].isMember("orientation"));
}

TEST_F(FileServicesTest, DownloadAsAnAttachmentOnlyWhenAsked)
{
    Json::Value params;
    params["disposition"] = "attachment";
    const Answer saved = Call(kDownload, "/photo/glacier.jpg", "alice", params);
    ASSERT_EQ(saved.Code(), 0);
    EXPECT_EQ(saved.reply["data"]["disposition"], "attachment");
    // Asking for an attachment changes only the reply's data; the bytes are the same as without
    // it.
    EXPECT_EQ(ReadAll(saved.file.Get()), FileBytes(Path("glacier.jpg")));
    EXPECT_FALSE(Call(kDownload, "/photo/glacier.jpg").reply["data"].isMember("disposition"));
    // A value the service does not know is an error that names the parameter, not something to be
    // ignored.
    params["disposition"] = "run";
    const Answer bad = Call(kDownload, "/photo/glacier.jpg", "alice", params);
    EXPECT_EQ(bad.Code(), 400);
    EXPECT_EQ(bad.reply["error"]["errors"]["name"], "disposition");
}

// ---- location ---------------------------------------------------------------

struct LocationCase {
    const char* what;
    const char* path;
    const char* user;
    int code;
    // Used only when code is 0: it separates a successful answer with a position from a successful
    // answer of null.
    bool located;
};

std::ostream& operator<<(std::ostream& out, const LocationCase& c)
{
    return out << c.what;
}

class LocationTest : public FileServicesTest, public ::testing::WithParamInterface<LocationCase> {};

// Having no position is a success with null data, while a file that is no picture is an error
// (410). Reading a position takes the same right as reading the file, so bob's list right gives
// 105.
const LocationCase kLocations[] = {
    {"a picture with a position", "/photo/lighthouse-gps.jpg", "alice", 0, true},
    {"a picture without one", "/photo/glacier.jpg", "alice", 0, false},
    {"a RAW file without one", "/photo/river-delta.nef", "alice", 0, false},
    {"not a picture", "/photo/notes.jpg", "alice", 410, false},
    {"list right only", "/photo/lighthouse-gps.jpg", "bob", 105, false},
    {"missing file", "/photo/none.jpg", "alice", 105, false},
};

TEST_P(LocationTest, AnswersThePositionOrNull)
{
    const LocationCase& c = GetParam();
    const Answer answer = Call("VORNA.Vaultry.Location", c.path, c.user);
    ASSERT_EQ(answer.Code(), c.code) << answer.reply.toStyledString();
    // This service answers in JSON alone, so no descriptor may come along even when the call
    // succeeds.
    EXPECT_FALSE(answer.file.IsValid());
    if (c.code != 0) {
        return;
    }
    const Json::Value& data = answer.reply["data"];
    if (!c.located) {
        EXPECT_TRUE(data.isNull()) << data.toStyledString();
        return;
    }
    // From the rationals 60/1 23/1 314567/10000 and 5/1 19/1 209876/10000,
    // not from the printed whole seconds (about 15 m off).
    EXPECT_NEAR(data["latitude"].asDouble(), 60.0 + 23.0 / 60 + 31.4567 / 3600, 1e-9);
    // 5 + 19/60 + 20.9876/3600 is about 5.322497. The tolerance of 1e-9 is far finer than what
    // rounding the seconds to whole numbers would change.
    EXPECT_NEAR(data["longitude"].asDouble(), 5.0 + 19.0 / 60 + 20.9876 / 3600, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Pictures, LocationTest, ::testing::ValuesIn(kLocations));

// A position is read only as the standard stores it: each coordinate three
// unsigned rationals, its reference an ASCII letter. The same place stored
// as another type is no position (the text "10" once read as 49.8 degrees).
struct GpsTypeCase {
    // Serves three ends: the test's name, part of the file's name, and the text printed on a
    // failure. It must therefore be unique and made of letters, digits or underscores.
    const char* name;
    Exiv2::TypeId latitudeType;
    const char* latitude;  // as the value type reads it
    Exiv2::TypeId refType;
    const char* ref;
    bool located;
};

std::ostream& operator<<(std::ostream& out, const GpsTypeCase& c)
{
    return out << c.name;
}

// Only the first row is valid; each of the others departs from the standard form in one respect.
// In the last one the byte 78 is the code of the letter "N", so the value is right and only its
// type is wrong. Other tests use the first row by its index, so it has to stay in place.
const GpsTypeCase kGpsTypes[] = {
    {"UnsignedRationals", Exiv2::unsignedRational, "10/1 30/1 0/1", Exiv2::asciiString, "S", true},
    {"Ascii", Exiv2::asciiString, "10", Exiv2::asciiString, "N", false},
    {"SignedRationals", Exiv2::signedRational, "10/1 30/1 0/1", Exiv2::asciiString, "N", false},
    {"Shorts", Exiv2::unsignedShort, "10 30 0", Exiv2::asciiString, "N", false},
    {"TooFewComponents", Exiv2::unsignedRational, "10/1 30/1", Exiv2::asciiString, "N", false},
    {"ReferenceNotAscii", Exiv2::unsignedRational, "10/1 30/1 0/1", Exiv2::unsignedByte, "78", false},
};

class LocationTypeTest : public FileServicesTest, public ::testing::WithParamInterface<GpsTypeCase> {};

// Exiv2 parses the text according to the type and returns 0 when that works. The add call stores a
// copy, so the value may be freed when this function returns.
void AddDatum(Exiv2::ExifData& exif, const char* key, Exiv2::TypeId type, const char* text)
{
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    ASSERT_EQ(value->read(text), 0) << key;
    exif.add(Exiv2::ExifKey(key), value.get());
}

// A copy of the gallery's glacier.jpg named name, its GPS position written
// with the given latitude; the longitude is 20.25 E.
void WriteGlacierAt(const std::string& path, const std::string& glacier, const GpsTypeCase& c)
{
    const std::string bytes = FileBytes(glacier);
    // The copy is written anew each time and closed before Exiv2 opens it by path, so nothing from
    // an earlier run is left in it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    // The existing metadata has to be loaded first: writeMetadata stores what the image object
    // holds, and without this step the picture's other tags would be lost.
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    // The add calls append and do not replace. That is enough here because glacier.jpg has no
    // position of its own, as the location cases above show.
    AddDatum(exif, "Exif.GPSInfo.GPSLatitude", c.latitudeType, c.latitude);
    AddDatum(exif, "Exif.GPSInfo.GPSLatitudeRef", c.refType, c.ref);
    AddDatum(exif, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, "20/1 15/1 0/1");
    AddDatum(exif, "Exif.GPSInfo.GPSLongitudeRef", Exiv2::asciiString, "E");
    image->writeMetadata();
}

TEST_P(LocationTypeTest, ReadsOnlyTheStandardsTypes)
{
    const GpsTypeCase& c = GetParam();
    const std::string name = std::string("gps-") + c.name + ".jpg";
    WriteGlacierAt(Path(name), Path("glacier.jpg"), c);
    {
        // The file holds the types the case names.
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Path(name));
        // Reads the file back before asking the service. If Exiv2 had stored another type than the
        // case names, a null answer would prove nothing about the service.
        image->readMetadata();
        const auto latitude = image->exifData().findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"));
        ASSERT_NE(latitude, image->exifData().end());
        ASSERT_EQ(latitude->typeId(), c.latitudeType);
    }
    const Answer answer = Call("VORNA.Vaultry.Location", "/photo/" + name);
    // A position of the wrong type is no error: the call succeeds and the data is null, as for a
    // picture without a position.
    ASSERT_EQ(answer.Code(), 0) << answer.reply.toStyledString();
    const Json::Value& data = answer.reply["data"];
    if (!c.located) {
        EXPECT_TRUE(data.isNull()) << data.toStyledString();
        return;
    }
    // The stored numbers carry no sign: 10 + 30/60 = 10.5, and the reference "S" makes it
    // negative. The longitude is 20 + 15/60 = 20.25, positive for "E".
    EXPECT_NEAR(data["latitude"].asDouble(), -10.5, 1e-9);
    EXPECT_NEAR(data["longitude"].asDouble(), 20.25, 1e-9);
}

// The case's own name is used, so a failing type is named in the test's name instead of by a
// number.
INSTANTIATE_TEST_SUITE_P(Types, LocationTypeTest, ::testing::ValuesIn(kGpsTypes),
                         [](const ::testing::TestParamInfo<GpsTypeCase>& info) {
                             return std::string(info.param.name);
                         });

// A phone's AVIF states its position as a JPEG does; a video that lists a
// still picture's brand among its compatible ones is still no picture.
TEST_F(FileServicesTest, LocationOfPhonePicturesAndNotOfVideos)
{
    const char kTool[] = "/usr/bin/heif-enc";
    // Without the encoder no AVIF can be made, and the whole test is skipped, the video part
    // included.
    if (access(kTool, X_OK) != 0) {
        GTEST_SKIP() << kTool << " is not installed";
    }
    // The position goes into a JPEG first, and the encoder carries it over into the AVIF, so the
    // values expected below are those of the first type case.
    WriteGlacierAt(Path("gps-source.jpg"), Path("glacier.jpg"), kGpsTypes[0]);
    const testsupport::ProgramResult made =
        testsupport::RunProgram(kTool, {"-A", "-q", "50", Path("gps-source.jpg"), "-o", Path("gps-phone.avif")});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const Answer avif = Call("VORNA.Vaultry.Location", "/photo/gps-phone.avif");
    ASSERT_EQ(avif.Code(), 0) << avif.reply.toStyledString();
    EXPECT_NEAR(avif.reply["data"]["latitude"].asDouble(), -10.5, 1e-9) << avif.reply.toStyledString();
    EXPECT_NEAR(avif.reply["data"]["longitude"].asDouble(), 20.25, 1e-9);

    // A video header made by hand: a 24-byte ftyp box with the main brand mp42 and the
    // still-picture brand mif1 in its compatible list, then empty moov and mdat boxes of 8 bytes
    // each and some padding. The lengths are given because the literals hold zero bytes.
    const std::string video = std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42mif1", 24) +
                              std::string("\0\0\0\x08" "moov\0\0\0\x08" "mdat", 16) + std::string(4096, '\0');
    const int fd = open(Path("clip.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(write(fd, video.data(), video.size()), static_cast<ssize_t>(video.size()));
    close(fd);
    // 410 and not null: the main brand decides, so the file counts as no picture instead of a
    // picture without a position.
    EXPECT_EQ(Call("VORNA.Vaultry.Location", "/photo/clip.mp4").Code(), 410);
}

// ---- shares -----------------------------------------------------------------

TEST_F(FileServicesTest, ShareListNamesOnlyTheUsersShares)
{
    // Built by hand because Call always adds a path and uses the method "get", while this service
    // lists and takes no path.
    refhost::CallRequest call;
    call.api = "VORNA.Vaultry.Share";
    call.version = 1;
    call.method = "list";
    // The second text is the access expected for the user; an empty one stands for a user who has
    // no share.
    const std::pair<const char*, const char*> cases[] = {{"alice", "rw"}, {"bob", "list"}, {"carol", ""}};
    for (const auto& [user, access] : cases) {
        call.user = user;
        const Json::Value reply = refhost::RunContainedCall(call);
        ASSERT_TRUE(reply["success"].asBool()) << user;
        const Json::Value& shares = reply["data"]["shares"];
        if (*access == '\0') {
            // Compared with an empty array and not by size, because a null value also has size 0
            // in jsoncpp and would pass unnoticed.
            EXPECT_EQ(shares, Json::Value(Json::arrayValue)) << user;
            continue;
        }
        // The configuration has two shares, so a count of one shows that "other" is left out for
        // users without a right on it.
        ASSERT_EQ(shares.size(), 1u) << user;
        EXPECT_EQ(shares[0]["path"].asString(), "/photo");
        EXPECT_EQ(shares[0]["access"].asString(), access);
        // The folder behind a share is a matter of the host; the list must give only the share
        // path.
        EXPECT_FALSE(shares[0].isMember("real_path"));
    }
    call.user = "mallory";  // unknown: refused, by the host or the service
    EXPECT_FALSE(refhost::RunContainedCall(call)["success"].asBool());
}

}  // namespace
