#include "refhost/index/picture_fields.h"

#include "host/codepage.h"
#include "refhost/pictures/clip_file.h"
#include "refhost/pictures/gps_position.h"
#include "refhost/pictures/iso_media_brand.h"
#include "refhost/pictures/picture_file.h"
#include "refhost/text/utf8.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <climits>
#include <cmath>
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

const char* const kTypes[] = {"jpeg", "tiff", "raw", "png", "gif", "bmp", "psd", "tga",
                              "jp2", "pgf", "webp", "exv", "heif", "avif", "jxl", "other",
                              "mp4", "mov", "3gp", "webm", "mkv"};

// text without what follows a NUL, with white space (new lines included)
// run together into one space and none at either end.
std::string Tidy(const std::string& text)
{
    std::string tidy;
    bool space = false;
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

int Number(const std::string& text, std::size_t at, std::size_t count)
{
    return std::atoi(text.substr(at, count).c_str());
}

// An EXIF time ("YYYY:MM:DD HH:MM:SS") with its sub-seconds ("25") and
// offset ("+02:00") in ISO form; "" when it is no time.
std::string ExifTime(const std::string& time, const std::string& subSeconds,
                     const std::string& offset)
{
    if (time.size() < 19 || time[4] != ':' || time[7] != ':' || time[10] != ' ' ||
        time[13] != ':' || time[16] != ':') {
        return std::string();
    }
    std::string iso = time.substr(0, 19);
    iso[4] = '-';
    iso[7] = '-';
    iso[10] = 'T';
    const std::string sub = Tidy(subSeconds);
    if (!sub.empty() && sub.size() <= 9 && Digits(sub, 0, sub.size())) {
        iso += "." + sub;
    }
    const std::string zone = Tidy(offset);
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) &&
        zone[3] == ':' && Digits(zone, 4, 2)) {
        iso += zone;
    }
    return LocalTimeOf(iso) ? iso : std::string();
}

// An XMP date ("YYYY-MM-DDTHH:MM[:SS[.s]][Z|+HH:MM]") in the same form;
// "" for a date without a time or no date.
std::string XmpTime(const std::string& date)
{
    std::string iso = Tidy(date);
    if (iso.size() == 16 || (iso.size() > 16 && (iso[16] == 'Z' || iso[16] == '+' || iso[16] == '-'))) {
        iso.insert(16, ":00");
    }
    if (iso.size() > 19 && iso.back() == 'Z') {
        iso.back() = '+';
        iso += "00:00";
    }
    return LocalTimeOf(iso) ? iso : std::string();
}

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
    for (const Exiv2::Iptcdatum& datum : iptc) {
        if (datum.key() == "Iptc.Application2.Keywords") {
            words.push_back(Utf8Text(datum.toString(), codePage));
        }
    }
    std::set<std::string> seen;
    std::string keywords;
    for (const std::string& word : words) {
        if (word.empty() || seen.size() >= kMaxKeywords || !seen.insert(word).second ||
            keywords.size() + word.size() + 1 > kMaxText) {
            continue;
        }
        keywords += (keywords.empty() ? "" : "\n") + word;
    }
    return keywords;
}

std::optional<long long> Rating(const Exiv2::XmpData& xmp)
{
    const std::string text = XmpText(xmp, "Xmp.xmp.Rating");
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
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
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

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
        if (digits == 0 || digits > 9) {
            return std::nullopt;
        }
        at += 1 + digits;
    }
    if (at < t.size()) {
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
    if (year < 1000 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    LocalTime local;
    local.seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second;
    local.day = t.substr(0, 10);
    return local;
}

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
    if (!IsIsoMediaPicture(bytes, size)) {
        return std::string();
    }
    const std::string brand(reinterpret_cast<const char*>(bytes) + 8, 4);
    return brand == "avif" || brand == "avis" ? "avif" : "heif";
}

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
            fields.aperture = std::pow(2.0, *apex / 2);
        }
    }
    fields.aperture = InRange(fields.aperture, 0, 1000);
    fields.exposure = InRange(Rational(exif, "Exif.Photo.ExposureTime"), 0, 100000);
    fields.iso = InRange(Whole(exif, "Exif.Photo.ISOSpeedRatings"), 1, 10000000);
    fields.width = InRange(std::optional<long long>(image.pixelWidth()), 1, 10000000);
    fields.height = InRange(std::optional<long long>(image.pixelHeight()), 1, 10000000);
    if (!fields.width || !fields.height) {
        fields.width = InRange(Whole(exif, "Exif.Photo.PixelXDimension"), 1, 10000000);
        fields.height = InRange(Whole(exif, "Exif.Photo.PixelYDimension"), 1, 10000000);
    }
    const int orientation = OrientationOf(exif);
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

void PutText(Json::Value& out, const char* key, const std::string& text)
{
    if (!text.empty()) {
        out[key] = text;
    }
}

template <typename T>
void PutNumber(Json::Value& out, const char* key, const std::optional<T>& number)
{
    if (number) {
        out[key] = static_cast<T>(*number);
    }
}

