/*
 * Turns what a picture's metadata or a clip's facts state into one PictureFields, and packs that
 * into a flat record and out again. ReadPictureFields takes each field from EXIF, XMP or IPTC in a
 * fixed order of preference, through helpers that answer "" or no value for what is absent or
 * malformed, so that one bad tag costs one field. EncodeFields and DecodeFields share an order of
 * parts that the record itself does not state. DecodeFields checks every part again and gives
 * nothing at all when one of them fails. LocalTimeOf is the one test of a time, used both in
 * making fields and in decoding them.
 */
#include "refhost/index/picture_fields.h"

#include "host/codepage.h"
#include "refhost/pictures/clip_file.h"
#include "refhost/pictures/gps_position.h"
#include "refhost/pictures/iso_media_brand.h"
#include "refhost/pictures/picture_file.h"
#include "refhost/text/utf8.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

namespace refhost {
namespace index {

namespace {

// More than any honest caption or list of keywords; longer text is cut
// by the reader and refused from it.
const std::size_t kMaxText = 16384;
const std::size_t kMaxKeywords = 256;

// DecodeFields refuses a record whose type is not here, so a name newly given by TypeName,
// OtherPictureType, IsoMediaType or ClipFields has to be added too.
const char* const kTypes[] = {"jpeg", "tiff", "raw", "png", "gif", "bmp", "psd", "tga",
                              "jp2", "pgf", "webp", "exv", "heif", "avif", "jxl", "other",
                              "mp4", "mov", "3gp", "webm", "mkv"};

// text without what follows a NUL, with white space (new lines included)
// run together into one space and none at either end.
std::string Tidy(const std::string& text)
{
    std::string tidy;
    bool space = false;
    // Going through c_str() ends the text at its first NUL. White space is only noted here and
    // written before the next other character, so none is left at the end: "  a \n b " becomes "a
    // b".
    for (const char c : std::string(text.c_str())) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            space = !tidy.empty();
            continue;
        }
        if (space) {
            tidy += ' ';
            space = false;
        }
        tidy += c;
    }
    return tidy;
}

// text in UTF-8: as it is when valid, else converted from codePage; ""
// when it stays invalid. Cut to kMaxText at a character's start.
std::string Utf8Text(const std::string& raw, int codePage)
{
    std::string text = Tidy(raw);
    if (!IsValidUtf8(text.data(), text.size())) {
        std::string converted;
        // The limit on the input also bounds the buffer, to 3 * 16383 + 1 = 49150 bytes. Invalid
        // text of kMaxText bytes or more is not converted and ends as "".
        if (codePage != VLIBC_CODEPAGE_UTF8 && text.size() < kMaxText) {
            // Every byte of a code page becomes at most three bytes of UTF-8.
            std::vector<char> buffer(3 * text.size() + 1);
            const int length = VLIBCUnicodeStrCPToUTF8(codePage, text.c_str(), buffer.data(),
                                                       static_cast<int>(buffer.size()));
            if (length >= 0) {
                converted.assign(buffer.data(), static_cast<std::size_t>(length));
            }
        }
        text = converted;
    }
    if (text.size() > kMaxText) {
        std::size_t end = kMaxText;
        // text[end] is the first byte to be cut off. If it continues a character, the cut moves
        // back to that character's start: with a three-byte character at 16383, the byte at 16384
        // is a continuation, end becomes 16383 and the whole character goes.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        text.resize(end);
    }
    return text;
}

template <typename Key, typename Data>
typename Data::const_iterator FindKey(const Data& data, const char* key)
{
    // Exiv2's keys throw when they are made from a name the library does not know. Such a key
    // counts as absent, so that a field is lost and not the whole picture.
    try {
        return data.findKey(Key(key));
    } catch (const Exiv2::AnyError&) {
        return data.end();
    }
}

Exiv2::ExifData::const_iterator Find(const Exiv2::ExifData& data, const char* key)
{
    return FindKey<Exiv2::ExifKey>(data, key);
}

Exiv2::IptcData::const_iterator Find(const Exiv2::IptcData& data, const char* key)
{
    return FindKey<Exiv2::IptcKey>(data, key);
}

Exiv2::XmpData::const_iterator Find(const Exiv2::XmpData& data, const char* key)
{
    return FindKey<Exiv2::XmpKey>(data, key);
}

// Only tidied, not yet checked as UTF-8: the callers that keep the text for display pass it
// through Utf8Text themselves.
std::string ExifText(const Exiv2::ExifData& exif, const char* key)
{
    const auto datum = Find(exif, key);
    return datum == exif.end() ? std::string() : Tidy(datum->toString());
}

// The first XMP value of key: a language alternative's default, a bag's
// or sequence's first item, or the text.
std::string XmpText(const Exiv2::XmpData& xmp, const char* key)
{
    const auto datum = Find(xmp, key);
    if (datum == xmp.end() || datum->count() == 0) {
        return std::string();
    }
    return Utf8Text(datum->toString(0), VLIBC_CODEPAGE_UTF8);
}

std::string IptcText(const Exiv2::IptcData& iptc, const char* key, int codePage)
{
    const auto datum = Find(iptc, key);
    return datum == iptc.end() ? std::string() : Utf8Text(datum->toString(), codePage);
}

std::string FirstOf(const std::string& first, const std::string& second)
{
    return first.empty() ? second : first;
}

// A rational's value when it is one: a positive denominator and a numerator
// not below zero.
std::optional<double> Rational(const Exiv2::ExifData& exif, const char* key)
{
    const auto datum = Find(exif, key);
    if (datum == exif.end() || datum->count() == 0) {
        return std::nullopt;
    }
    const Exiv2::Rational value = datum->toRational(0);
    // A zero denominator, which some writers use for "unknown", must not reach the division below.
    if (value.second <= 0 || value.first < 0) {
        return std::nullopt;
    }
    return static_cast<double>(value.first) / static_cast<double>(value.second);
}

std::optional<long long> Whole(const Exiv2::ExifData& exif, const char* key)
{
    const auto datum = Find(exif, key);
    if (datum == exif.end() || datum->count() == 0) {
        return std::nullopt;
    }
    return static_cast<long long>(datum->toLong(0));
}

// Low itself is outside here, unlike in the overload for whole numbers: an exposure or focal
// length of 0 says nothing and is dropped, while an ISO of 1 is kept.
std::optional<double> InRange(std::optional<double> value, double low, double high)
{
    if (value && std::isfinite(*value) && *value > low && *value <= high) {
        return value;
    }
    return std::nullopt;
}

std::optional<long long> InRange(std::optional<long long> value, long long low, long long high)
{
    if (value && *value >= low && *value <= high) {
        return value;
    }
    return std::nullopt;
}

// False also when the text ends too soon, so callers may ask about places beyond its end.
bool Digits(const std::string& text, std::size_t at, std::size_t count)
{
    if (at + count > text.size()) {
        return false;
    }
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// To be called on places that Digits has passed, as atoi reports no error. It reads decimal
// whatever the leading zeros: "08" is 8.
int Number(const std::string& text, std::size_t at, std::size_t count)
{
    return std::atoi(text.substr(at, count).c_str());
}

// An EXIF time ("YYYY:MM:DD HH:MM:SS") with its sub-seconds ("25") and
// offset ("+02:00") in ISO form; "" when it is no time.
std::string ExifTime(const std::string& time, const std::string& subSeconds,
                     const std::string& offset)
{
    // The length is tested first, as the places after it are read without a test of their own.
    if (time.size() < 19 || time[4] != ':' || time[7] != ':' || time[10] != ' ' ||
        time[13] != ':' || time[16] != ':') {
        return std::string();
    }
    std::string iso = time.substr(0, 19);
    iso[4] = '-';
    iso[7] = '-';
    iso[10] = 'T';
    const std::string sub = Tidy(subSeconds);
    // Sub-seconds or an offset of the wrong form are left out and the time is kept without them.
    // "2021:05:04 10:20:30" with "25" and "+02:00" gives "2021-05-04T10:20:30.25+02:00".
    if (!sub.empty() && sub.size() <= 9 && Digits(sub, 0, sub.size())) {
        iso += "." + sub;
    }
    const std::string zone = Tidy(offset);
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) &&
        zone[3] == ':' && Digits(zone, 4, 2)) {
        iso += zone;
    }
    // The form alone is not enough: cameras with an unset clock write "0000:00:00 00:00:00", which
    // passes the tests above and is refused here for its year.
    return LocalTimeOf(iso) ? iso : std::string();
}

