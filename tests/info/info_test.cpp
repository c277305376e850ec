// "info" through the real module, loaded into the reference host in this
// process. Pictures come from zuvav-make-fixtures; expected values come from
// reading the same file with the metadata library here and applying the
// entry rules, never from earlier answers of the module.
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "host/api_table.h"
#include "refhost/api/module_loader.h"

#include <dlfcn.h>
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <iconv.h>
#include <json/value.h>
#include <json/writer.h>
#include <syslog.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

// The host's UTF-8 test and conversion, watched on their way from the module
// to the reference host: this executable's definitions come first.
namespace {
// One recorded conversion call. The text is copied because the pointer belongs to the caller, and
// the copy ends at the first NUL.
struct Conversion {
    std::string text;
    int outSize;
};
// Both records are plain globals that keep growing across the tests of this process, so a test
// that reads them has to reset them just before its call.
int gUtf8Checks = 0;
std::vector<Conversion> gConversions;
}  // namespace

// extern "C" keeps the symbol unmangled, which is what lets this definition stand in for the
// host's function of the same name.
extern "C" int VLIBCUnicodeIsUTF8(const char* text)
{
    using Fn = int (*)(const char*);
    // RTLD_NEXT searches the objects after this executable; an ordinary lookup would find this
    // very function again and recurse without end. The static makes the lookup happen once.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "VLIBCUnicodeIsUTF8"));
    ++gUtf8Checks;
    return real(text);
}

extern "C" int VLIBCUnicodeStrCPToUTF8(int codePage, const char* text, char* out, int outSize)
{
    using Fn = int (*)(int, const char*, char*, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "VLIBCUnicodeStrCPToUTF8"));
    // Recorded before forwarding, so conversions that fail are counted too; the expected count of
    // five in the code page test includes texts that cannot be converted.
    gConversions.push_back({text, outSize});
    return real(codePage, text, out, outSize);
}

namespace {

using testsupport::Hex;
using testsupport::LogLines;
using testsupport::ModuleHost;
using testsupport::TempDir;

// ---- the pictures ---------------------------------------------------------

// The test pictures, made once per test process into the share's folder.
class PictureShare : public ::testing::Environment {
public:
    // A fatal failure in a global environment's SetUp makes gtest skip the tests, so none of them
    // runs against a half-filled folder.
    void SetUp() override
    {
        dir_ = std::make_unique<TempDir>();
        const testsupport::ProgramResult made =
            testsupport::RunProgram(ZUVAV_MAKE_FIXTURES_PATH, {"--cases", dir_->Path()});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }
    // Drops the folder after the last test instead of at static destruction. Dir() must not be
    // called from here on.
    void TearDown() override { dir_.reset(); }

