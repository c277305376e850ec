/*
 * Turns the untrusted JSON parameters of a search into a checked filter, a sort order with its
 * window, and a zoom. The three Read functions at the end pull each parameter through small typed
 * readers, which return nothing or a fallback for an absent value and throw SearchBadParameter for
 * an unusable one. The first bad parameter therefore ends the read, and no half-filled result is
 * returned. Dates go through ParseLocalTime, which does its own calendar arithmetic and consults
 * no time zone. No state is kept between calls; the one order that matters is that "near" is read
 * before "box".
 */
#include "refhost/index/search_filter.h"

#include "host/webapi.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace refhost {
namespace index {

namespace {

// Folds only ASCII A to Z, independent of the locale. The second argument must already be lower
// case, since it is compared as it stands.
bool EqualsIgnoringCase(const std::string& text, const char* lower)
{
    std::size_t i = 0;
    for (; i < text.size() && lower[i] != '\0'; ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower[i]) {
            return false;
        }
    }
    // Both must end together: "des" stops after three characters with the "c" of "desc" left over,
    // so a mere prefix is no match.
    return i == text.size() && lower[i] == '\0';
}

// A text parameter: nothing when absent (null counts as absent).
std::optional<std::string> Text(const Json::Value& params, const char* name)
{
    // On a const value, looking up a missing member gives null and adds nothing, so absent and
    // null take the same path.
    const Json::Value& value = params[name];
    if (value.isNull()) {
        return std::nullopt;
    }
    if (!value.isString()) {
        // The exception keeps this pointer and does not copy the text, so name must outlive it.
        // Every caller here passes a string literal.
        throw SearchBadParameter(name);
    }
    return value.asString();
}

// A name matched as stored (camera, lens): not empty, at most 200 bytes.
std::optional<std::string> Name(const Json::Value& params, const char* name)
{
    std::optional<std::string> text = Text(params, name);
    // A zero byte is refused because a JSON string may carry one in its middle, where code that
    // reads C strings would stop short.
    if (text && (text->empty() || text->size() > 200 || text->find('\0') != std::string::npos)) {
        throw SearchBadParameter(name);
    }
    return text;
}

// A decimal number written out in full: sign, digits, a point and digits;
// no exponent, blanks, "inf" or "nan".
std::optional<double> Decimal(const std::string& text)
{
    // Skips one leading sign. A lone sign then leaves no digits and is refused below.
    std::size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // Digits may stand on either side of the point alone, so ".5" and "5." pass while "", "-" and
    // "." do not. With at most 64 characters the value stays far inside the range of a double.
    if (digits == 0 || text.size() > 64) {
        return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
}

// A whole number from low to high, as a JSON number or its decimal text.
std::optional<std::int64_t> Whole(const Json::Value& params, const char* name, std::int64_t low,
                                  std::int64_t high)
{
    const Json::Value& value = params[name];
    if (value.isNull()) {
        return std::nullopt;
    }
    std::int64_t number = 0;
    if (value.isInt64()) {
        number = value.asInt64();
    } else if (value.isString()) {
        const std::string text = value.asString();
        const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
        // A minus sign alone or an empty text has nothing after start. At most 18 characters means
        // at most 18 digits, which fit in 64 bits, so strtoll cannot overflow. Unlike Decimal, a
        // leading "+" is refused.
        if (text.size() == start || text.size() > 18 ||
            text.find_first_not_of("0123456789", start) != std::string::npos) {
            throw SearchBadParameter(name);
        }
        number = std::strtoll(text.c_str(), nullptr, 10);
    } else {
        // Fractions, texts of other shapes, numbers beyond 64 bits, true ...
        throw SearchBadParameter(name);
    }
    // Both ways of sending the number meet here, so the range holds for JSON numbers and texts
    // alike.
    if (number < low || number > high) {
        throw SearchBadParameter(name);
    }
    return number;
}

// A yes or no, as a JSON boolean or its text "true" or "false"; absent is
// fallback.
bool Flag(const Json::Value& params, const char* name, bool fallback)
{
    const Json::Value& value = params[name];
    if (value.isNull()) {
        return fallback;
    }
    if (value.isBool()) {
        return value.asBool();
    }
    if (value.isString() && (value.asString() == "true" || value.asString() == "false")) {
        return value.asString() == "true";
    }
    throw SearchBadParameter(name);
}

// "a,b,c" of count decimal numbers.
std::optional<std::vector<double>> Numbers(const Json::Value& params, const char* name,
                                           std::size_t count)
{
    const std::optional<std::string> text = Text(params, name);
    if (!text) {
        return std::nullopt;
    }
    std::vector<double> numbers;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = text->find(',', start);
        // An empty piece, as in "1,,2" or after the last comma of "1,2,", reaches Decimal as ""
        // and is refused. Blanks around the commas are refused too.
        const std::optional<double> number =
            Decimal(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!number || !std::isfinite(*number)) {
            throw SearchBadParameter(name);
        }
        numbers.push_back(*number);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Checked once all pieces are read, so callers may index the result up to count without a
    // check of their own.
    if (numbers.size() != count) {
        throw SearchBadParameter(name);
    }
    return numbers;
}

bool IsLatitude(double value)
{
    return value >= -90 && value <= 90;
}

bool IsLongitude(double value)
{
    return value >= -180 && value <= 180;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of its year.
    year -= month <= 2 ? 1 : 0;
    // An era is 400 years, after which the calendar repeats. The shift by 399 makes the division
    // round down for negative years too.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // March becomes month 0 and February month 11; the 153 and 5 spread the uneven month lengths.
    // For 1970-01-01 the month is 10, giving (1530 + 2) / 5 = 306 days.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days. For 1970-01-01 the year is 1969, era 4, year of era 369 and day of
    // era 135080; 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The month must be 1 to 12, as it indexes the table; ParseLocalTime checks that range before it
// calls.
unsigned DaysInMonth(std::int64_t year, unsigned month)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// count digits of text at position at, as a number; -1 when they are not.
int Digits(const std::string& text, std::size_t at, std::size_t count)
{
    if (at + count > text.size()) {
        return -1;
    }
    int number = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        number = number * 10 + (text[i] - '0');
    }
    return number;
}

// An empty text is not absent: ParseLocalTime refuses it, so it throws.
std::optional<std::int64_t> Time(const Json::Value& params, const char* name, bool last)
{
    const std::optional<std::string> text = Text(params, name);
    if (!text) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> seconds = ParseLocalTime(*text, last);
    if (!seconds) {
        throw SearchBadParameter(name);
    }
    return seconds;
}

}  // namespace

std::optional<std::int64_t> ParseLocalTime(const std::string& text, bool last)
{
    // Fields in order: year, month, day, hour, minute, second, each with the
    // separator before it and its range.
    struct Field {
        char separator;
        std::size_t digits;
        int low;
        int high;
    };
    static const Field kFields[] = {{'\0', 4, 1, 9999}, {'-', 2, 1, 12}, {'-', 2, 1, 31},
                                    {'T', 2, 0, 23},    {':', 2, 0, 59}, {':', 2, 0, 59}};
    // Parts left out keep these values, so "2024" starts on January 1 at midnight.
    int values[6] = {0, 1, 1, 0, 0, 0};
    std::size_t at = 0;
    std::size_t given = 0;
    for (const Field& field : kFields) {
        // The text may end after a whole field only. In "2024-" the separator is still there, so
        // the month is tried and fails.
        if (at == text.size()) {
            break;
        }
        if (field.separator != '\0') {
            const bool timeSeparator = field.separator == 'T' && text[at] == ' ';
            if (text[at] != field.separator && !timeSeparator) {
                return std::nullopt;
            }
            ++at;
        }
        const int value = Digits(text, at, field.digits);
        // Digits gives -1 for missing or wrong characters, below every low, so this one test
        // catches both bad digits and bad ranges.
        if (value < field.low || value > field.high) {
            return std::nullopt;
        }
        values[given++] = value;
        at += field.digits;
    }
    // A time needs its minutes; a fraction follows the seconds only.
    if (given == 0 || given == 4) {
        return std::nullopt;
    }
    if (at < text.size()) {
        // The fraction is a point and one to nine digits. It is checked but adds nothing to the
        // result, which is in whole seconds.
        if (given != 6 || text[at] != '.' || at + 1 == text.size() || text.size() - at > 10 ||
            text.find_first_not_of("0123456789", at + 1) != std::string::npos) {
            return std::nullopt;
        }
    }
    const unsigned month = static_cast<unsigned>(values[1]);
    // The table allows 31 days for every month; this refuses dates such as 2023-02-29.
    if (static_cast<unsigned>(values[2]) > DaysInMonth(values[0], month)) {
        return std::nullopt;
    }
    std::int64_t seconds = DaysFromCivil(values[0], month, static_cast<unsigned>(values[2])) * 86400 +
                           values[3] * 3600 + values[4] * 60 + values[5];
    if (last) {
        // The last second of what the text names: the year, month, day,
        // minute or second.
        switch (given) {
        case 1:
            // Goes to the next year's start and one second back, which takes care of leap years:
            // "2024" gives 1735689600 - 1 = 1735689599.
            seconds = DaysFromCivil(values[0] + 1, 1, 1) * 86400 - 1;
            break;
        case 2:
            // The day defaulted to 1, so seconds is the month's start; "2024-02" adds 29 days less
            // one second.
            seconds += static_cast<std::int64_t>(DaysInMonth(values[0], month)) * 86400 - 1;
            break;
        case 3:
            seconds += 86399;
            break;
        case 5:
            seconds += 59;
            break;
        default:
            break;
        }
    }
    return seconds;
}

SearchFilter ReadSearchFilter(const Json::Value& params)
{
    SearchFilter filter;
    if (const std::optional<std::string> text = Text(params, "text")) {
        if (text->size() > 1000) {
            throw SearchBadParameter("text");
        }
        filter.words = WordsQuery(*text);
    }
    filter.camera = Name(params, "camera");
    filter.lens = Name(params, "lens");
    filter.from = Time(params, "from", false);
    // Passing true makes the end inclusive: "to" of "2024-05-01" reaches 23:59:59 of that day.
    filter.to = Time(params, "to", true);

    if (const auto near = Numbers(params, "near", 3)) {
        const std::vector<double>& n = *near;
        if (!IsLatitude(n[0]) || !IsLongitude(n[1]) || !(n[2] > 0 && n[2] <= 20040)) {
            throw SearchBadParameter("near");
        }
        filter.near = SearchCircle{n[0], n[1], n[2]};
    }
    if (const auto box = Numbers(params, "box", 4)) {
        const std::vector<double>& b = *box;
        // South may not lie above north, but west may exceed east, for a box across the
        // antimeridian. A circle and a box exclude each other, and the error then names "box";
        // this relies on "near" having been read already.
        if (!IsLatitude(b[0]) || !IsLongitude(b[1]) || !IsLatitude(b[2]) || !IsLongitude(b[3]) ||
            b[0] > b[2] || filter.near) {
            throw SearchBadParameter("box");
        }
        filter.box = SearchBox{b[0], b[1], b[2], b[3]};
    }
    if (const auto rating = Whole(params, "rating", -1, 5)) {
        filter.rating = static_cast<int>(*rating);
    }
    filter.type = Text(params, "type");
    // Capitals are refused, not folded: "JPEG" throws where "jpeg" passes.
    if (filter.type && (filter.type->empty() || filter.type->size() > 16 ||
                        filter.type->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") !=
                            std::string::npos)) {
        throw SearchBadParameter("type");
    }
    if (const std::optional<std::string> folder = Text(params, "folder")) {
        const std::string path = WebUtils::Hex2Bin(*folder);
        // The leading slash is required of the converted path, not of the text as sent. An empty
        // result is tested first and refused.
        if (path.empty() || path[0] != '/') {
            throw SearchBadParameter("folder");
        }
        filter.folder = path;
    }
    filter.below = Flag(params, "below", true);
    return filter;
}

SearchWindow ReadSearchWindow(const Json::Value& params)
{
    SearchWindow window;
    if (const std::optional<std::string> sortBy = Text(params, "sort_by")) {
        if (*sortBy == "taken") {
            window.sortBy = SearchSort::Taken;
        } else if (*sortBy == "name") {
            window.sortBy = SearchSort::Name;
        } else if (*sortBy == "size") {
            window.sortBy = SearchSort::Size;
        } else if (*sortBy == "mtime") {
            window.sortBy = SearchSort::Mtime;
        } else {
            throw SearchBadParameter("sort_by");
        }
    }
    if (const std::optional<std::string> direction = Text(params, "sort_direction")) {
        // The direction is taken in any case, while "sort_by" must match exactly. "asc" needs no
        // assignment, since ascending is the default.
        if (EqualsIgnoringCase(*direction, "desc")) {
            window.descending = true;
        } else if (!EqualsIgnoringCase(*direction, "asc")) {
            throw SearchBadParameter("sort_direction");
        }
    }
    // The lower bound of 0 makes the cast to unsigned safe, here and for the limit.
    window.offset = static_cast<std::uint64_t>(
        Whole(params, "offset", 0, std::int64_t(1) << 40).value_or(0));
    // A limit above kMostItems throws and is not cut down to it; 0 is accepted.
    window.limit = static_cast<std::uint64_t>(
        Whole(params, "limit", 0, static_cast<std::int64_t>(kMostItems)).value_or(500));
    window.counted = Flag(params, "total", true);
    return window;
}

int ReadZoom(const Json::Value& params)
{
    const std::optional<std::int64_t> zoom = Whole(params, "zoom", 0, 20);
    // Here absence is an error as well, reported just like a zoom out of range.
    if (!zoom) {
        throw SearchBadParameter("zoom");
    }
    return static_cast<int>(*zoom);
}

}  // namespace index
}  // namespace refhost