// An XMP date ("YYYY-MM-DDTHH:MM[:SS[.s]][Z|+HH:MM]") in the same form;
// "" for a date without a time or no date.
std::string XmpTime(const std::string& date)
{
    std::string iso = Tidy(date);
    // Sixteen characters reach as far as the minutes, so when the text ends there or goes on with
    // a zone, the seconds are missing and are put in as zero. "2021-05-04T10:20Z" becomes
    // "2021-05-04T10:20:00Z", and the next step turns its Z into "+00:00".
    if (iso.size() == 16 || (iso.size() > 16 && (iso[16] == 'Z' || iso[16] == '+' || iso[16] == '-'))) {
        iso.insert(16, ":00");
    }
    if (iso.size() > 19 && iso.back() == 'Z') {
        iso.back() = '+';
        iso += "00:00";
    }
    return LocalTimeOf(iso) ? iso : std::string();
}

// Each EXIF time goes with its own sub-seconds and offset, never those of the other. A time that
// is present but malformed comes back as "" too, and so gives way to the next source.
std::string TakenTime(const Exiv2::ExifData& exif, const Exiv2::XmpData& xmp)
{
    std::string taken = ExifTime(ExifText(exif, "Exif.Photo.DateTimeOriginal"),
                                 ExifText(exif, "Exif.Photo.SubSecTimeOriginal"),
                                 ExifText(exif, "Exif.Photo.OffsetTimeOriginal"));
    if (taken.empty()) {
        taken = ExifTime(ExifText(exif, "Exif.Photo.DateTimeDigitized"),
                         ExifText(exif, "Exif.Photo.SubSecTimeDigitized"),
                         ExifText(exif, "Exif.Photo.OffsetTimeDigitized"));
    }
    if (taken.empty()) {
        taken = XmpTime(XmpText(xmp, "Xmp.xmp.CreateDate"));
    }
    return taken;
}