    // Valid only between SetUp and TearDown, since it dereferences the pointer unchecked. gtest
    // expands the parameter tables before any environment is set up, so the tables hold bare file
    // names and the test bodies build the paths.
    static std::string Dir() { return dir_->Path(); }

private:
    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> PictureShare::dir_;
::testing::Environment* const gPictureShare =
    ::testing::AddGlobalTestEnvironment(new PictureShare);

// Because share "photo" is rooted at the same folder, this is also the full path that the module's
// failure line is expected to name. Plain joining is enough for nested names: "http:/example.org"
// is the file "example.org" in a folder called "http:".
std::string FileOf(const std::string& name)
{
    return PictureShare::Dir() + "/" + name;
}

// The host: share "photo" over the pictures, "alice" may download there,
// "lister" may only list, "stranger" has no access.
Json::Value HostConfig(int codePage)
{
    Json::Value config;
    config["codepage"] = codePage;
    config["shares"].append(testsupport::Share("photo", PictureShare::Dir()));
    Json::Value download;
    download["photo"] = "ro";
    Json::Value listOnly;
    listOnly["photo"] = "list";
    config["users"].append(testsupport::SelfUser("alice", download));
    config["users"].append(testsupport::SelfUser("lister", listOnly));
    config["users"].append(testsupport::SelfUser("stranger", Json::Value()));
    return config;
}

// The path travels as hex text, so '/' is sent as the digits 2f; a path sent as plain text is
// answered with 105, as the refused cases show.
Json::Value PathParam(const std::string& sharePath)
{
    Json::Value params;
    params["path"] = Hex(sharePath);
    return params;
}

// Returns the captured LOG_ERR lines in the order they were logged. Lines from earlier calls are
// still in the capture, so callers run ClearLog() right before the call they want to judge.
std::vector<std::string> ErrorLines()
{
    std::vector<std::string> lines;
    for (const testsupport::LogLine& line : LogLines()) {
        if (line.priority == LOG_ERR) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

// ---- what the metadata library itself says about a file -------------------

bool IsUtf8(const std::string& text)
{
    // Converting UTF-8 to UTF-8 leaves the text alone but makes iconv check every sequence, which
    // turns the conversion into a validity test.
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    std::string copy = text;
    // Room for four bytes per input byte means a full buffer cannot be mistaken for invalid text,
    // and the extra four keep the buffer non-empty when the text is empty.
    std::vector<char> out(text.size() * 4 + 4);
    char* in = copy.data();
    std::size_t inLeft = copy.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    // iconv returns -1 for an invalid sequence and also for one cut off at the end of the text.
    // Empty text passes and counts as UTF-8.
    const bool ok = iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    return ok && inLeft == 0;
}

// iconv's name for a code page, or null where there is nothing to convert from. ClientText returns
// for page 42 before asking, so null does not reach iconv_open for the pages used here; a new page
// in the tables needs a case of its own.
const char* Charset(int codePage)
{
    switch (codePage) {
    case 1252: return "WINDOWS-1252";
    case 932: return "CP932";
    default: return nullptr;
    }
}

// value as a client should see it: text that is not UTF-8 converted from
// codePage, or left as it is when it does not convert; code page 42 never
// converts.
std::string ClientText(const std::string& value, int codePage)
{
    // The UTF-8 test has to come before the conversion: the bytes C3 A9 are a valid "é", but they
    // are also two valid characters in Windows-1252 and would come out as "Ã©".
    if (codePage == 42 || IsUtf8(value)) {
        return value;
    }
    iconv_t cd = iconv_open("UTF-8", Charset(codePage));
    // iconv_open reports failure with -1 cast to its handle type, not with a null pointer.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return value;
    }
    std::string copy = value;
    // A single byte can grow to three, as 0x80 does when Windows-1252 turns it into the euro sign
    // E2 82 AC, so four per byte is ample.
    std::vector<char> out(value.size() * 4 + 4);
    char* in = copy.data();
    std::size_t inLeft = copy.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const bool ok = iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    // All or nothing: when one character fails, the part already converted is dropped. "Price \x81
    // 5" under page 1252 comes back whole and unchanged, not as "Price ".
    if (!ok || inLeft != 0) {
        return value;
    }
    // outLeft counts the unused bytes. The 15 bytes of kCp1252Bytes get a buffer of 64, leave 43
    // unused and so give a text of 21 bytes.
    return std::string(out.data(), out.size() - outLeft);
}

// Only data that read as text are shown: a label, not a bare tag number
// ("0x..."), not the thumbnail's, not of a byte or opaque type.
bool Shown(const Exiv2::Metadatum& datum, const std::string& label)
{
    // rfind with position 0 can match only at the start, so it serves as a prefix test: the label
    // "0x0003" is hidden, while "0x" further inside a label would not matter.
    const Exiv2::TypeId type = datum.typeId();
    return !label.empty() && label.rfind("0x", 0) != 0 && datum.groupName() != "Thumbnail" &&
           type != Exiv2::unsignedByte && type != Exiv2::signedByte && type != Exiv2::undefined;
}

// The first append turns a null value into an array. A list for which nothing is shown therefore
// stays null and does not become an empty array, and the tests rely on that difference. The label
// is stored as it is; only the value goes through the code page.
void Add(Json::Value& entries, const std::string& label, const std::string& value, int codePage)
{
    Json::Value entry;
    entry["label"] = label;
    entry["value"] = ClientText(value, codePage);
    entries.append(entry);
}

// The expected answer for one file. When failed is set, the three members of result are null
// however many entries had been made; reason has content only in that case.
struct Reading {
    bool failed = false;
    std::string reason;  // what() of the library's error
    Json::Value result;  // {"exif", "iptc", "xmp"}
};

// Computes the expected answer independently of the module. The lists are built in locals and
// stored only after all three walks, so an error in the last walk leaves nothing of the first two
// behind.
Reading ReadWithExiv2(const std::string& file, int codePage)
{
    Reading reading;
    Json::Value exif;
    Json::Value iptc;
    Json::Value xmp;
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file);
        image->readMetadata();
        for (const Exiv2::Exifdatum& datum : image->exifData()) {
            if (Shown(datum, datum.tagLabel())) {
                // EXIF values are printed with the whole container at hand, because the library's
                // printers may look at other tags to interpret one; IPTC and XMP values are taken
                // as plain text.
                Add(exif, datum.tagLabel(), datum.print(&image->exifData()), codePage);
            }
        }
        for (const Exiv2::Iptcdatum& datum : image->iptcData()) {
            if (Shown(datum, datum.tagLabel())) {
                Add(iptc, datum.tagLabel(), datum.toString(), codePage);
            }
        }
        for (const Exiv2::Xmpdatum& datum : image->xmpData()) {
            if (Shown(datum, datum.tagLabel())) {
                Add(xmp, datum.tagLabel(), datum.toString(), codePage);
            }
        }
        // Assigning a list creates the member even when the list is null, so the object has its
        // three members whether or not the file holds metadata.
        reading.result["exif"] = exif;
        reading.result["iptc"] = iptc;
        reading.result["xmp"] = xmp;
    } catch (const Exiv2::AnyError& e) {
        reading.failed = true;
        reading.reason = e.what();
        // The nulls are assigned explicitly because an object with three null members does not
        // compare equal to an empty one.
        reading.result["exif"] = Json::Value();
        reading.result["iptc"] = Json::Value();
        reading.result["xmp"] = Json::Value();
    }
    return reading;
}

// The part of the log line after the source position. It begins with the space that separates the
// two.
std::string FailureLine(const std::string& fullPath, const std::string& reason)
{
    return " Failed to get info at " + fullPath + ", reason: " + reason;
}

// The line must come from the module's source file, with a line number.
void ExpectFailureLine(const std::string& line, const std::string& fullPath,
                       const std::string& reason)
{
    // The source line number is matched but not compared, so edits to the module's source do not
    // break the test. With the prefix "ZuvavAzoduzAPI.cpp:120" the match is 22 characters long and
    // the comparison starts at the space after it.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, std::regex("^ZuvavAzoduzAPI\\.cpp:[0-9]+")))
        << line;
    EXPECT_EQ(line.substr(match.length()), FailureLine(fullPath, reason));
}

// ---- every picture, every code page: the answer is what the library says ---

struct PictureCase {
    // Has to be spelled with letters, digits and underscores, since it becomes part of a gtest
    // name; that is why file names such as "-" need a separate row name.
    const char* name;   // row name
    const char* file;   // inside the share
    int codePage;
};

// The page is appended because each file appears once per code page and gtest needs unique names:
// "camera" with 1252 becomes "camera_cp1252".
std::string RowName(const ::testing::TestParamInfo<PictureCase>& info)
{
    return std::string(info.param.name) + "_cp" + std::to_string(info.param.codePage);
}

// Crosses the twelve files with the three code pages, which gives 36 rows.
std::vector<PictureCase> AllPictures()
{
    // The last three names would look like standard input, a data URI and a URL if they were
    // passed on bare. FileOf puts the folder in front, so the expected values come from the real
    // files.
    const std::pair<const char*, const char*> files[] = {
        {"camera", "camera.jpg"},
        {"maker_note", "maker-note.jpg"},
        {"text", "text.jpg"},
        {"only_filtered_exif", "filtered.jpg"},
        {"error_in_xmp_walk", "error.jpg"},
        {"no_metadata", "no-metadata.jpg"},
        {"not_an_image", "not-an-image.jpg"},
        {"empty_file", "empty.jpg"},
        {"truncated_jpeg", "truncated.jpg"},
        {"named_dash", "-"},
        {"named_data_uri", "data:,hello"},
        {"under_folder_http", "http:/example.org"},
    };
    std::vector<PictureCase> cases;
    for (int codePage : {42, 1252, 932}) {
        for (const auto& file : files) {
            cases.push_back({file.first, file.second, codePage});
        }
    }
    return cases;
}

class InfoAnswer : public ::testing::TestWithParam<PictureCase> {};

TEST_P(InfoAnswer, MatchesTheLibrarysOwnReading)
{
    const PictureCase& c = GetParam();
    ModuleHost host(HostConfig(c.codePage));
    const std::string file = FileOf(c.file);
    const Reading expected = ReadWithExiv2(file, c.codePage);
    // Cleared after the host is built and the expected reading is done, so that only lines from
    // the call itself are judged.
    testsupport::ClearLog();

    const VORNA::APIResponse response =
        host.Call("info", PathParam(std::string("/photo/") + c.file), "alice");

    // A file the library cannot read is still answered with success; the failure shows only in the
    // three nulls and in one log line.
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    // The comparison covers labels, values and the order of the entries, since arrays compare
    // element by element.
    EXPECT_EQ(response.Result(), expected.result);
    // Equality alone would also pass if both sides had lost the same list, so the number of
    // members is pinned separately.
    EXPECT_EQ(response.Result().getMemberNames().size(), 3u);
    const std::vector<std::string> errors = ErrorLines();
    if (expected.failed) {
        ASSERT_EQ(errors.size(), 1u);
        ExpectFailureLine(errors[0], file, expected.reason);
    } else {
        // gtest evaluates the streamed message only when the expectation fails, so front() is not
        // called on an empty vector.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, InfoAnswer, ::testing::ValuesIn(AllPictures()), RowName);

// The table above compares with a reading done here; these pin down that the
// pictures really show what they are meant to, so that a wrong reading
// cannot agree with a wrong module.
TEST(InfoPictures, ShowWhatTheyAreMadeFor)
{
    EXPECT_FALSE(ReadWithExiv2(FileOf("camera.jpg"), 42).result["exif"].isNull());
    EXPECT_FALSE(ReadWithExiv2(FileOf("camera.jpg"), 42).result["iptc"].isNull());
    EXPECT_FALSE(ReadWithExiv2(FileOf("camera.jpg"), 42).result["xmp"].isNull());
    // filtered.jpg does hold metadata, but no datum passes Shown; its lists must be null just like
    // those of a picture without metadata.
    for (const char* file : {"no-metadata.jpg", "filtered.jpg"}) {
        const Reading r = ReadWithExiv2(FileOf(file), 42);
        EXPECT_FALSE(r.failed) << file;
        EXPECT_TRUE(r.result["exif"].isNull()) << file;
        EXPECT_TRUE(r.result["iptc"].isNull()) << file;
        EXPECT_TRUE(r.result["xmp"].isNull()) << file;
    }
    // The last of these opens without trouble and fails only while its entries are being made, yet
    // it counts as a failed reading like the others.
    for (const char* file : {"not-an-image.jpg", "empty.jpg", "truncated.jpg", "error.jpg"}) {
        EXPECT_TRUE(ReadWithExiv2(FileOf(file), 42).failed) << file;
    }
    // Printed in the default format after printers that change it.
    Json::Value autoIso(Json::objectValue);
    autoIso["label"] = "AutoISO";
    autoIso["value"] = "102.745";
    const Reading makerNote = ReadWithExiv2(FileOf("maker-note.jpg"), 42);
    bool shown = false;
    // A null list has no elements to walk, so a failed reading would leave shown false and the
    // test would report it.
    for (const Json::Value& entry : makerNote.result["exif"]) {
        shown = shown || entry == autoIso;
    }
    EXPECT_TRUE(shown);
}

// ---- the entry rules, one row per rule -------------------------------------

enum class Rule { Shown, EmptyLabel, HexLabel, ThumbnailGroup, ByteType };

// A row names one datum and the one rule that hides it, or Rule::Shown when no rule does.
struct FilterCase {
    const char* name;
    const char* key;   // the datum in camera.jpg
    Rule rule;         // the one rule that decides it
    // Counts matching entries, not the datum itself, so a hidden datum can still have 1 when
    // another one with the same label and value is shown.
    int entries;       // entries with this datum's label and value
};

// Keywords occurs twice in the picture but expects 1: FindDatum returns the first, "harbour", and
// the second has a different value. Each ByteType row stands for one of the three types the rule
// covers, and its test fails if the picture stores the tag with another type.
const FilterCase kFilterCases[] = {
    {"exposure_time_printed", "Exif.Photo.ExposureTime", Rule::Shown, 2},  // also IFD0's
    {"f_number_printed", "Exif.Photo.FNumber", Rule::Shown, 1},
    {"flash_printed", "Exif.Photo.Flash", Rule::Shown, 1},
    {"gps_latitude_printed", "Exif.GPSInfo.GPSLatitude", Rule::Shown, 1},
    {"gps_altitude_printed", "Exif.GPSInfo.GPSAltitude", Rule::Shown, 1},
    {"image_resolution_unit", "Exif.Image.ResolutionUnit", Rule::Shown, 1},
    {"unknown_tag_empty_label", "Exif.Image.0xfe00", Rule::EmptyLabel, 0},
    {"maker_note_tag_0x_label", "Exif.Canon.0x0003", Rule::HexLabel, 0},
    // Same label and value as IFD0's resolution unit: only that one shows.
    {"thumbnail_resolution_unit", "Exif.Thumbnail.ResolutionUnit", Rule::ThumbnailGroup, 1},
    {"thumbnail_compression", "Exif.Thumbnail.Compression", Rule::ThumbnailGroup, 0},
    {"unsigned_byte_gps_version", "Exif.GPSInfo.GPSVersionID", Rule::ByteType, 0},
    {"unsigned_byte_description", "Exif.Image.ImageDescription", Rule::ByteType, 0},
    {"signed_byte_rating", "Exif.Image.Rating", Rule::ByteType, 0},
    {"undefined_exif_version", "Exif.Photo.ExifVersion", Rule::ByteType, 0},
    {"undefined_user_comment", "Exif.Photo.UserComment", Rule::ByteType, 0},
    {"iptc_caption", "Iptc.Application2.Caption", Rule::Shown, 1},
    {"iptc_keywords_twice", "Iptc.Application2.Keywords", Rule::Shown, 1},
    {"iptc_undefined_preview", "Iptc.Application2.Preview", Rule::ByteType, 0},
    {"xmp_text", "Xmp.photoshop.City", Rule::Shown, 1},
    {"xmp_bag", "Xmp.dc.subject", Rule::Shown, 1},
    {"xmp_seq", "Xmp.dc.creator", Rule::Shown, 1},
    {"xmp_lang_alt", "Xmp.dc.title", Rule::Shown, 1},
};

// A copy of what the library says about one datum. An empty family means that the key was not
// found.
struct Datum {
    std::string family;  // "exif", "iptc" or "xmp"
    std::string label;
    std::string group;
    Exiv2::TypeId type = Exiv2::invalidTypeId;
    std::string value;   // printed for EXIF, plain otherwise
};

// The first datum with key in the file, as the library reads it.
Datum FindDatum(const std::string& file, const std::string& key)
{
    // The image lives only as long as this call, so everything needed later is copied into the
    // result as text.
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file);
    image->readMetadata();
    Datum d;
    // The library has a key class for each family and each parses only its own keys, so the prefix
    // selects class and container together. Any other key is taken as XMP.
    if (key.rfind("Exif.", 0) == 0) {
        const auto it = image->exifData().findKey(Exiv2::ExifKey(key));
        if (it != image->exifData().end()) {
            d = {"exif", it->tagLabel(), it->groupName(), it->typeId(), it->print(&image->exifData())};
        }
    } else if (key.rfind("Iptc.", 0) == 0) {
        const auto it = image->iptcData().findKey(Exiv2::IptcKey(key));
        if (it != image->iptcData().end()) {
            d = {"iptc", it->tagLabel(), it->groupName(), it->typeId(), it->toString()};
        }
    } else {
        const auto it = image->xmpData().findKey(Exiv2::XmpKey(key));
        if (it != image->xmpData().end()) {
            d = {"xmp", it->tagLabel(), it->groupName(), it->typeId(), it->toString()};
        }
    }
    return d;
}

// gtest names the parameterised suite "Rules/EntryFilter", so the plain TEST of the same name
// further down is a separate suite and takes no parameter.
class EntryFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(EntryFilter, OneRuleDecides)
{
    const FilterCase& c = GetParam();
    const Datum d = FindDatum(FileOf("camera.jpg"), c.key);
    ASSERT_FALSE(d.family.empty()) << c.key << " is not in the picture";

    // The datum breaks exactly the rule of its row and keeps the others.
    const bool byteType =
        d.type == Exiv2::unsignedByte || d.type == Exiv2::signedByte || d.type == Exiv2::undefined;
    // Each line compares whether a rule is broken with whether it is the row's rule. The
    // thumbnail's Compression, for example, must be in the Thumbnail group and must also have a
    // proper label and a type that is not a byte type; otherwise its absence would not prove which
    // rule hid it.
    EXPECT_EQ(d.label.empty(), c.rule == Rule::EmptyLabel);
    EXPECT_EQ(d.label.rfind("0x", 0) == 0, c.rule == Rule::HexLabel) << d.label;
    EXPECT_EQ(d.group == "Thumbnail", c.rule == Rule::ThumbnailGroup);
    EXPECT_EQ(byteType, c.rule == Rule::ByteType) << d.type;
    EXPECT_FALSE(d.value.empty());

    // Page 42 leaves values unconverted, so they can be compared directly with what the library
    // printed.
    ModuleHost host(HostConfig(42));
    const VORNA::APIResponse response = host.Call("info", PathParam("/photo/camera.jpg"), "alice");
    ASSERT_TRUE(response.IsSuccess());
    const Json::Value& entries = response.Result()[d.family];
    // Checked for rows that expect no entries as well: a count of 0 has to come from a list that
    // exists, not from a null one.
    ASSERT_TRUE(entries.isArray());
    int found = 0;
    for (const Json::Value& entry : entries) {
        // getMemberNames returns the names sorted, so this holds whatever order the module set
        // them in, and it also rules out a third member.
        ASSERT_EQ(entry.getMemberNames(), (std::vector<std::string>{"label", "value"}));
        EXPECT_FALSE(entry["label"].asString().empty());
        // Label and value must both match, because different data can share a label.
        if (entry["label"].asString() == d.label && entry["value"].asString() == d.value) {
            ++found;
        }
    }
    EXPECT_EQ(found, c.entries) << d.label << " = " << d.value;
}

INSTANTIATE_TEST_SUITE_P(Rules, EntryFilter, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<FilterCase>& info) {
                             return std::string(info.param.name);
                         });

// Two data with one label give two entries, in container order.
TEST(EntryFilter, SameLabelTwiceGivesTwoEntriesInOrder)
{
    ModuleHost host(HostConfig(42));
    const VORNA::APIResponse response = host.Call("info", PathParam("/photo/camera.jpg"), "alice");
    ASSERT_TRUE(response.IsSuccess());
    std::vector<std::string> keywords;
    for (const Json::Value& entry : response.Result()["iptc"]) {
        if (entry["label"] == "Keywords") {
            keywords.push_back(entry["value"].asString());
        }
    }
    // Comparing whole vectors checks the number of keywords and their order at once.
    EXPECT_EQ(keywords, (std::vector<std::string>{"harbour", "dusk"}));
}

// ---- conversion from the host's code page ----------------------------------

// "Café €5 – naïve" and "日本の写真" as the generator wrote them.
const char kCp1252Bytes[] = "Caf\xE9 \x80" "5 \x96 na\xEFve";
const char kShiftJisBytes[] = "\x93\xFA\x96\x7B\x82\xCC\x8E\xCA\x90\x5E";
// The literal is split before the 5 because a hex escape takes in every hex digit that follows;
// "\xAC5" would be read as one oversized character.
const char kCp1252Text[] = "Caf\xC3\xA9 \xE2\x82\xAC" "5 \xE2\x80\x93 na\xC3\xAFve";
const char kJapaneseText[] = "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE\xE5\x86\x99\xE7\x9C\x9F";
// 0x81 stands for nothing in Windows-1252, and in CP932 it starts a two-byte character that the
// following space cannot complete, so neither page converts the text.
const char kUnconvertible[] = "Price \x81 5";
// Contains multi-byte characters on purpose: plain ASCII would look the same after a needless
// conversion.
const char kValidUtf8[] = "Valid UTF-8: \xE6\x97\xA5\xE6\x9C\xAC, caf\xC3\xA9";

struct CodePageCase {
    const char* name;
    int codePage;
    const char* family;
    const char* key;       // in text.jpg
    const char* expected;  // the value the client gets
};

// One datum is sent through several pages. Headline keeps its bytes under 42, becomes UTF-8 under
// 1252, and keeps its bytes under 932, where 0xE9 starts a two-byte character that the space after
// it cannot complete.
const CodePageCase kCodePageCases[] = {
    {"cp42_leaves_cp1252_bytes", 42, "iptc", "Iptc.Application2.Headline", kCp1252Bytes},
    {"cp42_leaves_shift_jis_bytes", 42, "iptc", "Iptc.Application2.ObjectName", kShiftJisBytes},
    {"cp42_leaves_utf8", 42, "iptc", "Iptc.Application2.Caption", kValidUtf8},
    {"cp1252_converts_iptc", 1252, "iptc", "Iptc.Application2.Headline", kCp1252Text},
    {"cp1252_converts_exif", 1252, "exif", "Exif.Image.Artist", kCp1252Text},
    {"cp1252_leaves_utf8", 1252, "iptc", "Iptc.Application2.Caption", kValidUtf8},
    {"cp1252_cannot_convert_0x90", 1252, "iptc", "Iptc.Application2.ObjectName", kShiftJisBytes},
    {"cp1252_cannot_convert_0x81", 1252, "iptc", "Iptc.Application2.SpecialInstructions",
     kUnconvertible},
    {"cp932_converts_iptc", 932, "iptc", "Iptc.Application2.ObjectName", kJapaneseText},
    {"cp932_converts_exif", 932, "exif", "Exif.Image.Copyright", kJapaneseText},
    {"cp932_leaves_utf8", 932, "iptc", "Iptc.Application2.Caption", kValidUtf8},
    {"cp932_cannot_convert_cp1252", 932, "iptc", "Iptc.Application2.Headline", kCp1252Bytes},
    {"cp932_cannot_convert_0x81_0x20", 932, "iptc", "Iptc.Application2.SpecialInstructions",
     kUnconvertible},
};

class CodePage : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(CodePage, ValueReachesTheClientAsExpected)
{
    const CodePageCase& c = GetParam();
    // Read here only to learn the label that the library gives the key, since the answer carries
    // labels and not keys.
    const Datum d = FindDatum(FileOf("text.jpg"), c.key);
    ASSERT_EQ(d.family, c.family);

