// What the index stores of a picture's own metadata: one picture per case,
// its columns checked as the search reads them.
#include "index_fixture.h"
#include "refhost/index/picture_fields.h"
#include "support/clip_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using indextest::IndexFixture;

// An empty setUp leaves the picture without metadata. Each key of expected goes into a SELECT as
// it stands, and the value NULL means the column holds nothing.
struct FieldsCase {
    const char* name;
    int codePage;
    std::function<void(Exiv2::Image&)> setUp;
    std::map<std::string, std::string> expected;  // column (an SQL expression) -> value
};

// Assigning text to a key not there yet adds it, with the type Exiv2 knows for that tag. Rationals
// and shorts are set with their type named instead.
void Exif(Exiv2::Image& image, const char* key, const std::string& value)
{
    image.exifData()[key] = value;
}

// Takes one or more fractions parted by spaces, as "60/1 23/1 3120/100" for degrees, minutes and
// seconds. add clones the value, so the AutoPtr still frees its own.
void ExifRational(Exiv2::Image& image, const char* key, const std::string& rationals)
{
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(Exiv2::unsignedRational);
    value->read(rationals);
    image.exifData().add(Exiv2::ExifKey(key), value.get());
}

// add appends, where operator[] would hand back the entry already there, so two calls with
// Keywords leave two keywords. The bytes go in unconverted: the index has to make sense of them
// with its code page.
void Iptc(Exiv2::Image& image, const char* key, const std::string& bytes)
{
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(Exiv2::string);
    value->read(bytes);
    image.iptcData().add(Exiv2::IptcKey(key), value.get());
}