std::string TypeName(int type, const Exiv2::ExifData& exif)
{
    switch (type) {
    case Exiv2::ImageType::jpeg: return "jpeg";
    case Exiv2::ImageType::tiff:
        // A DNG file is a TIFF by its structure; only its version tag tells it from a plain one.
        return Find(exif, "Exif.Image.DNGVersion") != exif.end() ? "raw" : "tiff";
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::rw2: return "raw";
    case Exiv2::ImageType::png: return "png";
    case Exiv2::ImageType::gif: return "gif";
    case Exiv2::ImageType::bmp: return "bmp";
    case Exiv2::ImageType::psd: return "psd";
    case Exiv2::ImageType::tga: return "tga";
    case Exiv2::ImageType::jp2: return "jp2";
    case Exiv2::ImageType::pgf: return "pgf";
    case Exiv2::ImageType::webp: return "webp";
    case Exiv2::ImageType::exv: return "exv";
    default: return "other";
    }
}

// Keywords of XMP's subject and IPTC's keywords, each once, in order.
std::string Keywords(const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc, int codePage)
{
    std::vector<std::string> words;
    const auto subject = Find(xmp, "Xmp.dc.subject");
    if (subject != xmp.end()) {
        for (long i = 0; i < subject->count(); ++i) {
            words.push_back(Utf8Text(subject->toString(i), VLIBC_CODEPAGE_UTF8));
        }
    }
    // IPTC repeats the tag once for each keyword, and Find would give the first alone, so all the
    // data are gone through.
    for (const Exiv2::Iptcdatum& datum : iptc) {
        if (datum.key() == "Iptc.Application2.Keywords") {
            words.push_back(Utf8Text(datum.toString(), codePage));
        }
    }
    std::set<std::string> seen;
    std::string keywords;
    for (const std::string& word : words) {
        // A word that would pass the limit is skipped, not the end of the list, as a shorter one
        // after it may still fit. The count is tested before the insertion, so seen never grows
        // beyond kMaxKeywords. The 1 is for the line break.
        if (word.empty() || seen.size() >= kMaxKeywords || !seen.insert(word).second ||
            keywords.size() + word.size() + 1 > kMaxText) {
            continue;
        }
        // Tidy has made spaces of line breaks within a word, so that a break can stand between
        // words.
        keywords += (keywords.empty() ? "" : "\n") + word;
    }
    return keywords;
}