    ModuleHost host(HostConfig(c.codePage));
    const VORNA::APIResponse response = host.Call("info", PathParam("/photo/text.jpg"), "alice");
    ASSERT_TRUE(response.IsSuccess());
    std::vector<std::string> values;
    for (const Json::Value& entry : response.Result()[c.family]) {
        if (entry["label"].asString() == d.label) {
            values.push_back(entry["value"].asString());
        }
    }
    // Also demands that exactly one entry has this label.
    EXPECT_EQ(values, std::vector<std::string>{c.expected});
}

INSTANTIATE_TEST_SUITE_P(Conversion, CodePage, ::testing::ValuesIn(kCodePageCases),
                         [](const ::testing::TestParamInfo<CodePageCase>& info) {
                             return std::string(info.param.name);
                         });

// Code page 42 means the values are taken as they come: none is tested or
// converted. Other code pages test every value and convert only those that
// are not UTF-8, into a buffer of three bytes per byte plus the NUL.
TEST(CodePage, OnlyNonUtf8ValuesAreConvertedAndNeverUnderPage42)
{
    for (int codePage : {42, 1252, 932}) {
        ModuleHost host(HostConfig(codePage));
        // Reset after the host is built, so that calls made while it loads are not counted.
        gUtf8Checks = 0;
        gConversions.clear();
        const VORNA::APIResponse response = host.Call("info", PathParam("/photo/text.jpg"), "alice");
        ASSERT_TRUE(response.IsSuccess());
        // XMP is not part of the sum, so giving text.jpg XMP entries would mean changing this
        // count. Hidden data are not part of it either: the module is expected to test only values
        // it answers with.
        const int values = static_cast<int>(response.Result()["exif"].size() +
                                            response.Result()["iptc"].size());
        if (codePage == 42) {
            EXPECT_EQ(gUtf8Checks, 0);
            EXPECT_TRUE(gConversions.empty());
            continue;
        }
        EXPECT_EQ(gUtf8Checks, values) << codePage;
        // Artist, Copyright, Headline, ObjectName, SpecialInstructions.
        EXPECT_EQ(gConversions.size(), 5u) << codePage;
        for (const Conversion& c : gConversions) {
            EXPECT_FALSE(IsUtf8(c.text));
            // The ten bytes of kShiftJisBytes, for example, must be given a buffer of 31.
            EXPECT_EQ(c.outSize, static_cast<int>(3 * c.text.size() + 1));
        }
    }
}

// ---- failures of the library -----------------------------------------------

// The XMP of error.jpg fails only when its last datum is asked for its label:
// EXIF and IPTC entries were already made, yet all three lists come back null.
TEST(InfoFailure, ErrorAfterEntriesWereMadeGivesThreeNulls)
{
    const std::string file = FileOf("error.jpg");
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file);
    image->readMetadata();
    // The two counts show that there was data before the XMP walk; without it, null lists would
    // prove nothing.
    ASSERT_GT(image->exifData().count(), 0);
    ASSERT_GT(image->iptcData().count(), 0);
    std::string reason;
    // Asking for the labels is enough to bring the error about, and its text is what the module is
    // expected to log.
    try {
        for (const Exiv2::Xmpdatum& datum : image->xmpData()) {
            (void)datum.tagLabel();
        }
    } catch (const Exiv2::AnyError& e) {
        reason = e.what();
    }
    ASSERT_FALSE(reason.empty()) << "the picture no longer fails in the XMP walk";
    // Releases this reader before the module opens the same file.
    image.reset();

