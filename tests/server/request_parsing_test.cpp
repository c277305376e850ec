// The server's parsers, fed what a hostile client can send.
#include "server/request_parsing.h"

#include <gtest/gtest.h>

namespace {

using webapid::Fields;

// The fields are compared only when ok is true, so the refused cases leave them empty.
struct FormCase {
    const char* name;
    const char* text;
    bool ok;
    Fields fields;
};

// Lets GoogleTest show a failing case by its name instead of by its bytes.
void PrintTo(const FormCase& c, std::ostream* out)
{
    *out << c.name;
}

class FormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTest, DecodesOrRefuses)
{
    Fields fields;
    const bool ok = webapid::DecodeFormFields(GetParam().text, fields);
    // A wrong verdict ends the test here, so the fields are compared only after a decode that was
    // expected to work. What a refused text leaves in them is not checked.
    ASSERT_EQ(ok, GetParam().ok);
    if (ok) {
        EXPECT_EQ(fields, GetParam().fields);
    }
}

// Escapes work in either case and "+" is a space, so "%2Fphoto%2fa+b.jpg" gives "/photo/a b.jpg".
// Only the first "=" splits a piece, and empty pieces vanish: "&a=1&&b=&" leaves a and an empty b.
// A cut or bad escape, a zero byte, an empty name or a repeated name refuses the whole text, not
// just the piece.
const FormCase kFormCases[] = {
    {"Plain", "api=A&version=1", true, {{"api", "A"}, {"version", "1"}}},
    {"Escapes", "path=%2Fphoto%2fa+b.jpg", true, {{"path", "/photo/a b.jpg"}}},
    {"Utf8", "t=caf%C3%A9", true, {{"t", "caf\xC3\xA9"}}},
    {"EmptyPiecesSkipped", "&a=1&&b=&", true, {{"a", "1"}, {"b", ""}}},
    {"NoEquals", "flag", true, {{"flag", ""}}},
    {"EqualsInValue", "q=a=b", true, {{"q", "a=b"}}},
    {"Empty", "", true, {}},
    {"CutEscape", "a=%4", false, {}},
    {"CutEscapeAtEnd", "a=%", false, {}},
    {"BadEscape", "a=%zz", false, {}},
    {"Nul", "a=%00", false, {}},
    {"EmptyName", "=x", false, {}},
    {"Twice", "a=1&a=2", false, {}},
};

INSTANTIATE_TEST_SUITE_P(Forms, FormTest, ::testing::ValuesIn(kFormCases),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST(CookieTest, FindsTheOneCookieAndRefusesATwin)
{
    // The value comes back without the space before the name, and in the next case without its
    // quotes.
    EXPECT_EQ(webapid::FindCookie("a=1; id=xyz; b=2", "id"), std::optional<std::string>("xyz"));
    EXPECT_EQ(webapid::FindCookie("id=\"q\"", "id"), std::optional<std::string>("q"));
    // Names are compared whole: "sid" ends in the name and "idx" begins with it, yet neither
    // counts.
    EXPECT_EQ(webapid::FindCookie("sid=1; idx=2", "id"), std::nullopt);
    EXPECT_EQ(webapid::FindCookie("", "id"), std::nullopt);
    // With two cookies of the same name there is no telling which one the server set, so neither
    // is taken, not even the first.
    EXPECT_EQ(webapid::FindCookie("id=planted; id=real", "id"), std::nullopt);
}

struct JsonCallCase {
    const char* name;
    const char* body;
    bool ok;
};

void PrintTo(const JsonCallCase& c, std::ostream* out)
{
    *out << c.name;
}

class JsonCallTest : public ::testing::TestWithParam<JsonCallCase> {};

// The result and the fault exclude each other: a call that parsed leaves the fault empty, and a
// refused one must say why.
TEST_P(JsonCallTest, ParsesOrSaysWhy)
{
    std::string fault;
    const std::optional<webapid::JsonCall> call = webapid::ParseJsonCall(GetParam().body, fault);
    EXPECT_EQ(call.has_value(), GetParam().ok) << fault;
    EXPECT_EQ(fault.empty(), GetParam().ok);
}

// The version may be a number or digits in a string, but neither negative nor a fraction. The
// params may be left out, as in VersionText, but if present they must be an object. A repeated key
// is refused, so one body cannot name two APIs.
const JsonCallCase kJsonCalls[] = {
    {"Typed", R"({"api":"A","version":1,"method":"m","params":{"n":2,"b":true}})", true},
    {"VersionText", R"({"api":"A","version":"2","method":"m"})", true},
    {"NotJson", R"({"api":)", false},
    {"NotObject", R"(["api"])", false},
    {"DuplicateKey", R"({"api":"A","api":"B","version":1,"method":"m"})", false},
    {"NoApi", R"({"version":1,"method":"m"})", false},
    {"EmptyMethod", R"({"api":"A","version":1,"method":""})", false},
    {"NegativeVersion", R"({"api":"A","version":-1,"method":"m"})", false},
    {"FractionVersion", R"({"api":"A","version":1.5,"method":"m"})", false},
    {"ParamsNotObject", R"({"api":"A","version":1,"method":"m","params":[1]})", false},
};

INSTANTIATE_TEST_SUITE_P(Bodies, JsonCallTest, ::testing::ValuesIn(kJsonCalls),
                         [](const ::testing::TestParamInfo<JsonCallCase>& info) { return info.param.name; });

// Sharing the fixture's name causes no clash, as the parameterized cases run under the prefix
// Bodies.
TEST(JsonCallTest, KeepsTypedParams)
{
    std::string fault;
    const auto call = webapid::ParseJsonCall(
        R"({"api":"A","version":3,"method":"m","params":{"n":2,"s":"x"}})", fault);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->version, 3);
    // The number must stay a number and not turn into text, which is all a form field can carry.
    EXPECT_TRUE(call->params["n"].isInt());
    EXPECT_EQ(call->params["s"].asString(), "x");
}