std::optional<long long> Rating(const Exiv2::XmpData& xmp)
{
    const std::string text = XmpText(xmp, "Xmp.xmp.Rating");
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number, and the range is asked in the positive and then negated so
    // that NaN is refused as well. Fractions are rounded, halves away from zero: "4.5" gives 5.
    if (text.empty() || *end != '\0' || !(value >= -1 && value <= 5)) {
        return std::nullopt;
    }
    return std::llround(value);
}

bool IsLeap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // The year is taken to begin in March, which puts the leap day at its end, so January and
    // February belong to the year before. 1970-01-01 has y = 1969, era 4, yoe 369 and doy 306, so
    // doe is 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division rounds towards zero, so 399 is taken off a negative year first to round down; yoe
    // then stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

// The offset is checked but not applied: "2021-05-04T10:20:30" with "+02:00" behind it gives the
// same seconds as without, since pictures are ordered by the clock of the place where they were
// taken.
std::optional<LocalTime> LocalTimeOf(const std::string& taken)
{
    // YYYY-MM-DDTHH:MM:SS, then .digits, then +HH:MM or -HH:MM.
    const std::string& t = taken;
    if (t.size() < 19 || !Digits(t, 0, 4) || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' ||
        !Digits(t, 8, 2) || t[10] != 'T' || !Digits(t, 11, 2) || t[13] != ':' ||
        !Digits(t, 14, 2) || t[16] != ':' || !Digits(t, 17, 2)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        std::size_t digits = 0;
        while (at + 1 + digits < t.size() && Digits(t, at + 1 + digits, 1)) {
            ++digits;
        }
        // A point needs one to nine digits behind it; they are checked and then ignored, as
        // LocalTime counts whole seconds.
        if (digits == 0 || digits > 9) {
            return std::nullopt;
        }
        at += 1 + digits;
    }
    if (at < t.size()) {
        // The offset must end the text exactly. That test comes first and makes the places read
        // after it exist.
        if (t.size() != at + 6 || (t[at] != '+' && t[at] != '-') || !Digits(t, at + 1, 2) ||
            t[at + 3] != ':' || !Digits(t, at + 4, 2) || Number(t, at + 1, 2) > 14 ||
            Number(t, at + 4, 2) > 59) {
            return std::nullopt;
        }
    }
    const int year = Number(t, 0, 4);
    const int month = Number(t, 5, 2);
    const int day = Number(t, 8, 2);
    const int hour = Number(t, 11, 2);
    const int minute = Number(t, 14, 2);
    const int second = Number(t, 17, 2);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it picks from kDays. February gets its 29th day only in a leap
    // year, so 2023-02-29 is refused, and so is a leap second's 60.
    if (year < 1000 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    LocalTime local;
    // DaysFromCivil returns a long long, so the product is worked out in that width.
    // 1970-01-02T00:00:01 gives 1 * 86400 + 1 = 86401.
    local.seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second;
    local.day = t.substr(0, 10);
    return local;
}

// The model often repeats the maker, in other letter case. Make "Acme Corp" with model "ACME X1"
// gives "ACME X1"; with model "X1" it gives "Acme Corp X1". When one of the two is empty the other
// stands alone.
std::string CameraName(const std::string& make, const std::string& model)
{
    if (make.empty() || model.empty()) {
        return make.empty() ? model : make;
    }
    const std::string firstWord = make.substr(0, make.find(' '));
    if (model.size() >= firstWord.size() &&
        strncasecmp(model.c_str(), firstWord.c_str(), firstWord.size()) == 0) {
        return model;
    }
    return make + " " + model;
}

// JPEG XL comes as a bare codestream or inside a container of boxes, and each begins differently.
// Sizes are tested before the bytes, so a short or empty start of a file gives "".
std::string OtherPictureType(const unsigned char* bytes, std::size_t size)
{
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0x0A) {
        return "jxl";
    }
    static const unsigned char kJxlBox[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' '};
    if (size >= sizeof kJxlBox && std::memcmp(bytes, kJxlBox, sizeof kJxlBox) == 0) {
        return "jxl";
    }
    return std::string();
}