    ModuleHost host(HostConfig(42));
    testsupport::ClearLog();
    const VORNA::APIResponse response = host.Call("info", PathParam("/photo/error.jpg"), "alice");

    ASSERT_TRUE(response.IsSuccess());
    Json::Value threeNulls;
    threeNulls["exif"] = Json::Value();
    threeNulls["iptc"] = Json::Value();
    threeNulls["xmp"] = Json::Value();
    // Whole objects are compared, so an EXIF or IPTC entry that outlived the error would fail the
    // test.
    EXPECT_EQ(response.Result(), threeNulls);
    const std::vector<std::string> errors = ErrorLines();
    ASSERT_EQ(errors.size(), 1u);
    ExpectFailureLine(errors[0], file, reason);
}

// The reason logged is what the library says when it opens the same file.
TEST(InfoFailure, LogLineNamesTheFileAndTheLibrarysReason)
{
    // One host serves the three files in turn, which also shows that a failed reading does not
    // spoil the next call.
    ModuleHost host(HostConfig(42));
    for (const char* name : {"not-an-image.jpg", "empty.jpg", "truncated.jpg"}) {
        const std::string file = FileOf(name);
        std::string reason;
        // The library may object while opening or while reading, so both steps are inside the try.
        // If neither throws, reason stays empty and the assertion below stops the test.
        try {
            Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file);
            image->readMetadata();
        } catch (const Exiv2::AnyError& e) {
            reason = e.what();
        }
        ASSERT_FALSE(reason.empty()) << name;

        // Cleared on each round; otherwise the second file would see two error lines.
        testsupport::ClearLog();
        const VORNA::APIResponse response =
            host.Call("info", PathParam(std::string("/photo/") + name), "alice");
        ASSERT_TRUE(response.IsSuccess()) << name;
        const std::vector<std::string> errors = ErrorLines();
        ASSERT_EQ(errors.size(), 1u) << name;
        ExpectFailureLine(errors[0], file, reason);
    }
}