// The last argument says whether the server is reached over https. The origin has to match in its
// scheme and in the whole host with its port.
TEST(OriginTest, OnlyTheServersOwnOrigin)
{
    EXPECT_TRUE(webapid::IsSameOrigin("http://127.0.0.1:8080", "127.0.0.1:8080", false));
    EXPECT_TRUE(webapid::IsSameOrigin("https://h.example", "h.example", true));
    EXPECT_FALSE(webapid::IsSameOrigin("http://h.example", "h.example", true)) << "scheme";
    EXPECT_FALSE(webapid::IsSameOrigin("http://evil.example", "127.0.0.1:8080", false));
    // A comparison by prefix would accept this one, since it begins with the server's full origin.
    EXPECT_FALSE(webapid::IsSameOrigin("http://127.0.0.1:8080.evil", "127.0.0.1:8080", false));
    // Browsers send the word null for an origin they will not name. It is refused even when the
    // Host header holds the same word, and so is an origin with nothing after its scheme.
    EXPECT_FALSE(webapid::IsSameOrigin("null", "null", false));
    EXPECT_FALSE(webapid::IsSameOrigin("http://", "", false));
}

// The field known is the expected verdict for one Host header; the server's own address and names
// are the same for all cases.
struct HostCase {
    const char* name;
    const char* host;
    bool known;
};

void PrintTo(const HostCase& c, std::ostream* out)
{
    *out << c.name;
}

class HostTest : public ::testing::TestWithParam<HostCase> {};

// The server listens on 192.0.2.1 and is configured as photos.example and
// admin.example:8443.
TEST_P(HostTest, OnlyTheServersOwnNames)
{
    EXPECT_EQ(webapid::IsKnownHost(GetParam().host, "192.0.2.1", {"photos.example", "admin.example:8443"}),
              GetParam().known);
}