std::string IsoMediaType(const unsigned char* bytes, std::size_t size)
{
    // This must come first: the brand is taken from bytes 8 to 11 with no test of size here.
    if (!IsIsoMediaPicture(bytes, size)) {
        return std::string();
    }
    const std::string brand(reinterpret_cast<const char*>(bytes) + 8, 4);
    return brand == "avif" || brand == "avis" ? "avif" : "heif";
}

// The image's metadata must have been read already; this only looks at what it holds. Camera, lens
// and settings come from EXIF first, caption, title and place from XMP first. codePage serves text
// that is not valid UTF-8.
PictureFields ReadPictureFields(Exiv2::Image& image, int codePage)
{
    const Exiv2::ExifData& exif = image.exifData();
    const Exiv2::IptcData& iptc = image.iptcData();
    const Exiv2::XmpData& xmp = image.xmpData();
    PictureFields fields;
    fields.type = TypeName(image.imageType(), exif);
    fields.taken = TakenTime(exif, xmp);
    fields.make = Utf8Text(FirstOf(ExifText(exif, "Exif.Image.Make"), XmpText(xmp, "Xmp.tiff.Make")), codePage);
    fields.model = Utf8Text(FirstOf(ExifText(exif, "Exif.Image.Model"), XmpText(xmp, "Xmp.tiff.Model")), codePage);
    fields.lens = Utf8Text(FirstOf(ExifText(exif, "Exif.Photo.LensModel"), XmpText(xmp, "Xmp.aux.Lens")), codePage);
    fields.focalLength = InRange(Rational(exif, "Exif.Photo.FocalLength"), 0, 100000);
    fields.aperture = Rational(exif, "Exif.Photo.FNumber");
    if (!fields.aperture) {
        if (const std::optional<double> apex = Rational(exif, "Exif.Photo.ApertureValue")) {
            // The APEX value counts in steps of which two double the f-number: 6 gives 2^3, which
            // is f/8. Used only when the f-number itself is absent or malformed.
            fields.aperture = std::pow(2.0, *apex / 2);
        }
    }
    fields.aperture = InRange(fields.aperture, 0, 1000);
    fields.exposure = InRange(Rational(exif, "Exif.Photo.ExposureTime"), 0, 100000);
    fields.iso = InRange(Whole(exif, "Exif.Photo.ISOSpeedRatings"), 1, 10000000);
    fields.width = InRange(std::optional<long long>(image.pixelWidth()), 1, 10000000);
    fields.height = InRange(std::optional<long long>(image.pixelHeight()), 1, 10000000);
    // Both are replaced even when only one is missing, so that a width and a height never come
    // from different sources.
    if (!fields.width || !fields.height) {
        fields.width = InRange(Whole(exif, "Exif.Photo.PixelXDimension"), 1, 10000000);
        fields.height = InRange(Whole(exif, "Exif.Photo.PixelYDimension"), 1, 10000000);
    }
    const int orientation = OrientationOf(exif);
    // 0 stands for no orientation and leaves the field without a value; DecodeFields would refuse
    // it, as it takes 1 to 8.
    if (orientation != 0) {
        fields.orientation = orientation;
    }
    if (const std::optional<GpsPosition> position = PositionOf(exif)) {
        fields.latitude = position->latitude;
        fields.longitude = position->longitude;
    }
    fields.caption = FirstOf(XmpText(xmp, "Xmp.dc.description"),
                             IptcText(iptc, "Iptc.Application2.Caption", codePage));
    fields.title = FirstOf(XmpText(xmp, "Xmp.dc.title"),
                           IptcText(iptc, "Iptc.Application2.ObjectName", codePage));
    fields.keywords = Keywords(xmp, iptc, codePage);
    fields.city = FirstOf(XmpText(xmp, "Xmp.photoshop.City"),
                          IptcText(iptc, "Iptc.Application2.City", codePage));
    fields.country = FirstOf(XmpText(xmp, "Xmp.photoshop.Country"),
                             IptcText(iptc, "Iptc.Application2.CountryName", codePage));
    fields.rating = Rating(xmp);
    return fields;
}