// ---- parameters and the download right -------------------------------------

struct RefusedCase {
    const char* name;
    const char* user;
    std::string path;  // the "path" parameter as sent
};

// The refusals look alike from outside: a missing file or an unknown share gives the same 105 as a
// missing right. The odd-length row drops the first of 46 hex digits and leaves 45. The ".." row
// would lead to an existing file if it were normalised, and the double slash row differs by a
// single slash from a file that the picture table reads successfully.
const RefusedCase kRefusedCases[] = {
    {"list_right_only", "lister", Hex("/photo/not-an-image.jpg")},
    {"no_right_on_share", "stranger", Hex("/photo/not-an-image.jpg")},
    {"not_hex", "alice", "/photo/not-an-image.jpg"},
    {"odd_length_hex", "alice", Hex("/photo/not-an-image.jpg").substr(1)},
    {"dot_dot_segment", "alice", Hex("/photo/../photo/not-an-image.jpg")},
    {"double_slash_url", "alice", Hex("/photo/http://example.org")},
    {"missing_file", "alice", Hex("/photo/missing.jpg")},
    {"unknown_share", "alice", Hex("/family/not-an-image.jpg")},
};

class DownloadRight : public ::testing::TestWithParam<RefusedCase> {};

// The target would log a failure if it were ever opened.
TEST_P(DownloadRight, RefusedWith105AndNothingOpenedOrLogged)
{
    const RefusedCase& c = GetParam();
    ModuleHost host(HostConfig(42));
    testsupport::ClearLog();
    Json::Value params;
    // Sent as the row has it, not through PathParam, because some rows are wrong precisely in
    // their encoding.
    params["path"] = c.path;

    const VORNA::APIResponse response = host.Call("info", params, c.user);

    ASSERT_TRUE(response.IsAnswered());
    EXPECT_EQ(response.ErrorCode(), 105);
    EXPECT_TRUE(response.ErrorPayload().isNull());
    // Looks at lines of any priority, not just errors.
    EXPECT_TRUE(LogLines().empty()) << LogLines().front().text;
}