const std::vector<FieldsCase>& Cases()
{
    // Built at the first call, so the test registration below can ask for its size whatever order
    // static objects are set up in.
    static const std::vector<FieldsCase> cases = {
        {"date with sub-seconds and offset", 42,
         [](Exiv2::Image& i) {
             // taken_local is the clock reading counted as if it were UTC: 2021-06-01 is
             // 1622505600, and 10:20:30 adds 37230 to give 1622542830. The offset is not
             // subtracted; it shows only in taken.
             Exif(i, "Exif.Photo.DateTimeOriginal", "2021:06:01 10:20:30");
             Exif(i, "Exif.Photo.SubSecTimeOriginal", "25");
             Exif(i, "Exif.Photo.OffsetTimeOriginal", "+02:00");
         },
         {{"taken", "2021-06-01T10:20:30.25+02:00"}, {"taken_local", "1622542830"},
          {"taken_day", "2021-06-01"}, {"state", "1"}, {"type", "jpeg"}}},
        {"date alone", 42,
         [](Exiv2::Image& i) { Exif(i, "Exif.Photo.DateTimeOriginal", "2019:12:31 23:59:59"); },
         {{"taken", "2019-12-31T23:59:59"}, {"taken_day", "2019-12-31"}}},
        {"digitized time when the original is missing", 42,
         [](Exiv2::Image& i) { Exif(i, "Exif.Photo.DateTimeDigitized", "2010:01:02 03:04:05"); },
         {{"taken", "2010-01-02T03:04:05"}}},
        {"XMP creation time", 42,
         [](Exiv2::Image& i) { i.xmpData()["Xmp.xmp.CreateDate"] = "2020-02-29T08:00Z"; },
         {{"taken", "2020-02-29T08:00:00+00:00"}, {"taken_day", "2020-02-29"}}},
        {"no time stated: none, never the file's", 42, nullptr,
         {{"taken", "NULL"}, {"taken_local", "NULL"}, {"taken_day", "NULL"}, {"state", "1"}}},
        {"a time of zeros or out of range is none", 42,
         [](Exiv2::Image& i) {
             // Both fields must be bad, since the digitized time stands in for a missing original.
             // In the second each part is in range by itself, but February has no 30th.
             Exif(i, "Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00");
             Exif(i, "Exif.Photo.DateTimeDigitized", "2021:02:30 10:00:00");
         },
         {{"taken", "NULL"}}},
        {"camera whose model repeats the make", 42,
         [](Exiv2::Image& i) {
             // Outer spaces go and the double space becomes one. The model already starts with
             // ACME, so the name is the model alone and not "ACME Corporation ACME Z7 II"; the
             // make column still keeps the whole make.
             Exif(i, "Exif.Image.Make", "  ACME Corporation  ");
             Exif(i, "Exif.Image.Model", "ACME  Z7 II ");
         },
         {{"(SELECT name FROM camera WHERE id = camera_id)", "ACME Z7 II"},
          {"(SELECT make FROM camera WHERE id = camera_id)", "ACME Corporation"}}},
        {"camera whose model does not", 42,
         [](Exiv2::Image& i) {
             Exif(i, "Exif.Image.Make", "Fotor");
             Exif(i, "Exif.Image.Model", "X100");
             Exif(i, "Exif.Photo.LensModel", " 23mm F2 ");
         },
         {{"(SELECT name FROM camera WHERE id = camera_id)", "Fotor X100"},
          {"(SELECT name FROM lens WHERE id = lens_id)", "23mm F2"}}},
        {"exposure", 42,
         [](Exiv2::Image& i) {
             // Fractions are stored divided out: 28/10 is 2.8 and 1/250 is 0.004. The focal length
             // reads 35.0 because SQLite writes a real number with its decimal point.
             ExifRational(i, "Exif.Photo.FocalLength", "35/1");
             ExifRational(i, "Exif.Photo.FNumber", "28/10");
             ExifRational(i, "Exif.Photo.ExposureTime", "1/250");
             i.exifData()["Exif.Photo.ISOSpeedRatings"] = uint16_t(400);
             i.exifData()["Exif.Image.Orientation"] = uint16_t(6);
         },
         {{"focal_length", "35.0"}, {"aperture", "2.8"}, {"exposure", "0.004"}, {"iso", "400"},
          {"orientation", "6"}, {"width > 0 AND height > 0", "1"}}},
        {"GPS from the rationals", 42,
         [](Exiv2::Image& i) {
             // 60 + 23/60 + 31.20/3600 is 60.392. The longitude is 5 + 19/60 + 43.21/3600, or
             // 5.328669, and the reference W makes it negative.
             ExifRational(i, "Exif.GPSInfo.GPSLatitude", "60/1 23/1 3120/100");
             Exif(i, "Exif.GPSInfo.GPSLatitudeRef", "N");
             ExifRational(i, "Exif.GPSInfo.GPSLongitude", "5/1 19/1 4321/100");
             Exif(i, "Exif.GPSInfo.GPSLongitudeRef", "W");
         },
         {{"round(latitude, 6)", "60.392"}, {"round(longitude, 6)", "-5.328669"},
          {"(SELECT count(*) FROM picture_places WHERE id = picture.id)", "1"}}},
        {"a position out of range is none", 42,
         [](Exiv2::Image& i) {
             // Only the latitude is wrong, 91 against a limit of 90, yet the good longitude goes
             // too: a position is kept as a pair or not at all.
             ExifRational(i, "Exif.GPSInfo.GPSLatitude", "91/1 0/1 0/1");
             Exif(i, "Exif.GPSInfo.GPSLatitudeRef", "N");
             ExifRational(i, "Exif.GPSInfo.GPSLongitude", "5/1 0/1 0/1");
             Exif(i, "Exif.GPSInfo.GPSLongitudeRef", "E");
         },
         {{"latitude", "NULL"}, {"longitude", "NULL"}}},
        {"IPTC text in the configured code page", 1252,
         [](Exiv2::Image& i) {
             // One byte per letter in this code page: E9 is stored as C3 A9 and FC as C3 BC. The
             // word search then finds the city typed without its umlaut, and both keywords share
             // one column, parted by a line break.
             Iptc(i, "Iptc.Application2.Caption", "Caf\xE9 in Z\xFCrich");
             Iptc(i, "Iptc.Application2.City", "Z\xFCrich");
             Iptc(i, "Iptc.Application2.CountryName", "Schweiz");
             Iptc(i, "Iptc.Application2.Keywords", "caf\xE9");
             Iptc(i, "Iptc.Application2.Keywords", "lake");
             Iptc(i, "Iptc.Application2.ObjectName", "Morning");
         },
         {{"caption", "Caf\xC3\xA9 in Z\xC3\xBCrich"}, {"city", "Z\xC3\xBCrich"},
          {"country", "Schweiz"}, {"keywords", "caf\xC3\xA9\nlake"}, {"title", "Morning"},
          {"(SELECT count(*) FROM picture_words WHERE picture_words MATCH 'zurich')", "1"}}},
        {"IPTC text that is not UTF-8 under UTF-8 is left out", 42,
         [](Exiv2::Image& i) { Iptc(i, "Iptc.Application2.Caption", "Z\xFCrich"); },
         {{"caption", "NULL"}, {"state", "1"}}},
        {"XMP text and rating", 42,
         [](Exiv2::Image& i) {
             // The lang=x-default prefix is Exiv2's syntax for the language of an alternative
             // text, so it is no part of the caption.
             i.xmpData()["Xmp.dc.description"] = "lang=x-default Lac de Gen\xC3\xA8ve";
             i.xmpData()["Xmp.photoshop.City"] = "Gen\xC3\xA8ve";
             i.xmpData()["Xmp.xmp.Rating"] = "4";
             // Each read on an XMP bag adds an item, so this bag ends with two.
             Exiv2::Value::AutoPtr subject = Exiv2::Value::create(Exiv2::xmpBag);
             subject->read("lac");
             subject->read("montagne");
             i.xmpData().add(Exiv2::XmpKey("Xmp.dc.subject"), subject.get());
         },
         {{"caption", "Lac de Gen\xC3\xA8ve"}, {"city", "Gen\xC3\xA8ve"}, {"rating", "4"},
          {"keywords", "lac\nmontagne"},
          {"(SELECT count(*) FROM picture_words WHERE picture_words MATCH 'geneve')", "1"}}},
        {"a rating out of range is none", 42,
         [](Exiv2::Image& i) { i.xmpData()["Xmp.xmp.Rating"] = "9"; }, {{"rating", "NULL"}}},
    };
    return cases;
}

