// The Range header read for a file of a known size, and If-Range judged
// against an answer's validators.
#include "server/byte_range.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using webapid::ByteRange;

// Checks how a Range header and a file size become a part, the whole file or a refusal, how that
// choice is written as Content-Range, and when If-Range lets the range stand. The range table is
// walked in one loop whose checks don't stop at a failure, so each message carries the header it
// belongs to. The Content-Range test feeds the chosen range straight into the writer, so it relies
// on both.
struct RangeCase {
    const char* header;
    long long size;
    ByteRange::Kind kind;
    long long first, length;
};

// Both ends of a range are inclusive, so 0-99 has length 99 - 0 + 1 = 100. An end past the file is
// cut to the last byte: 900-5000 of 1000 gives 900 to 999. A suffix longer than the file starts at
// 0. Numbers too large for the integer type act as very large ones: as an end they are cut, as a
// start they are past the file. The empty item after the comma in "5-9," is ignored, and a
// reversed range such as 5-1 gives the whole file, not a 416.
const RangeCase kRanges[] = {
    {"bytes=0-99", 1000, ByteRange::Kind::Part, 0, 100},
    {"bytes=100-199", 1000, ByteRange::Kind::Part, 100, 100},
    {"BYTES=100-199", 1000, ByteRange::Kind::Part, 100, 100},
    {" bytes=100-199 ", 1000, ByteRange::Kind::Part, 100, 100},
    {"bytes=900-", 1000, ByteRange::Kind::Part, 900, 100},
    {"bytes=900-5000", 1000, ByteRange::Kind::Part, 900, 100},
    {"bytes=999-999", 1000, ByteRange::Kind::Part, 999, 1},
    {"bytes=-100", 1000, ByteRange::Kind::Part, 900, 100},
    {"bytes=-5000", 1000, ByteRange::Kind::Part, 0, 1000},
    {"bytes=0-99999999999999999999999", 1000, ByteRange::Kind::Part, 0, 1000},
    {"bytes=5-9,", 1000, ByteRange::Kind::Part, 5, 5},
    // Past the end, a suffix of nothing, any range of an empty file: 416.
    {"bytes=1000-", 1000, ByteRange::Kind::Unsatisfiable, 0, 0},
    {"bytes=1000-1100", 1000, ByteRange::Kind::Unsatisfiable, 0, 0},
    {"bytes=99999999999999999999999-", 1000, ByteRange::Kind::Unsatisfiable, 0, 0},
    {"bytes=-0", 1000, ByteRange::Kind::Unsatisfiable, 0, 0},
    {"bytes=0-0", 0, ByteRange::Kind::Unsatisfiable, 0, 0},
    {"bytes=-10", 0, ByteRange::Kind::Unsatisfiable, 0, 0},
    // Several ranges, other units and broken sets: the whole file.
    {"bytes=0-9,20-29", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=0-9, 0-9", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=5-1", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=-", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=a-b", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=1-2x", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=+1-2", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes=--1", 1000, ByteRange::Kind::Whole, 0, 0},
    {"items=0-9", 1000, ByteRange::Kind::Whole, 0, 0},
    {"bytes 0-9", 1000, ByteRange::Kind::Whole, 0, 0},
    {"", 1000, ByteRange::Kind::Whole, 0, 0},
};

TEST(ByteRangeTest, ServesOneRangeAndRefusesOnePastTheEnd)
{
    for (const RangeCase& c : kRanges) {
        const ByteRange range = webapid::ChooseByteRange(c.header, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.header;
        // Position and length are compared for a part only; the zeros in the other rows are not
        // checked.
        if (c.kind == ByteRange::Kind::Part) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.length, c.length) << c.header;
            EXPECT_LE(range.first + range.length, c.size) << c.header;
        }
    }
}

TEST(ByteRangeTest, AHeaderOfManyRangesIsTheWholeFile)
{
    std::string header = "bytes=0-0";
    for (int i = 1; i < 100000; ++i) {
        header += "," + std::to_string(i) + "-" + std::to_string(i);
    }
    // All the 100000 one-byte ranges lie inside the 1048576 bytes given as the size, so the result
    // comes from their number and not from a range past the end.
    EXPECT_EQ(webapid::ChooseByteRange(header, 1 << 20).kind, ByteRange::Kind::Whole);
}

TEST(ByteRangeTest, ContentRangeNamesTheBytesAndTheLength)
{
    EXPECT_EQ(webapid::ContentRange(webapid::ChooseByteRange("bytes=100-199", 1000), 1000),
              "bytes 100-199/1000");
    // Byte 2000 is past a file of 1000, so no range can be named: a star takes its place and the
    // length is still given.
    EXPECT_EQ(webapid::ContentRange(webapid::ChooseByteRange("bytes=2000-", 1000), 1000),
              "bytes */1000");
}

TEST(IfRangeTest, OnlyTheSameStrongTagOrDateHolds)
{
    const std::string etag = "\"1a-2b-3c\"";
    const std::string date = "Fri, 01 May 2026 10:20:30 GMT";
    // No If-Range lets the range stand. A weak tag fails even when its quoted part is the same, a
    // date one second later fails, and neither a star nor a list containing the right tag is
    // accepted.
    const struct {
        const char* ifRange;
        bool holds;
    } cases[] = {
        {"", true},
        {"\"1a-2b-3c\"", true},
        {"Fri, 01 May 2026 10:20:30 GMT", true},
        {"\"1a-2b-3d\"", false},
        {"W/\"1a-2b-3c\"", false},
        {"Fri, 01 May 2026 10:20:31 GMT", false},
        {"*", false},
        {"\"1a-2b-3c\", \"x\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webapid::IfRangeHolds(c.ifRange, etag, date), c.holds) << c.ifRange;
    }
    // An answer without a tag can't match a tag, and one without a date can't match a date, even
    // when its other validator is present.
    EXPECT_FALSE(webapid::IfRangeHolds("\"x\"", "", date));
    EXPECT_FALSE(webapid::IfRangeHolds(date, etag, ""));
}

}  // namespace