INSTANTIATE_TEST_SUITE_P(Refused, DownloadRight, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// The download right is enough: "ro" reads the picture.
TEST(DownloadRight, ReadOnlyUserGetsTheMetadata)
{
    ModuleHost host(HostConfig(42));
    const VORNA::APIResponse response = host.Call("info", PathParam("/photo/camera.jpg"), "alice");
    ASSERT_TRUE(response.IsSuccess());
    // An array shows that the picture was really read; a failed reading would also be a success,
    // but with null here.
    EXPECT_TRUE(response.Result()["exif"].isArray());
}

struct ParamCase {
    const char* name;
    // Raw JSON, spliced into the parameter object, so that a row can give the path any JSON type.
    const char* json;  // the "path" value
    int code;
};

// 101 is the answer when the value cannot be read as text at all, 105 when it can but does not
// lead to a file.
const ParamCase kParamCases[] = {
    {"array_has_no_text_form", "[1]", 101},
    {"object_has_no_text_form", "{\"a\": \"2f\"}", 101},
    // A number reads as its digits, which are no share path.
    {"number_reads_as_text", "123", 105},
};

class PathParameter : public ::testing::TestWithParam<ParamCase> {};

// The pre-check refuses these with 120 first, so the handler is called
// directly, as a host without that check would.
TEST_P(PathParameter, HandlerAnswersWithoutThrowing)
{
    const ParamCase& c = GetParam();
    ModuleHost host(HostConfig(42));
    const ApiMethodEntry* row = host.Module().MethodTable();
    // The table ends at a row with a null api. That is tested before the method name is compared,
    // so strcmp is not run on the end row.
    while (row->api != nullptr && std::strcmp(row->method, "info") != 0) {
        ++row;
    }
    ASSERT_NE(row->handler, nullptr);
    Json::Value params;
    ASSERT_TRUE(testsupport::ParseJson(std::string("{\"path\": ") + c.json + "}", params));
    VORNA::APIRequest request(params, "alice", "test-session");
    VORNA::APIResponse response;
    testsupport::ClearLog();

    // Called without the host around it. An exception from the handler would reach gtest, which
    // reports it as a failure.
    row->handler(&request, &response);

    ASSERT_TRUE(response.IsAnswered());
    EXPECT_EQ(response.ErrorCode(), c.code);
    EXPECT_TRUE(response.ErrorPayload().isNull());
    EXPECT_TRUE(LogLines().empty()) << LogLines().front().text;
}

INSTANTIATE_TEST_SUITE_P(Path, PathParameter, ::testing::ValuesIn(kParamCases),
                         [](const ::testing::TestParamInfo<ParamCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the command-line host -------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsStrictUtf8(const std::string& text)
{
    // Decodes one character per round: the first byte gives the length and the top bits, and each
    // following byte adds six more.
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int length = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            ++i;
            // 0xC0 and 0xC1 could only start overlong forms of ASCII, so leaving them out here is
            // the whole overlong check for two-byte characters.
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
        } else {
            // Reached by a continuation byte without a lead byte, by 0xC0 and 0xC1, and by 0xF5
            // and above.
            return false;
        }
        // Has to come before the loop, which would otherwise read past the end when the text stops
        // inside a character.
        if (i + length > text.size()) {
            return false;
        }
        for (int k = 1; k < length; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80) {
                return false;
            }
            // For the euro sign E2 82 AC, cp goes from 0x02 to 0x82 and then to 0x20AC.
            cp = (cp << 6) | (t & 0x3F);
        }
        // The lead byte alone does not settle these cases: E0 80 AF decodes to 0x2F and is
        // overlong, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, just past
        // the limit.
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

class CommandLineHost : public ::testing::TestWithParam<int> {};

// Whatever bytes a picture holds, the answer is one valid JSON document in
// valid UTF-8.
TEST_P(CommandLineHost, AnswersAreValidJsonInUtf8)
{
    const int codePage = GetParam();
    TempDir configDir;
    // The command-line host runs as a program of its own, so it gets its configuration through a
    // file.
    const std::string config =
        configDir.WriteFile("host.json", Json::writeString(Json::StreamWriterBuilder(),
                                                           HostConfig(codePage)));
    // Includes two files the library cannot read. They still have to end with exit status 0 and a
    // data object, because the module answers them with success.
    for (const char* name : {"text.jpg", "camera.jpg", "error.jpg", "not-an-image.jpg", "-"}) {
        const testsupport::ProgramResult run = testsupport::RunWebapi(
            {"--config", config, "--user", "alice", "VORNA.Core.ZuvavAzoduz", "1", "info",
             "path=" + Hex(std::string("/photo/") + name)});
        EXPECT_EQ(run.exitStatus, 0) << name << ": " << run.err;
        EXPECT_TRUE(IsStrictUtf8(run.out)) << name;
        Json::Value answer;
        ASSERT_TRUE(testsupport::ParseJson(run.out, answer)) << name << ": " << run.out;
        EXPECT_EQ(answer["success"], true) << name;
        EXPECT_TRUE(answer["data"].isObject()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(CodePages, CommandLineHost, ::testing::Values(42, 1252, 932),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "cp" + std::to_string(info.param);
                         });

// With code page 42 the bytes go out unconverted; the host writes each
// invalid sequence as U+FFFD and keeps every other character.
TEST(CommandLineHost, InvalidBytesBecomeReplacementCharacters)
{
    TempDir configDir;
    const std::string config = configDir.WriteFile(
        "host.json", Json::writeString(Json::StreamWriterBuilder(), HostConfig(42)));
    const testsupport::ProgramResult run = testsupport::RunWebapi(
        {"--config", config, "--user", "alice", "VORNA.Core.ZuvavAzoduz", "1", "info",
         "path=" + Hex("/photo/text.jpg")});
    Json::Value answer;
    ASSERT_TRUE(testsupport::ParseJson(run.out, answer)) << run.out;
    std::vector<std::string> headlines;
    for (const Json::Value& entry : answer["data"]["iptc"]) {
        if (entry["label"] == "Headline") {
            headlines.push_back(entry["value"].asString());
        }
    }
    // The four bytes E9, 80, 96 and EF are each invalid where they stand, so each becomes one EF
    // BF BD. The space or letter after E9 and EF must survive, although those bytes announce a
    // longer character.
    const std::string replaced =
        "Caf\xEF\xBF\xBD \xEF\xBF\xBD" "5 \xEF\xBF\xBD na\xEF\xBF\xBDve";
    EXPECT_EQ(headlines, std::vector<std::string>{replaced});
}

TEST(CommandLineHost, RefusedDownloadIsError105)
{
    TempDir configDir;
    const std::string config = configDir.WriteFile(
        "host.json", Json::writeString(Json::StreamWriterBuilder(), HostConfig(42)));
    const testsupport::ProgramResult run = testsupport::RunWebapi(
        {"--config", config, "--user", "lister", "VORNA.Core.ZuvavAzoduz", "1", "info",
         "path=" + Hex("/photo/camera.jpg")});
    // An error answer is still printed as JSON on standard output, but the exit status tells a
    // script that the call failed.
    EXPECT_EQ(run.exitStatus, 1);
    Json::Value answer;
    ASSERT_TRUE(testsupport::ParseJson(run.out, answer)) << run.out;
    Json::Value expected;
    expected["success"] = false;
    expected["error"]["code"] = 105;
    // Comparing the whole document makes sure that no data and no further detail come with the
    // refusal.
    EXPECT_EQ(answer, expected);
}

}  // namespace