// A text member: absent is "", else valid UTF-8 of at most kMaxText bytes
// and, but for keywords' line breaks, no control characters.
bool TakeText(const Json::Value& in, const char* key, std::string& text, bool lines = false)
{
    const Json::Value& value = in[key];
    if (value.isNull()) {
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    text = value.asString();
    if (text.empty() || text.size() > kMaxText || !IsValidUtf8(text.data(), text.size())) {
        return false;
    }
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) < 0x20 && !(lines && c == '\n')) || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool TakeReal(const Json::Value& in, const char* key, std::optional<double>& number, double low,
              double high)
{
    const Json::Value& value = in[key];
    if (value.isNull()) {
        return true;
    }
    if (!value.isDouble() && !value.isIntegral()) {
        return false;
    }
    const double real = value.asDouble();
    if (!std::isfinite(real) || real < low || real > high) {
        return false;
    }
    number = real;
    return true;
}

bool TakeWhole(const Json::Value& in, const char* key, std::optional<long long>& number,
               long long low, long long high)
{
    const Json::Value& value = in[key];
    if (value.isNull()) {
        return true;
    }
    if (!value.isInt64() || value.asInt64() < low || value.asInt64() > high) {
        return false;
    }
    number = value.asInt64();
    return true;
}

const char* const kMembers[] = {"type", "taken", "make", "model", "lens", "focal_length",
                                "aperture", "exposure", "iso", "width", "height", "orientation",
                                "rating", "latitude", "longitude", "caption", "title",
                                "keywords", "city", "country", "duration", "frame_rate"};

}  // namespace

PictureFields ClipFields(const ClipFacts& facts, const std::string& contentType)
{
    PictureFields fields;
    fields.type = contentType == "video/quicktime"    ? "mov"
                  : contentType == "video/3gpp"       ? "3gp"
                  : contentType == "video/webm"       ? "webm"
                  : contentType == "video/x-matroska" ? "mkv"
                                                      : "mp4";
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

Json::Value EncodeFields(const PictureFields& fields)
{
    Json::Value out(Json::objectValue);
    out["type"] = fields.type;
    PutText(out, "taken", fields.taken);
    PutText(out, "make", fields.make);
    PutText(out, "model", fields.model);
    PutText(out, "lens", fields.lens);
    PutNumber(out, "focal_length", fields.focalLength);
    PutNumber(out, "aperture", fields.aperture);
    PutNumber(out, "exposure", fields.exposure);
    PutNumber<Json::Int64>(out, "iso", fields.iso);
    PutNumber<Json::Int64>(out, "width", fields.width);
    PutNumber<Json::Int64>(out, "height", fields.height);
    PutNumber<Json::Int64>(out, "orientation", fields.orientation);
    PutNumber<Json::Int64>(out, "rating", fields.rating);
    PutNumber(out, "latitude", fields.latitude);
    PutNumber(out, "longitude", fields.longitude);
    PutText(out, "caption", fields.caption);
    PutText(out, "title", fields.title);
    PutText(out, "keywords", fields.keywords);
    PutText(out, "city", fields.city);
    PutText(out, "country", fields.country);
    PutNumber(out, "duration", fields.duration);
    PutNumber(out, "frame_rate", fields.frameRate);
    return out;
}

std::optional<PictureFields> DecodeFields(const Json::Value& in)
{
    if (!in.isObject()) {
        return std::nullopt;
    }
    for (const std::string& name : in.getMemberNames()) {
        bool known = false;
        for (const char* member : kMembers) {
            known = known || name == member;
        }
        if (!known) {
            return std::nullopt;
        }
    }
    PictureFields f;
    bool typeKnown = false;
    if (in["type"].isString()) {
        for (const char* type : kTypes) {
            typeKnown = typeKnown || in["type"].asString() == type;
        }
    }
    if (!typeKnown) {
        return std::nullopt;
    }
    f.type = in["type"].asString();
    const bool ok =
        TakeText(in, "taken", f.taken) && (f.taken.empty() || LocalTimeOf(f.taken)) &&
        TakeText(in, "make", f.make) && TakeText(in, "model", f.model) &&
        TakeText(in, "lens", f.lens) && TakeReal(in, "focal_length", f.focalLength, 0, 100000) &&
        TakeReal(in, "aperture", f.aperture, 0, 1000) &&
        TakeReal(in, "exposure", f.exposure, 0, 100000) &&
        TakeWhole(in, "iso", f.iso, 1, 10000000) && TakeWhole(in, "width", f.width, 1, 10000000) &&
        TakeWhole(in, "height", f.height, 1, 10000000) &&
        TakeWhole(in, "orientation", f.orientation, 1, 8) &&
        TakeWhole(in, "rating", f.rating, -1, 5) &&
        TakeReal(in, "latitude", f.latitude, -90, 90) &&
        TakeReal(in, "longitude", f.longitude, -180, 180) &&
        f.latitude.has_value() == f.longitude.has_value() && TakeText(in, "caption", f.caption) &&
        TakeText(in, "title", f.title) && TakeText(in, "keywords", f.keywords, true) &&
        TakeText(in, "city", f.city) && TakeText(in, "country", f.country) &&
        TakeReal(in, "duration", f.duration, 0, 1e7) && TakeReal(in, "frame_rate", f.frameRate, 0, 1000);
    if (!ok) {
        return std::nullopt;
    }
    return f;
}

}  // namespace index
}  // namespace refhost