// The parameter is an index into Cases(). The suite is registered as Pictures/IndexFieldsTest, so
// the plain tests below can use the same suite name without using this class.
class IndexFieldsTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IndexFieldsTest, StoresWhatThePictureStates)
{
    const FieldsCase& c = Cases()[GetParam()];
    SCOPED_TRACE(c.name);
    IndexFixture fixture;
    // IndexOnce builds the indexer from the configuration, so a code page set after that call
    // would not count.
    fixture.Config().codepage = c.codePage;
    fixture.WritePicture("picture.jpg", c.setUp);
    fixture.IndexOnce();
    for (const auto& [column, value] : c.expected) {
        // The column lands unquoted inside the statement, so a subselect in it can refer to this
        // picture's row, as those with camera_id do.
        EXPECT_EQ(fixture.Query("SELECT " + column + " FROM picture WHERE name = 'picture.jpg'"), value)
            << column;
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, IndexFieldsTest, ::testing::Range<std::size_t>(0, Cases().size()));

TEST(IndexFieldsTest, ACameraOrLensIsKeptOnceForAllItsPictures)
{
    IndexFixture fixture;
    for (const char* name : {"a.jpg", "b.jpg", "sub/c.jpg"}) {
        fixture.WritePicture(name, [](Exiv2::Image& i) {
            Exif(i, "Exif.Image.Make", "Fotor");
            Exif(i, "Exif.Image.Model", "X100");
            Exif(i, "Exif.Photo.LensModel", "23mm F2");
        });
    }
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM camera"), "1");
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM lens"), "1");
    EXPECT_EQ(fixture.Query("SELECT count(DISTINCT camera_id) || ' ' || count(*) FROM picture"), "1 3");
}

TEST(IndexFieldsTest, FilesAreTheHostsPictureExtensionsTheNewerFormatsAndClips)
{
    IndexFixture fixture;
    // All these files hold the same JPEG, so the name alone decides what gets a row: case does not
    // matter, jpg has no extension and k.jpg.bak ends in the wrong one.
    for (const char* name : {"a.JPG", "b.jpeg", "c.heic", "d.avif", "e.webp", "f.jxl", "g.hif",
                             "h.txt", "i.mp4", "jpg", "k.jpg.bak"}) {
        fixture.WritePicture(name);
    }
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("SELECT group_concat(name, ' ') FROM (SELECT name FROM picture ORDER BY name)"),
              "a.JPG b.jpeg c.heic d.avif e.webp f.jxl g.hif i.mp4");
    // Named as a clip, read as one: this one is none.
    EXPECT_EQ(fixture.Query("SELECT state || ' ' || error FROM picture WHERE name = 'i.mp4'"),
              "2 not a clip the index reads");
}

