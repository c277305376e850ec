// The code-page service: the system code page from the configuration, the
// conversions to UTF-8 and the strict UTF-8 test.
#include "host/codepage.h"
#include "refhost/config/host_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Table-driven checks of three calls: conversion from a numbered code page to UTF-8, the UTF-8
// test and the lookup of the system code page. Rows that must convert also have their output
// passed to the UTF-8 test, so the two calls are held to agree. Rows that must fail are only asked
// for a negative result, whatever its value. The lookup depends on the host configuration
// installed just before it, while the conversions name their code page in the call.
struct Conversion {
    const char* name;
    int codePage;
    std::string text;
    std::string utf8;
};

class ConversionTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConversionTest, ConvertsToUtf8)
{
    const Conversion& c = GetParam();
    // The fill of 'X' makes a missing terminator show: the string built from the buffer ends at
    // the first NUL, so in a zeroed buffer the check would pass even if the call wrote none.
    std::vector<char> out(64, 'X');
    const int written = VLIBCUnicodeStrCPToUTF8(c.codePage, c.text.c_str(), out.data(),
                                                static_cast<int>(out.size()));
    // The count returned is in bytes and leaves out the NUL. For Cp1252 the input has 6 bytes,
    // \xe9 grows to two and \x80 to three, so 9 is expected.
    ASSERT_EQ(written, static_cast<int>(c.utf8.size()));
    EXPECT_EQ(std::string(out.data()), c.utf8);
    EXPECT_NE(VLIBCUnicodeIsUTF8(out.data()), 0);

    // Exactly large enough (NUL included) is enough; one byte less is not.
    std::vector<char> exact(c.utf8.size() + 1);
    EXPECT_EQ(VLIBCUnicodeStrCPToUTF8(c.codePage, c.text.c_str(), exact.data(),
                                      static_cast<int>(exact.size())),
              written);
    // For EmptyText this passes a size of 0, so even an empty result needs room for its NUL.
    EXPECT_LT(VLIBCUnicodeStrCPToUTF8(c.codePage, c.text.c_str(), exact.data(),
                                      static_cast<int>(exact.size()) - 1),
              0);
}

const Conversion kConversions[] = {
    {"Cp874Thai", 874, "\xa1", "\xe0\xb8\x81"},
    {"Cp932Japanese", 932, "\x82\xa0", "\xe3\x81\x82"},
    {"Cp936Chinese", 936, "\xc4\xe3", "\xe4\xbd\xa0"},
    {"Cp949Korean", 949, "\xb0\xa1", "\xea\xb0\x80"},
    {"Cp950Chinese", 950, "\xa4\xa4", "\xe4\xb8\xad"},
    {"Cp1250", 1250, "\x8a", "\xc5\xa0"},
    {"Cp1251", 1251, "\xc0", "\xd0\x90"},
    {"Cp1252", 1252, "caf\xe9 \x80", "caf\xc3\xa9 \xe2\x82\xac"},
    {"Cp1253", 1253, "\xc1", "\xce\x91"},
    {"Cp1254", 1254, "\xd0", "\xc4\x9e"},
    {"Cp1255", 1255, "\xe0", "\xd7\x90"},
    {"Cp1256", 1256, "\xc7", "\xd8\xa7"},
    {"Cp1257", 1257, "\xc0", "\xc4\x84"},
    {"Cp1258", 1258, "\xc3", "\xc4\x82"},
    {"Utf8Copied", 42, "h\xc3\xa9", "h\xc3\xa9"},
    {"EmptyText", 1252, "", ""},
};

// The row's name becomes part of the test's name, so gtest needs it to be unique within the table
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(CodePages, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const ::testing::TestParamInfo<Conversion>& info) { return info.param.name; });

struct Failure {
    const char* name;
    int codePage;
    std::string text;
    int outSize;
};

class ConversionFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(ConversionFailureTest, IsNegative)
{
    const Failure& c = GetParam();
    // The buffer keeps 64 bytes in every row; only the size passed to the call varies.
    std::vector<char> out(64);
    EXPECT_LT(VLIBCUnicodeStrCPToUTF8(c.codePage, c.text.c_str(), out.data(), c.outSize), 0);
}