const HostCase kHosts[] = {
    {"None", "", true},
    {"Address", "192.0.2.1:8080", true},
    {"AddressWithoutPort", "192.0.2.1", true},
    {"Localhost", "localhost:8080", true},
    {"ConfiguredName", "photos.example", true},
    {"ConfiguredNameAnyPort", "Photos.Example:80", true},
    {"ConfiguredNameAndPort", "admin.example:8443", true},
    {"ConfiguredNameOtherPort", "admin.example:80", false},
    {"Rebound", "rebound.example:8080", false},
    {"OtherAddress", "192.0.2.10:8080", false},
    {"SuffixOfAName", "photos.example.evil", false},
    {"Ipv6Other", "[::1]:8080", false},
    {"BrokenBrackets", "[192.0.2.1", false},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostTest, ::testing::ValuesIn(kHosts),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

TEST(HostTest, AnIpv6AddressStandsInBrackets)
{
    EXPECT_TRUE(webapid::IsKnownHost("[::1]:8080", "::1", {}));
    // After the closing bracket only a port may follow, so the stray letter spoils an address that
    // is otherwise right.
    EXPECT_FALSE(webapid::IsKnownHost("[::1]x", "::1", {}));
}

struct DispositionCase {
    const char* name;
    std::string fileName;
    const char* header;
};

void PrintTo(const DispositionCase& c, std::ostream* out)
{
    *out << c.name;
}

class DispositionTest : public ::testing::TestWithParam<DispositionCase> {};

// The exact text is compared first; the second check ties the result to the server's own rule for
// header values, so the two functions cannot drift apart unnoticed.
TEST_P(DispositionTest, IsSafeForAHeader)
{
    const std::string header = webapid::ContentDisposition(GetParam().fileName);
    EXPECT_EQ(header, GetParam().header);
    EXPECT_TRUE(webapid::IsHeaderSafe(header));
}

TEST(DispositionKindTest, AttachmentKeepsTheSameName)
{
    // The accented letter is two bytes in UTF-8, so the plain name gets two underscores, while the
    // extended one escapes both bytes as %C3%A9.
    EXPECT_EQ(webapid::ContentDisposition("caf\xC3\xA9.jpg", webapid::Disposition::Attachment),
              "attachment; filename=\"caf__.jpg\"; filename*=UTF-8''caf%C3%A9.jpg");
}

// Only the last part of a path is used, and a name that is empty or ".." becomes "file". Quotes,
// line breaks and bytes outside ASCII turn into underscores in the plain name, and then the
// extended form is added with the true name escaped. The line break in the fourth case would
// otherwise end the header and start a new one.
const DispositionCase kDispositions[] = {
    {"Ascii", "harbour.jpg", "inline; filename=\"harbour.jpg\""},
    {"PathDropped", "/photo/sub/a.jpg", "inline; filename=\"a.jpg\""},
    {"Utf8", "caf\xC3\xA9 1.jpg",
     "inline; filename=\"caf__ 1.jpg\"; filename*=UTF-8''caf%C3%A9%201.jpg"},
    {"QuoteAndNewline", "a\"b\r\nSet-Cookie: x.jpg",
     "inline; filename=\"a_b__Set-Cookie: x.jpg\"; "
     "filename*=UTF-8''a%22b%0D%0ASet-Cookie%3A%20x.jpg"},
    {"Empty", "", "inline; filename=\"file\""},
    {"DotDot", "..", "inline; filename=\"file\""},
};

INSTANTIATE_TEST_SUITE_P(Names, DispositionTest, ::testing::ValuesIn(kDispositions),
                         [](const ::testing::TestParamInfo<DispositionCase>& info) { return info.param.name; });

// The first argument is the client's list, the second the server's own tag. A weak mark W/ is
// ignored and a star matches the tag given. The quotes belong to the tag, so a bare a does not
// match, and an empty own tag is not matched by the client's "a".
TEST(EtagTest, MatchesListsWeakTagsAndStar)
{
    EXPECT_TRUE(webapid::MatchesEtag("\"a\"", "\"a\""));
    EXPECT_TRUE(webapid::MatchesEtag("\"x\", W/\"a\"", "\"a\""));
    EXPECT_TRUE(webapid::MatchesEtag("*", "\"a\""));
    EXPECT_FALSE(webapid::MatchesEtag("\"ab\"", "\"a\""));
    EXPECT_FALSE(webapid::MatchesEtag("a", "\"a\""));
    EXPECT_FALSE(webapid::MatchesEtag("\"a\"", ""));
}

// Everything from the semicolon on is dropped, spaces around the type go and letters become lower
// case, so callers can compare the result directly. An empty header gives an empty type.
TEST(MediaTypeTest, DropsParametersAndCase)
{
    EXPECT_EQ(webapid::MediaType("Application/JSON; charset=utf-8"), "application/json");
    EXPECT_EQ(webapid::MediaType(" application/x-www-form-urlencoded "),
              "application/x-www-form-urlencoded");
    EXPECT_EQ(webapid::MediaType(""), "");
}

}  // namespace