namespace {

// The record's parts: a number as its own eight bytes after one byte that
// says whether it is there; a text as four bytes of length and its bytes.
class RecordWriter {
public:
    // An absent number still writes its value, as zero, so each one takes the same nine bytes. The
    // bytes are in the machine's own order, so writer and reader must agree on it.
    template <typename T>
    void Number(const std::optional<T>& number)
    {
        record_ += number ? '\1' : '\0';
        const T value = number.value_or(T());
        record_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void Text(const std::string& text)
    {
        const std::uint32_t length = static_cast<std::uint32_t>(text.size());
        record_.append(reinterpret_cast<const char*>(&length), sizeof length);
        record_ += text;
    }
    // Moves the record out, so it is to be called once, at the end.
    std::string Take() { return std::move(record_); }

private:
    std::string record_;
};

// Reads a record's parts, each checked as it is taken; once one fails,
// every later one fails too.
class RecordReader {
public:
    RecordReader(const char* data, std::size_t size) : at_(data), end_(data + size) {}

    bool Ok() const { return ok_; }
    bool AtEnd() const { return ok_ && at_ == end_; }

    // A text: "" when empty, else valid UTF-8 of at most kMaxText bytes
    // and, but for keywords' line breaks, no control characters.
    void Text(std::string& text, bool lines = false)
    {
        std::uint32_t length = 0;
        // The stated length is held against both the limit and the bytes left before anything is
        // copied, so a false one can neither read past the end nor ask for much memory.
        if (!Bytes(&length, sizeof length) || length > kMaxText ||
            static_cast<std::size_t>(end_ - at_) < length) {
            ok_ = false;
            return;
        }
        text.assign(at_, length);
        at_ += length;
        ok_ = IsValidUtf8(text.data(), text.size()) &&
              std::none_of(text.begin(), text.end(), [lines](char c) {
                  // Without the cast, the bytes of characters beyond ASCII would be negative where
                  // char is signed, and would count as control characters.
                  return (static_cast<unsigned char>(c) < 0x20 && !(lines && c == '\n')) || c == 0x7F;
              });
    }

    // A number within low and high, or none.
    template <typename T>
    void Number(std::optional<T>& number, T low, T high)
    {
        char present = 0;
        T value = T();
        // The value's bytes are taken even when the number is absent, as the writer put them
        // there; the next part starts after them.
        if (!Bytes(&present, 1) || !Bytes(&value, sizeof value) || (present != 0 && present != 1)) {
            ok_ = false;
            return;
        }
        if (present == 0) {
            number.reset();
            return;
        }
        ok_ = value >= low && value <= high;  // a real that is NaN fails too
        // Set even when out of range, so nothing read is to be used before ok_ has been asked.
        number = value;
    }

private:
    bool Bytes(void* to, std::size_t count)
    {
        // After a failure nothing more is taken, which lets DecodeFields read all parts in a row
        // and ask once at the end.
        if (!ok_ || static_cast<std::size_t>(end_ - at_) < count) {
            ok_ = false;
            return false;
        }
        std::memcpy(to, at_, count);
        at_ += count;
        return true;
    }