// The small sizes miss by the NUL alone: in BufferTooSmall two bytes of \x80 become three bytes
// each, which fills 6 and leaves no room for a seventh; "abc" needs 4 and is given 3.
const Failure kFailures[] = {
    {"UnknownCodePage", 1259, "a", 64},
    {"WindowsUtf8NumberIsUnknown", 65001, "a", 64},
    {"ZeroCodePage", 0, "a", 64},
    {"NegativeCodePage", -1, "a", 64},
    {"UndefinedByte", 1253, "\xaa", 64},
    {"TruncatedDoubleByte", 932, "\x82", 64},
    {"InvalidUtf8ForUtf8", 42, "a\xff", 64},
    {"OverlongForUtf8", 42, "\xc0\xaf", 64},
    {"BufferTooSmall", 1252, "\x80\x80", 6},
    {"Utf8BufferTooSmall", 42, "abc", 3},
    {"NoBuffer", 1252, "a", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConversionFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

TEST(CodePageTest, NullArgumentsAreRefused)
{
    char out[8];
    EXPECT_LT(VLIBCUnicodeStrCPToUTF8(1252, nullptr, out, sizeof out), 0);
    EXPECT_LT(VLIBCUnicodeStrCPToUTF8(1252, "a", nullptr, 8), 0);
    // Null counts as not UTF-8, unlike the empty string, which the table below expects to be
    // valid.
    EXPECT_EQ(VLIBCUnicodeIsUTF8(nullptr), 0);
}

TEST(CodePageTest, SystemCodePageIsTheConfigurations)
{
    refhost::InstallHostConfig(refhost::ParseHostConfig(R"({"codepage": 1251})", "test"));
    int codePage = 0;
    EXPECT_EQ(VLIBCCodePageGet(VLIBC_CODEPAGE_SYSTEM, &codePage), 0);
    EXPECT_EQ(codePage, 1251);

    // A second install replaces the first. The variable still holds 1251 here, so the check below
    // can't pass unless the call really writes the default for a configuration without a code
    // page.
    refhost::InstallHostConfig(refhost::ParseHostConfig("{}", "test"));
    EXPECT_EQ(VLIBCCodePageGet(VLIBC_CODEPAGE_SYSTEM, &codePage), 0);
    EXPECT_EQ(codePage, VLIBC_CODEPAGE_UTF8);

    codePage = 7;
    EXPECT_LT(VLIBCCodePageGet(2, &codePage), 0);
    EXPECT_EQ(codePage, 7) << "an unknown kind leaves the value alone";
    EXPECT_LT(VLIBCCodePageGet(VLIBC_CODEPAGE_SYSTEM, nullptr), 0);
}

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, IsStrict)
{
    // The text goes in as a C string, so a row can't test anything behind a NUL byte. Any result
    // other than 0 counts as valid.
    EXPECT_EQ(VLIBCUnicodeIsUTF8(GetParam().text.c_str()) != 0, GetParam().valid);
}

// Valid and invalid rows meet at the borders: \xed\x9f\xbf is U+D7FF and \xed\xa0\x80 would be
// U+D800, the first surrogate; \xf4\x8f\xbf\xbf is U+10FFFF and \xf4\x90\x80\x80 lies one above
// it. The literal in TruncatedBeforeAscii is split because "a" is a hex digit and would otherwise
// be read as part of the escape before it.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", true},
    {"Ascii", "abc", true},
    {"TwoByteLowest", "\xc2\x80", true},
    {"TwoByteHighest", "\xdf\xbf", true},
    {"ThreeByteLowest", "\xe0\xa0\x80", true},
    {"BelowSurrogates", "\xed\x9f\xbf", true},
    {"AboveSurrogates", "\xee\x80\x80", true},
    {"FourByteLowest", "\xf0\x90\x80\x80", true},
    {"HighestCodePoint", "\xf4\x8f\xbf\xbf", true},
    {"OverlongNul", "\xc0\x80", false},
    {"OverlongSlash", "\xc0\xaf", false},
    {"OverlongTwoByte", "\xc1\xbf", false},
    {"OverlongThreeByte", "\xe0\x9f\xbf", false},
    {"OverlongFourByte", "\xf0\x8f\xbf\xbf", false},
    {"HighSurrogate", "\xed\xa0\x80", false},
    {"LowSurrogate", "\xed\xbf\xbf", false},
    {"AboveMaximum", "\xf4\x90\x80\x80", false},
    {"LeadF5", "\xf5\x80\x80\x80", false},
    {"ByteFF", "\xff", false},
    {"LoneContinuation", "\x80", false},
    {"TruncatedTwoByte", "\xc3", false},
    {"TruncatedThreeByte", "\xe2\x82", false},
    {"TruncatedFourByte", "\xf0\x9f\x98", false},
    {"TruncatedBeforeAscii", "\xe2\x82" "a", false},
    {"TruncatedAtEnd", "abc\xc3", false},
    {"Latin1", "caf\xe9", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

}  // namespace
