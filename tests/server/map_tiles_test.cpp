// The map's tile address: which addresses the configuration takes, the
// origin the web server's Content-Security-Policy then lets images come
// from, and the server started for real sending that policy and telling a
// logged-in page the address.
#include "server/map_tiles.h"
#include "refhost/text/json_input.h"
#include "support/server_harness.h"
#include "support/test_host.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using serversupport::HttpReply;
using serversupport::SendHttp;
using serversupport::ServerHarness;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// One address and what the checks must say of it. The test compares origin only where sound is
// true; for a refused address it demands an empty origin whatever the row holds.
struct AddressCase {
    const char* name;
    std::string address;
    bool sound;
    std::string origin;  // of a sound address
};

class MapTilesAddressTest : public ::testing::TestWithParam<AddressCase> {};

// Holds three answers together for each address: the verdict, the fault text and the origin. A
// change to the rules for addresses has to keep all three in step.
TEST_P(MapTilesAddressTest, IsTakenOnlyWhenItCannotWidenThePolicyFurther)
{
    std::string fault;
    EXPECT_EQ(webapid::IsMapTilesAddress(GetParam().address, fault), GetParam().sound) << fault;
    // The fault text and the verdict must agree: a refusal always gives a reason, and an accepted
    // address leaves the text empty.
    EXPECT_EQ(GetParam().sound, fault.empty()) << fault;
    // Asked for refused addresses as well, so MapTilesOrigin has to turn them down by itself and
    // cannot count on its caller having checked first.
    EXPECT_EQ(webapid::MapTilesOrigin(GetParam().address), GetParam().sound ? GetParam().origin : "");
}

const AddressCase kAddresses[] = {
    {"Default", webapid::kDefaultMapTiles, true, "https://tile.openstreetmap.org"},
    {"Off", "", true, ""},
    {"PortAndQuery", "https://Tiles.Example.org:8443/v1/{z}/{x}/{y}.png?key=ab-12", true,
     "https://tiles.example.org:8443"},
    {"PlainHttp", "http://127.0.0.1:8080/{z}/{y}/{x}", true, "http://127.0.0.1:8080"},
    {"OtherScheme", "ftp://tiles.example.org/{z}/{x}/{y}.png", false, ""},
    {"SchemeOnly", "https://", false, ""},
    {"NoPath", "https://tiles.example.org", false, ""},
    {"MissingPlaceholder", "https://tiles.example.org/{z}/{x}.png", false, ""},
    {"PlaceholderTwice", "https://tiles.example.org/{z}/{x}/{y}/{y}.png", false, ""},
    {"SubdomainPlaceholder", "https://{s}.tiles.example.org/{z}/{x}/{y}.png", false, ""},
    {"OtherPlaceholder", "https://tiles.example.org/{z}/{x}/{y}{r}.png", false, ""},
    {"Quote", "https://tiles.example.org/{z}/{x}/{y}.png' 'unsafe-inline", false, ""},
    {"DoubleQuote", "https://tiles.example.org/{z}/{x}/\"{y}.png", false, ""},
    {"Space", "https://tiles.example.org/{z}/{x}/{y}.png data:", false, ""},
    {"Semicolon", "https://tiles.example.org/{z}/{x}/{y}.png;script-src", false, ""},
    {"Wildcard", "https://*.example.org/{z}/{x}/{y}.png", false, ""},
    {"WildcardInPath", "https://tiles.example.org/*/{z}/{x}/{y}.png", false, ""},
    {"Credentials", "https://user:pw@tiles.example.org/{z}/{x}/{y}.png", false, ""},
    {"Backslash", "https://tiles.example.org\\@evil.org/{z}/{x}/{y}.png", false, ""},
    {"ControlCharacter", "https://tiles.example.org/{z}/{x}/{y}.png\n", false, ""},
    {"PortTooLarge", "https://tiles.example.org:70000/{z}/{x}/{y}.png", false, ""},
    {"EmptyPort", "https://tiles.example.org:/{z}/{x}/{y}.png", false, ""},
    {"Ipv6", "https://[::1]/{z}/{x}/{y}.png", false, ""},
};