    const char* at_;
    const char* end_;
    bool ok_ = true;
};

}  // namespace

// A content type not listed counts as "mp4". Facts that are zero or not stated leave their fields
// without a value, so that the index can tell unknown from zero.
PictureFields ClipFields(const ClipFacts& facts, const std::string& contentType)
{
    PictureFields fields;
    fields.type = contentType == "video/quicktime"    ? "mov"
                  : contentType == "video/3gpp"       ? "3gp"
                  : contentType == "video/webm"       ? "webm"
                  : contentType == "video/x-matroska" ? "mkv"
                                                      : "mp4";
    // Both or neither, as one side alone is of no use.
    if (facts.width > 0 && facts.height > 0) {
        fields.width = facts.width;
        fields.height = facts.height;
    }
    // The clockwise turn to show it upright, as EXIF states the same turn.
    fields.orientation = facts.rotation == 90 ? 6 : facts.rotation == 180 ? 3 : facts.rotation == 270 ? 8 : 1;
    if (facts.duration > 0) {
        fields.duration = facts.duration;
    }
    if (facts.frameRate > 0) {
        fields.frameRate = facts.frameRate;
    }
    const std::time_t seconds = static_cast<std::time_t>(facts.time);
    std::tm utc {};
    char text[32];
    // The time is turned into UTC and says so by its offset. The text has 25 characters and fits;
    // when any step fails, taken stays empty.
    if (facts.hasTime && gmtime_r(&seconds, &utc) != nullptr &&
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc) != 0) {
        fields.taken = text;
    }
    if (facts.hasPlace) {
        fields.latitude = facts.latitude;
        fields.longitude = facts.longitude;
    }
    return fields;
}

// Parts carry no names, so their order here must match DecodeFields exactly: ten texts, seven
// reals, five whole numbers. With every field empty the record is 10 * 4 + 12 * 9 = 148 bytes
// long.
std::string EncodeFields(const PictureFields& fields)
{
    RecordWriter out;
    for (const std::string* text : {&fields.type, &fields.taken, &fields.make, &fields.model, &fields.lens,
                                    &fields.caption, &fields.title, &fields.keywords, &fields.city,
                                    &fields.country}) {
        out.Text(*text);
    }
    for (const std::optional<double>* real : {&fields.focalLength, &fields.aperture, &fields.exposure,
                                              &fields.latitude, &fields.longitude, &fields.duration,
                                              &fields.frameRate}) {
        out.Number(*real);
    }
    for (const std::optional<long long>* whole : {&fields.iso, &fields.width, &fields.height,
                                                  &fields.orientation, &fields.rating}) {
        out.Number(*whole);
    }
    return out.Take();
}

// Reads everything first and judges afterwards: a record that is too short, has bytes left over or
// holds one bad part gives nothing, not a half-filled result.
std::optional<PictureFields> DecodeFields(const char* data, std::size_t size)
{
    RecordReader in(data, size);
    PictureFields f;
    in.Text(f.type);
    in.Text(f.taken);
    in.Text(f.make);
    in.Text(f.model);
    in.Text(f.lens);
    in.Text(f.caption);
    in.Text(f.title);
    // Keywords alone may hold line breaks, which part them.
    in.Text(f.keywords, true);
    in.Text(f.city);
    in.Text(f.country);
    // The limits must let through whatever ReadPictureFields can give, since a number outside them
    // loses the whole record and not just its field. They are wider only in taking 0 for reals.
    in.Number(f.focalLength, 0.0, 100000.0);
    in.Number(f.aperture, 0.0, 1000.0);
    in.Number(f.exposure, 0.0, 100000.0);
    in.Number(f.latitude, -90.0, 90.0);
    in.Number(f.longitude, -180.0, 180.0);
    in.Number(f.duration, 0.0, 1e7);
    in.Number(f.frameRate, 0.0, 1000.0);
    in.Number(f.iso, 1LL, 10000000LL);
    in.Number(f.width, 1LL, 10000000LL);
    in.Number(f.height, 1LL, 10000000LL);
    in.Number(f.orientation, 1LL, 8LL);
    in.Number(f.rating, -1LL, 5LL);
    const bool typeKnown = std::any_of(std::begin(kTypes), std::end(kTypes),
                                       [&f](const char* type) { return f.type == type; });
    // Rules beyond a single part: an empty type is refused like an unknown one, a time must be one
    // LocalTimeOf can read, and latitude and longitude come together or not at all.
    if (!in.AtEnd() || !typeKnown || (!f.taken.empty() && !LocalTimeOf(f.taken)) ||
        f.latitude.has_value() != f.longitude.has_value()) {
        return std::nullopt;
    }
    return f;
}

}  // namespace index
}  // namespace refhost