// A clip as a phone writes it: its size, turn, duration, frame rate, and
// the recording time and place its container states.
TEST(IndexFieldsTest, AClipIsKeptWithItsSizeDurationTimeAndPlace)
{
    if (!testsupport::HaveFfmpeg()) {
        GTEST_SKIP() << "no ffmpeg to make clips with";
    }
    IndexFixture fixture;
    for (const testsupport::ClipSpec& spec : {testsupport::H264Mp4("phone.mp4"), testsupport::Vp9Webm("phone.webm")}) {
        std::string why;
        // Made in the fixture's folder and not in the share, so that working files cannot be
        // indexed. An empty result means failure, with the cause in why.
        const std::string bytes = testsupport::MakeClip(fixture.Dir().string(), spec, why);
        ASSERT_FALSE(bytes.empty()) << why;
        // The stream is a temporary, flushed and closed at the end of this statement, before the
        // pass reads the file.
        std::ofstream(fixture.Share() / spec.file, std::ios::binary) << bytes;
    }
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("SELECT group_concat(line, ', ') FROM (SELECT name || ' ' || state || ' ' ||"
                            " type || ' ' || width || 'x' || height || ' ' || orientation || ' ' ||"
                            " round(duration, 1) || ' s ' || round(frame_rate) || '/s' AS line"
                            " FROM picture ORDER BY name)"),
              "phone.mp4 1 mp4 320x180 1 2.0 s 25.0/s, phone.webm 1 webm 320x180 1 2.0 s 25.0/s");
    EXPECT_EQ(fixture.Query("SELECT taken || ' ' || taken_day || ' ' || round(latitude, 4) || ',' ||"
                            " round(longitude, 4) FROM picture WHERE name = 'phone.mp4'"),
              "2026-05-01T10:20:30+00:00 2026-05-01 48.8577,2.295");
}

// A reader's record is outside input: what an honest reader sends comes
// back whole, and every way a record can be wrong is refused.
refhost::index::PictureFields FullFields()
{
    // Every field is filled and valid, so when a case spoils one, that one alone is the reason for
    // the refusal.
    refhost::index::PictureFields f;
    f.type = "jpeg";
    f.taken = "2021-06-01T10:20:30.25+02:00";
    f.make = "Orvik";
    f.model = "K7";
    f.lens = "24mm";
    f.focalLength = 24;
    f.aperture = 2.8;
    f.exposure = 0.004;
    f.iso = 200;
    f.width = 6000;
    f.height = 4000;
    f.orientation = 6;
    f.rating = 4;
    f.latitude = 47.376887;
    f.longitude = 8.541694;
    f.caption = "Z\xC3\xBCrich at dusk";
    f.title = "Title";
    f.keywords = "lake\nnight";
    f.city = "Z\xC3\xBCrich";
    f.country = "Switzerland";
    return f;
}

struct RecordCase {
    const char* name;
    std::function<std::string()> record;
};

std::string Spoilt(const std::function<void(refhost::index::PictureFields&)>& spoil)
{
    // This needs EncodeFields to write bad values as they are: the check under test is the one in
    // DecodeFields.
    refhost::index::PictureFields f = FullFields();
    spoil(f);
    return refhost::index::EncodeFields(f);
}