// The row's name ends the test's name, so a new row needs a name of its own without spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Addresses, MapTilesAddressTest, ::testing::ValuesIn(kAddresses),
                         [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

// Runs the real program twice on each configuration, so that the check and the printed origin
// cannot disagree about which files are acceptable.
TEST(MapTilesConfigTest, CheckConfigRefusesAnUnsoundAddressAndPrintsTheOriginOfASoundOne)
{
    testsupport::TempDir dir;
    // The javascript row uses the raw string delimiter j because its text holds a parenthesis
    // followed by a quote, which would end a plain raw string early.
    const struct {
        std::string server;
        int exitStatus;
        std::string out;  // of --map-tiles-origin
        std::string error;
    } cases[] = {
        {"{}", 0, "https://tile.openstreetmap.org\n", ""},
        {R"({"map_tiles": ""})", 0, "\n", ""},
        {R"({"map_tiles": "https://t.example.org:81/{z}/{x}/{y}.png"})", 0, "https://t.example.org:81\n", ""},
        {R"({"map_tiles": "https://t.example.org/{z}/{x}/{y}.png'; script-src *"})", 2, "",
         "server.map_tiles must not hold quotes"},
        {R"j({"map_tiles": "javascript:alert(1)"})j", 2, "", "server.map_tiles must begin with https://"},
        {R"({"map_tiles": 7})", 2, "", "server.map_tiles must be a text"},
    };
    for (const auto& c : cases) {
        // Each case is only the server member, wrapped here: {"map_tiles": 7} becomes {"server":
        // {"map_tiles": 7}}.
        const std::string file = dir.WriteFile("config.json", R"({"server": )" + c.server + "}");
        const ProgramResult checked = RunProgram(ZUVAV_WEBAPID_PATH, {"--check-config", "--config", file});
        EXPECT_EQ(checked.exitStatus, c.exitStatus) << c.server << checked.err;
        // Searching for an empty text succeeds at position 0, so a row without an error text asks
        // nothing of the error output.
        EXPECT_NE(checked.err.find(c.error), std::string::npos) << checked.err;
        const ProgramResult origin = RunProgram(ZUVAV_WEBAPID_PATH, {"--map-tiles-origin", "--config", file});
        // A refused configuration must fail here with status 2 as well and print no origin, so a
        // script that reads the output never gets half an answer.
        EXPECT_EQ(origin.exitStatus, c.exitStatus) << c.server;
        // Compared whole, line end included: a sound address gives exactly one line.
        EXPECT_EQ(origin.out, c.out) << c.server;
    }
}

// The server and its web server started as tools/serve.sh starts them.
class MapTilesServerTest : public ::testing::Test {
protected:
    // The pointer owns the running server, so a test must hold it for as long as it sends
    // requests.
    static std::unique_ptr<ServerHarness> Start(const std::string& tiles)
    {
        ServerHarness::Options options;
        options.serverMembers["map_tiles"] = tiles;
        return std::make_unique<ServerHarness>(options);
    }

    // Folds both outcomes into one string so that a test needs a single comparison: the address
    // itself on success, or for instance "error 106" when the call is refused.
    static std::string TilesTold(const ServerHarness& server, const std::string& token)
    {
        const HttpReply reply = server.Call(token, "api=VORNA.Viewer.Settings&version=1&method=get");
        Json::Value answer;
        std::string errors;
        EXPECT_TRUE(refhost::ParseStrictJson(reply.body, answer, errors)) << reply.body;
        return answer["success"].asBool() ? answer["data"]["map_tiles"].asString()
                                          : "error " + answer["error"]["code"].asString();
    }
};

TEST_F(MapTilesServerTest, ThePolicyLetsImagesComeFromTheTilesOriginAloneAndThePageIsToldTheAddress)
{
    const std::string tiles = "https://tiles.example.org:8443/{z}/{x}/{y}.png?key=k1";
    const std::unique_ptr<ServerHarness> server = Start(tiles);
    // A page, a script and an API call, the last without a session. Only the header is compared,
    // so the policy must be there even when the answer itself is a refusal.
    for (const char* path : {"/", "/js/main.js", "/webapi/entry.cgi?api=VORNA.Viewer.Settings&version=1&method=get"}) {
        EXPECT_EQ(SendHttp(server->Port(), "GET", path).Header("content-security-policy"),
                  "default-src 'self'; img-src 'self' https://tiles.example.org:8443; frame-ancestors 'none'")
            << path;
    }
    const std::string token = server->Login("alice");
    EXPECT_EQ(TilesTold(*server, token), tiles);
    // The address may hold its provider's key: nobody logged out is told.
    EXPECT_EQ(TilesTold(*server, ""), "error 106");
    // The token is the one that just worked, so the 104 can only be about version 2.
    const HttpReply other = server->Call(token, "api=VORNA.Viewer.Settings&version=2&method=get");
    EXPECT_NE(other.body.find("\"code\":104"), std::string::npos) << other.body;
}

// With tiles switched off the policy has no img-src at all, so images fall under default-src
// 'self'. The page is still answered with success, only with nothing in the address.
TEST_F(MapTilesServerTest, WithoutTilesThePolicyStaysTheOriginsOwn)
{
    const std::unique_ptr<ServerHarness> server = Start("");
    EXPECT_EQ(SendHttp(server->Port(), "GET", "/").Header("content-security-policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(TilesTold(*server, server->Login("alice")), "");
}

}  // namespace