const std::vector<RecordCase>& BadRecords()
{
    using refhost::index::PictureFields;
    // The lambdas copy this string, since the static table outlives it. The cases rely on the
    // layout: the first four bytes are a text's length, so FF in each claims more than the record
    // holds, and the ninth byte from the end is the flag before a final eight-byte number, where 2
    // means neither present nor absent.
    const std::string whole = refhost::index::EncodeFields(FullFields());
    static const std::vector<RecordCase> cases = {
        {"cut short", [whole] { return whole.substr(0, whole.size() - 1); }},
        {"a byte more", [whole] { return whole + '\0'; }},
        {"a text longer than the record", [whole] { return std::string(4, '\xFF') + whole.substr(4); }},
        {"a number neither there nor not", [whole] { std::string r = whole; r[r.size() - 9] = 2; return r; }},
        {"empty", [] { return std::string(); }},
        {"type not known", [] { return Spoilt([](PictureFields& f) { f.type = "exe"; }); }},
        {"no type", [] { return Spoilt([](PictureFields& f) { f.type.clear(); }); }},
        {"a time that is no time", [] { return Spoilt([](PictureFields& f) { f.taken = "yesterday"; }); }},
        {"iso below its range", [] { return Spoilt([](PictureFields& f) { f.iso = -5; }); }},
        {"orientation above its range", [] { return Spoilt([](PictureFields& f) { f.orientation = 9; }); }},
        {"latitude beyond a pole", [] { return Spoilt([](PictureFields& f) { f.latitude = 90.5; }); }},
        {"latitude not a number", [] { return Spoilt([](PictureFields& f) { f.latitude = std::nan(""); }); }},
        {"longitude without latitude", [] { return Spoilt([](PictureFields& f) { f.latitude.reset(); }); }},
        {"exposure without end", [] { return Spoilt([](PictureFields& f) { f.exposure = HUGE_VAL; }); }},
        {"caption not UTF-8", [] { return Spoilt([](PictureFields& f) { f.caption = "caf\xE9"; }); }},
        {"caption with a line break", [] { return Spoilt([](PictureFields& f) { f.caption = "two\nlines"; }); }},
        {"title with a control", [] { return Spoilt([](PictureFields& f) { f.title = "bell\x07"; }); }},
        {"keywords too long", [] { return Spoilt([](PictureFields& f) { f.keywords = std::string(16385, 'k'); }); }},
    };
    return cases;
}

TEST(IndexFieldsRecordTest, AnHonestRecordComesBackWhole)
{
    const std::string record = refhost::index::EncodeFields(FullFields());
    const std::optional<refhost::index::PictureFields> back =
        refhost::index::DecodeFields(record.data(), record.size());
    ASSERT_TRUE(back.has_value());
    // Comparing bytes covers all that is encoded at once, but a field lost by both directions
    // would still compare equal, so two values are also checked directly.
    EXPECT_EQ(refhost::index::EncodeFields(*back), record);
    EXPECT_EQ(back->keywords, "lake\nnight");
    EXPECT_EQ(*back->latitude, 47.376887);
    refhost::index::PictureFields png;
    // A type and nothing else is a valid record, while BadRecords shows that all the rest without
    // a type is not.
    png.type = "png";
    const std::string typeOnly = refhost::index::EncodeFields(png);
    EXPECT_TRUE(refhost::index::DecodeFields(typeOnly.data(), typeOnly.size()).has_value());
}

class IndexFieldsRecordTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IndexFieldsRecordTest, AWrongRecordIsRefused)
{
    const RecordCase& c = BadRecords()[GetParam()];
    SCOPED_TRACE(c.name);
    const std::string record = c.record();
    EXPECT_FALSE(refhost::index::DecodeFields(record.data(), record.size()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Records, IndexFieldsRecordTest, ::testing::Range<std::size_t>(0, BadRecords().size()));

}  // namespace
