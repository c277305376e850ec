// The web server started for real: lighttpd on a loopback port in front,
// vorna-webapid behind it, two users with private pictures.
#include "server/sessions.h"
#include "refhost/text/json_input.h"
#include "support/server_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace {

using serversupport::FormEncode;
using serversupport::HttpReply;
using serversupport::SendHttp;
using serversupport::ServerHarness;

const char kModuleApi[] = "api=VORNA.Core.ZuvavAzoduz&version=1";
const char kTestApi[] = "api=VORNA.Test.Scripted&version=1";
const char kForm[] = "Content-Type: application/x-www-form-urlencoded";

// Each test gets a server of its own, so failed logins, sessions and changed configuration in one
// test cannot reach the next.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServerHarness::Options options;
        // RepeatedFailuresDelayFurtherTries makes exactly this many wrong guesses before it
        // expects a delay; the two must change together.
        options.serverMembers["login_free_failures"] = 3;
        // The over-limit cases in kMalformed carry a pad of 5000 characters, which must stay above
        // this value.
        options.serverMembers["body_limit"] = 4096;
        server = std::make_unique<ServerHarness>(options);
    }

    // Headers given by a caller replace the default list instead of adding to it, so a caller that
    // posts a form must name kForm again.
    HttpReply Post(const std::string& path, const std::string& body,
                   std::vector<std::string> headers = {kForm}) const
    {
        return SendHttp(server->Port(), "POST", path, headers, body);
    }

    HttpReply LoginWith(const std::string& account, const std::string& password,
                        std::vector<std::string> headers = {kForm}) const
    {
        return Post("/webapi/auth.cgi",
                    FormEncode({{"method", "login"}, {"account", account}, {"passwd", password}}),
                    headers);
    }

    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }

    // An answer without an error gives 0, because JsonCpp reads a missing member as null and null
    // as 0.
    static int Code(const HttpReply& reply) { return reply.Json()["error"]["code"].asInt(); }

    // Whether calls run in a process of their own below the worker.
    bool CallsAreContained(const std::string& token) const
    {
        // A call answered inside a worker has the master as its parent, while one in its own
        // process has the worker. The parent's pid in the whoami answer tells the two apart.
        const Json::Value who = server->Call(token, std::string(kTestApi) + "&method=whoami").Json();
        return who["data"]["ppid"].asInt() != static_cast<int>(server->MasterPid());
    }

    std::unique_ptr<ServerHarness> server;
};

TEST_F(ServerTest, LoginSetsAStrictCookieAndGivesAnIdThatIsNotTheToken)
{
    const HttpReply reply = LoginWith("alice", server->Password("alice"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    const Json::Value body = reply.Json();
    ASSERT_TRUE(body["success"].asBool()) << reply.body;
    const std::string cookie = reply.Header("set-cookie");
    ASSERT_EQ(cookie.rfind("id=", 0), 0u) << cookie;
    // The token runs from after "id=" to the first semicolon: in "id=abcd; Path=/" the semicolon
    // is at 7, so 7 - 3 = 4 characters are taken.
    const std::string token = cookie.substr(3, cookie.find(';') - 3);
    // Counted at 4 bits a character, as in hexadecimal, 32 characters make 128 bits.
    EXPECT_GE(token.size(), 32u) << "at least 128 bits";
    EXPECT_NE(cookie.find("; Path=/webapi/"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
    const std::string sid = body["data"]["sid"].asString();
    EXPECT_FALSE(sid.empty());
    // Checked both ways: the sid is no part of the token, and the next check shows that the token
    // appears nowhere in the body. A script that reads the answer thus learns nothing it could use
    // as the cookie.
    EXPECT_EQ(token.find(sid), std::string::npos) << "the body never carries the token";
    EXPECT_EQ(reply.body.find(token), std::string::npos);
    // The body starts as the command-line host's envelope does.
    EXPECT_EQ(reply.body.rfind("{\"success\":true,\"data\":", 0), 0u) << reply.body;
}

TEST_F(ServerTest, WrongPasswordAndUnknownAccountLookTheSame)
{
    // Two failures stay below the three free ones, so both tries are really checked and answer 108
    // instead of the 107 of a delayed one.
    const HttpReply wrong = LoginWith("alice", "not-her-password");
    const HttpReply unknown = LoginWith("mallory", "whatever");
    for (const HttpReply* reply : {&wrong, &unknown}) {
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(Code(*reply), 108) << reply->body;
        EXPECT_EQ(reply->Header("set-cookie"), "");
    }
    // The whole bodies must match, not just the codes, or a difference in the text would tell
    // which accounts exist.
    EXPECT_EQ(wrong.body, unknown.body);
}

TEST_F(ServerTest, RepeatedFailuresDelayFurtherTries)
{
    // Uses up the three free failures, each still answered as a wrong password; the fourth try is
    // the first to be delayed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Code(LoginWith("alice", "guess" + std::to_string(i))), 108);
    }
    const HttpReply delayed = LoginWith("alice", server->Password("alice"));
    EXPECT_EQ(Code(delayed), 107) << "even the right password waits: " << delayed.body;
    EXPECT_GT(delayed.Json()["error"]["errors"]["wait"].asInt(), 0);
    EXPECT_EQ(delayed.Header("set-cookie"), "");
    // The address made the failures: another account's guess is checked
    // once, then that account waits too; its right password still passes
    // while it has no failures of its own.
    EXPECT_TRUE(LoginWith("bob", server->Password("bob")).Json()["success"].asBool());
    EXPECT_EQ(Code(LoginWith("bob", "guess")), 108);
    EXPECT_EQ(Code(LoginWith("bob", server->Password("bob"))), 107);
}

TEST_F(ServerTest, CallWithoutALiveSessionIsNotLoggedIn)
{
    const std::string query = std::string(kModuleApi) + "&method=info&path=" +
                              ServerHarness::PictureHex("alice");
    const std::string token = server->Login("alice");
    ASSERT_FALSE(token.empty());
    // Changes a single character, and picks the replacement so that it always differs from the one
    // there. The forged token keeps its length and form, so only a real lookup can refuse it.
    std::string forged = token;
    forged[5] = forged[5] == '0' ? '1' : '0';
    // The cases are no cookie, an altered token, one of the wrong form, the token's SHA-256 digest
    // in place of the token, and the right cookie sent twice. The last is refused although both
    // values are valid.
    const std::vector<std::vector<std::string>> attempts = {
        {},
        {"Cookie: id=" + forged},
        {"Cookie: id=garbage"},
        {"Cookie: id=" + webapid::Sha256Hex(token)},
        {"Cookie: id=" + token + "; id=" + token},
    };
    for (const auto& headers : attempts) {
        const HttpReply reply = server->Call("", query, headers);
        // A missing session is an API error inside a 200 answer, unlike the requests in
        // MalformedTest, which get a 4xx status.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(Code(reply), 106) << reply.body;
        EXPECT_EQ(reply.body.find(ServerHarness::Marker("alice")), std::string::npos);
    }
    // Naming a user in the request changes nothing.
    EXPECT_EQ(Code(server->Call("", query + "&user=alice&account=alice")), 106);
}

TEST_F(ServerTest, IdleAndOldSessionsExpire)
{
    const std::string query = std::string(kTestApi) + "&method=whoami";
    const std::string idle = server->Login("alice");
    const std::string old = server->Login("bob");
    // Both sessions must work before their files are changed, or the 106 answers at the end could
    // have another cause. These calls also have to come first because a later use might count as
    // fresh activity.
    ASSERT_TRUE(server->Call(idle, query).Json()["success"].asBool());
    ASSERT_TRUE(server->Call(old, query).Json()["success"].asBool());

    // Serves only to find the file that belongs to a token; the running server keeps its own store
    // on the same folder.
    const webapid::SessionStore files(server->StateDir() + "/sessions",
                                      server->StateDir() + "/fingerprint.key", 1, 1);
    // Unused for longer than the idle limit (30 minutes).
    const std::time_t longAgo = std::time(nullptr) - 31 * 60;
    const timespec times[2] = {{longAgo, 0}, {longAgo, 0}};
    // Sets both the access and the modification time back 31 minutes, one more than the idle
    // limit, and leaves the record's content alone. This session can thus expire only by idleness.
    ASSERT_EQ(utimensat(AT_FDCWD, files.FileOf(idle).c_str(), times, 0), 0);
    // Made longer ago than the absolute limit (12 hours), though used now.
    std::string record;
    {
        std::ifstream in(files.FileOf(old));
        std::getline(in, record);
    }
    const std::size_t created = record.find("\"created\":");
    ASSERT_NE(created, std::string::npos) << record;
    const std::size_t end = record.find(',', created);
    // The text "created": is 10 characters long, so created + 10 is where the value begins, and it
    // ends at the next comma. The new value lies 13 hours back, one more than the limit.
    record.replace(created + 10, end - created - 10, std::to_string(std::time(nullptr) - 13 * 3600));
    // Writing the file also gives it a fresh modification time, so this session does not look idle
    // and only its age can end it.
    std::ofstream(files.FileOf(old), std::ios::trunc) << record;

    EXPECT_EQ(Code(server->Call(idle, query)), 106);
    EXPECT_EQ(Code(server->Call(old, query)), 106);
}

TEST_F(ServerTest, LogoutEndsTheSession)
{
    const std::string token = server->Login("alice");
    const std::string query = std::string(kTestApi) + "&method=whoami";
    ASSERT_TRUE(server->Call(token, query).Json()["success"].asBool());
    const HttpReply out = Post("/webapi/auth.cgi", "method=logout",
                               {kForm, server->CookieHeader(token)});
    EXPECT_TRUE(out.Json()["success"].asBool()) << out.body;
    // Max-Age=0 makes the browser drop its cookie. The call after it sends the old token anyway,
    // to show that the session has ended on the server too.
    EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(Code(server->Call(token, query)), 106);
}

TEST_F(ServerTest, PostsFromAnotherOriginAreRefused)
{
    // The password is right, so only the Origin header can be the reason for the refusal.
    const HttpReply foreign =
        LoginWith("alice", server->Password("alice"), {kForm, "Origin: http://evil.example"});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(Code(foreign), 113);
    EXPECT_EQ(foreign.Header("set-cookie"), "");

    const std::string token = server->Login("alice");
    // Browsers send "null" for an origin they will not name, such as a sandboxed frame's. It must
    // count as foreign, not as a missing header.
    const HttpReply logout = Post("/webapi/auth.cgi", "method=logout",
                                  {kForm, server->CookieHeader(token), "Origin: null"});
    EXPECT_EQ(logout.status, 403);
    EXPECT_TRUE(server->Call(token, std::string(kTestApi) + "&method=whoami").Json()["success"].asBool())
        << "the refused logout ended nothing";
    const HttpReply call = Post("/webapi/entry.cgi", std::string(kTestApi) + "&method=whoami",
                                {kForm, server->CookieHeader(token), "Origin: http://evil.example"});
    EXPECT_EQ(call.status, 403);

    // The server's own origin has to pass, with scheme, address and port as a browser would send
    // them; otherwise the checks above would also hold for a server that refuses every Origin.
    const HttpReply own = LoginWith("alice", server->Password("alice"), {kForm, "Origin: " + Origin()});
    EXPECT_TRUE(own.Json()["success"].asBool()) << own.body;
}

TEST_F(ServerTest, EachUserSeesTheirOwnPictureAndNeverTheOthers)
{
    for (const std::string user : {"alice", "bob"}) {
        const std::string other = user == "alice" ? "bob" : "alice";
        const std::string token = server->Login(user);
        ASSERT_FALSE(token.empty());
        const HttpReply own = server->Call(token, std::string(kModuleApi) + "&method=info&path=" +
                                                      ServerHarness::PictureHex(user));
        EXPECT_TRUE(own.Json()["success"].asBool()) << own.body;
        EXPECT_NE(own.body.find(ServerHarness::Marker(user)), std::string::npos) << own.body;

        const HttpReply theirs = server->Call(token, std::string(kModuleApi) + "&method=info&path=" +
                                                         ServerHarness::PictureHex(other));
        EXPECT_EQ(theirs.status, 200);
        // The marker is the caption text in the other user's picture, so its absence shows that no
        // metadata leaked, whatever form the answer takes.
        EXPECT_EQ(theirs.body.find(ServerHarness::Marker(other)), std::string::npos) << theirs.body;
        const Json::Value refused = theirs.Json();
        // Two outcomes are accepted: a refusal, or a success that carries no exif data.
        EXPECT_TRUE(!refused["success"].asBool() || refused["data"]["exif"].isNull()) << theirs.body;

        const HttpReply list = server->Call(
            token, std::string(kModuleApi) + "&method=list&share=" + testsupport::Hex("/photo/" + user));
        ASSERT_TRUE(list.Json()["success"].asBool()) << list.body;
        EXPECT_EQ(list.Json()["data"]["list"][0].asString(), "private.jpg") << list.body;
    }
}

TEST_F(ServerTest, TypedJsonBodiesAndFormPostsAreCalls)
{
    const std::string token = server->Login("alice");
    const HttpReply typed = Post("/webapi/entry.cgi",
                                 R"({"api":"VORNA.Core.ZuvavAzoduz","version":1,"method":"info",)"
                                 R"("params":{"path":")" + ServerHarness::PictureHex("alice") + R"("}})",
                                 {"Content-Type: application/json", server->CookieHeader(token)});
    EXPECT_NE(typed.body.find(ServerHarness::Marker("alice")), std::string::npos) << typed.body;

    // The path is a number where a string is needed. The body is valid JSON and names a real
    // method, so the fault is reported by the API as 120 within a 200, not as a malformed request.
    const HttpReply wrongType = Post("/webapi/entry.cgi",
                                     R"({"api":"VORNA.Core.ZuvavAzoduz","version":1,"method":"info",)"
                                     R"("params":{"path":7}})",
                                     {"Content-Type: application/json", server->CookieHeader(token)});
    EXPECT_EQ(wrongType.status, 200) << "an API answer";
    EXPECT_EQ(Code(wrongType), 120) << wrongType.body;

    const HttpReply form = Post("/webapi/entry.cgi",
                                std::string(kModuleApi) + "&method=list&share=" + testsupport::Hex("/photo"),
                                {kForm, server->CookieHeader(token)});
    EXPECT_TRUE(form.Json()["success"].asBool()) << form.body;

    EXPECT_EQ(Code(server->Call(token, "api=VORNA.No.Such&version=1&method=x")), 102);
}

// One request and the answer it must get: status is the HTTP status, code the number in the
// envelope. An empty contentType means that no such header is sent.
struct MalformedCase {
    const char* name;
    const char* method;
    std::string target;
    const char* contentType;
    std::string body;
    int status;
    int code;
};

// GoogleTest finds this by its name and argument types and uses it to show a parameter in its
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds the parameter to the ServerTest fixture, so each case starts its own server with the small
// body limit set there.
class MalformedTest : public ServerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, GetsA4xxStatusAndTheEnvelope)
{
    const MalformedCase& c = GetParam();
    // Every request carries a live session, so a refusal comes from the request itself and not
    // from a missing login.
    const std::string token = server->Login("alice");
    std::vector<std::string> headers = {server->CookieHeader(token)};
    if (*c.contentType != '\0') {
        headers.push_back(std::string("Content-Type: ") + c.contentType);
    }
    const HttpReply reply = SendHttp(server->Port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    const Json::Value body = reply.Json();
    EXPECT_FALSE(body["success"].asBool()) << reply.body;
    EXPECT_EQ(body["error"]["code"].asInt(), c.code) << reply.body;
}

// Each kind of refusal pairs one status with one code: 400 with 110, 413 with 111, 405 with 112,
// 415 with 114 and 404 with 115. BodyOverLimit sends 29 + 5000 = 5029 bytes against the limit of
// 4096.
const MalformedCase kMalformed[] = {
    // The web server passes a body as it came (a query it normalises first).
    {"BadEscape", "POST", "/webapi/entry.cgi", "application/x-www-form-urlencoded",
     "api=A%zz&version=1&method=m", 400, 110},
    {"NulInForm", "POST", "/webapi/auth.cgi", "application/x-www-form-urlencoded",
     "method=login&account=alice%00&passwd=x", 400, 110},
    {"NoApi", "GET", "/webapi/entry.cgi?version=1&method=info", "", "", 400, 110},
    {"VersionNotANumber", "GET", "/webapi/entry.cgi?api=A&version=one&method=m", "", "", 400, 110},
    {"FieldTwice", "GET", "/webapi/entry.cgi?api=A&api=B&version=1&method=m", "", "", 400, 110},
    {"BadJson", "POST", "/webapi/entry.cgi", "application/json", "{\"api\":", 400, 110},
    {"BodyOverLimit", "POST", "/webapi/entry.cgi", "application/x-www-form-urlencoded",
     "api=A&version=1&method=m&pad=" + std::string(5000, 'x'), 413, 111},
    {"JsonOverLimit", "POST", "/webapi/auth.cgi", "application/json",
     "{\"method\":\"login\",\"pad\":\"" + std::string(5000, 'x') + "\"}", 413, 111},
    {"Put", "PUT", "/webapi/entry.cgi?api=A&version=1&method=m", "", "x", 405, 112},
    {"LoginByGet", "GET", "/webapi/auth.cgi?method=login&account=alice&passwd=x", "", "", 405, 112},
    {"PlainText", "POST", "/webapi/entry.cgi", "text/plain", "api=A", 415, 114},
    {"NoSuchPath", "GET", "/webapi/other.cgi", "", "", 404, 115},
};

// The name member becomes part of the test's name, so it has to be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Requests, MalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(ServerTest, EveryAnswerCarriesTheSecurityHeaders)
{
    const std::string token = server->Login("alice");
    // Covers both sources of answers: pages and a 404 from outside the API, then API answers with
    // a session, without one and for a malformed query. The checks below use the first two by
    // position, so keep their order.
    const HttpReply answers[] = {
        SendHttp(server->Port(), "GET", "/"),
        SendHttp(server->Port(), "GET", "/no-such-file.html"),
        server->Call(token, std::string(kTestApi) + "&method=whoami"),
        server->Call("", std::string(kTestApi) + "&method=whoami"),
        SendHttp(server->Port(), "GET", "/webapi/entry.cgi?api=%zz"),
    };
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_NE(answers[0].body.find("<html"), std::string::npos) << "the viewer's page";
    EXPECT_EQ(answers[1].status, 404);
    for (const HttpReply& reply : answers) {
        // Images also from the default map tiles' origin.
        EXPECT_EQ(reply.Header("content-security-policy"),
                  "default-src 'self'; img-src 'self' https://tile.openstreetmap.org; frame-ancestors 'none'")
            << reply.status;
        EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << reply.status;
    }
}

TEST_F(ServerTest, FileAnswersStreamTheBytesWithCacheHeaders)
{
    // Larger than one chunk of the stream, and with bytes of every value.
    std::string bytes;
    for (int i = 0; i < 300000; ++i) {
        bytes += static_cast<char>((i * 7919) & 0xFF);
    }
    const std::string file = server->Dir().WriteFile("answer.bin", bytes);
    const std::string token = server->Login("alice");
    // The name decodes to café "x".jpg, chosen because it holds a non-ASCII letter, a space and
    // quotes, all of which need care in a header.
    const std::string query = std::string(kTestApi) + "&method=pass_file&path=" + file +
                              "&name=" + "caf%C3%A9%20%22x%22.jpg";
    const HttpReply reply = server->Call(token, query);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole content
    // twice.
    EXPECT_TRUE(reply.body == bytes) << "got " << reply.body.size() << " bytes";
    EXPECT_EQ(reply.Header("content-type"), "image/jpeg");
    EXPECT_EQ(reply.Header("content-length"), std::to_string(bytes.size()));
    // The plain filename is a fallback in ASCII: é is two bytes in UTF-8 and becomes two
    // underscores, each quote becomes one, and the space stays. The filename* form keeps the exact
    // name, percent-encoded.
    EXPECT_EQ(reply.Header("content-disposition"),
              "inline; filename=\"caf__ _x_.jpg\"; filename*=UTF-8''caf%C3%A9%20%22x%22.jpg");
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.Header("cache-control"), "private");
    EXPECT_NE(reply.Header("last-modified").find(" GMT"), std::string::npos);
    const std::string etag = reply.Header("etag");
    ASSERT_EQ(etag.front(), '"') << etag;

    // The tag goes back just as it came, quotes included. A match must answer 304 with no body,
    // while the different tag below must bring the full answer again.
    const HttpReply again = server->Call(token, query, {"If-None-Match: " + etag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    const HttpReply changed = server->Call(token, query, {"If-None-Match: \"other\""});
    EXPECT_EQ(changed.status, 200);

    // A failing file service answers its error as JSON.
    const HttpReply missing = server->Call(token, std::string(kTestApi) + "&method=pass_file&path=/nonexistent");
    // This 404 is the code in the JSON envelope, not the HTTP status.
    EXPECT_EQ(Code(missing), 404) << missing.body;
}

TEST_F(ServerTest, ThumbnailsAreKeptInTheStateFolderForTheirOwnerOnly)
{
    const std::string query = "api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=" +
                              ServerHarness::PictureHex("alice");
    const std::string alice = server->Login("alice");
    const HttpReply made = server->Call(alice, query);
    ASSERT_EQ(made.status, 200) << made.body.substr(0, 200);
    EXPECT_EQ(made.Header("content-type"), "image/jpeg");
    // These three bytes open every JPEG file, so the body is a picture and not an error text.
    EXPECT_EQ(made.body.substr(0, 3), "\xFF\xD8\xFF");
    const std::string folder = server->StateDir() + "/thumbnails";
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Names that begin with a dot are left out, so exactly one visible entry must result from
        // the one thumbnail made.
        entries += entry.path().filename().string()[0] != '.' ? 1 : 0;
    }
    EXPECT_EQ(entries, 1);

    const HttpReply kept = server->Call(alice, query);
    EXPECT_EQ(kept.status, 200);
    // The same bytes and the same ETag are expected from the second call, so a browser's cached
    // copy stays valid across requests.
    EXPECT_TRUE(kept.body == made.body);
    EXPECT_EQ(kept.Header("etag"), made.Header("etag"));
    EXPECT_EQ(server->Call(alice, query, {"If-None-Match: " + made.Header("etag")}).status, 304);
    // bob may not read alice's picture: neither made nor kept for him.
    EXPECT_EQ(Code(server->Call(server->Login("bob"), query)), 105);
}

TEST_F(ServerTest, CrashingAndHangingCallsAnswer100AndTheServerGoesOn)
{
    const std::string token = server->Login("alice");
    if (!CallsAreContained(token)) {
        GTEST_SKIP() << "calls run inside the workers: a crash would take the worker down";
    }
    // Here sleep is called without seconds and has to be cut off with 100, while
    // StopLetsTheCallInFlightFinish gives it 2 seconds and expects it to end normally.
    for (const char* method : {"crash", "sleep"}) {
        const HttpReply reply = server->Call(token, std::string(kTestApi) + "&method=" + method);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(Code(reply), 100) << method << ": " << reply.body;
        // The same session calls again right after the failure, so the user must get a working
        // process without logging in anew.
        const HttpReply next = server->Call(token, std::string(kModuleApi) + "&method=info&path=" +
                                                       ServerHarness::PictureHex("alice"));
        EXPECT_NE(next.body.find(ServerHarness::Marker("alice")), std::string::npos) << next.body;
    }
}

// A kept call process that dies while it waits is reaped by its worker at
// once, not left a zombie until that user's next call.
TEST_F(ServerTest, AKeptCallProcessThatDiesIsReapedAtOnce)
{
    const std::string token = server->Login("alice");
    if (!CallsAreContained(token)) {
        GTEST_SKIP() << "calls run inside the workers";
    }
    const Json::Value who = server->Call(token, std::string(kTestApi) + "&method=whoami").Json();
    const pid_t kept = who["data"]["pid"].asInt();
    // Must hold before the kill: a pid of 0 would send SIGKILL to the test's own process group.
    ASSERT_GT(kept, 0) << who.toStyledString();
    ASSERT_EQ(kill(kept, SIGKILL), 0);
    const std::string proc = "/proc/" + std::to_string(kept);
    // A dead process keeps its /proc entry until its parent has waited for it, so the entry's
    // disappearance proves the reaping. No call is made meanwhile, since that could trigger it.
    // 100 rounds of 50 ms make the 5 seconds.
    for (int i = 0; i < 100 && access(proc.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(access(proc.c_str(), F_OK), 0) << "still there (a zombie) after 5 s";
}

TEST_F(ServerTest, AKilledWorkerIsReplaced)
{
    const std::vector<pid_t> before = server->Workers();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(kill(before[0], SIGKILL), 0);
    std::vector<pid_t> after;
    for (int i = 0; i < 100; ++i) {
        after = server->Workers();
        // The count alone is not enough: just after the kill the old pid may still be listed,
        // which would also make two.
        if (after.size() == 2 && std::find(after.begin(), after.end(), before[0]) == after.end()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(std::find(after.begin(), after.end(), before[0]), after.end());
    const std::string token = server->Login("bob");
    // Repeated because a single call might be served by the worker that was not killed and say
    // nothing about the new one.
    for (int i = 0; i < 6; ++i) {
        const HttpReply reply = server->Call(token, std::string(kModuleApi) + "&method=info&path=" +
                                                        ServerHarness::PictureHex("bob"));
        EXPECT_NE(reply.body.find(ServerHarness::Marker("bob")), std::string::npos) << reply.body;
    }
}

TEST_F(ServerTest, StopLetsTheCallInFlightFinish)
{
    const std::string token = server->Login("alice");
    // Runs in a thread of its own so that the master can be stopped while the call is still
    // waiting for its answer.
    std::future<HttpReply> slow = std::async(std::launch::async, [&] {
        return server->Call(token, std::string(kTestApi) + "&method=sleep&seconds=2");
    });
    // Leaves the call time to reach its process. Of its 2 seconds about 1.3 are then left, so the
    // stop arrives in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(server->StopMaster(12), 0) << server->ServerLog();
    // One second under the 12 allowed to StopMaster, so the master has to end by itself once the
    // call is done, not at the last moment.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(11));
    const HttpReply reply = slow.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Json()["data"].asString(), "slept") << reply.body;
    EXPECT_NE(access((server->Dir() / "socket/webapi.sock").c_str(), F_OK), 0) << "socket removed";
}

TEST_F(ServerTest, TheSocketIsOpenToTheWebServersGroupOnly)
{
    struct stat info {};
    ASSERT_EQ(stat((server->Dir() / "socket/webapi.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Linux asks for write permission to connect to a Unix socket, so mode 0660 shuts out everyone
    // but root, the owner, and the socket's group.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(stat((server->StateDir() + "/sessions").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ServerTest, SighupReadsTheConfigurationAgainAndKeepsTheOldOneWhenItIsBroken)
{
    const std::string token = server->Login("alice");
    ASSERT_FALSE(token.empty());
    const std::string list = std::string(kModuleApi) + "&method=list&share=" + testsupport::Hex("/photo");
    // Folds the answer into one number: 0 for success, otherwise the API's error code, so that
    // answersWithin can wait for either.
    auto listCode = [&] {
        const Json::Value answer = server->Call(token, list).Json();
        return answer["success"].asBool() ? 0 : answer["error"]["code"].asInt();
    };
    // Polls because a reload takes effect some time after the signal. The code is checked before
    // the deadline, so at least one call is made.
    auto answersWithin = [&](int code, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (listCode() != code) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    ASSERT_EQ(listCode(), 0);
    const std::string file = server->Dir() / "config.json";
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json::Value config;
    std::string errors;
    ASSERT_TRUE(refhost::ParseStrictJson(text, config, errors)) << errors;

    // A broken file: the server goes on with what it had.
    std::ofstream(file, std::ios::trunc) << "{\"shares\": [";
    ASSERT_EQ(kill(server->MasterPid(), SIGHUP), 0);
    // There is no change in the answers to poll for, as they must stay the same, so the test just
    // gives the master time to act on the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(listCode(), 0);
    EXPECT_NE(server->ServerLog().find("configuration not reloaded"), std::string::npos)
        << server->ServerLog();

    // Alice loses her access: her session stays, her calls are refused.
    for (Json::Value& user : config["users"]) {
        if (user["name"] == "alice") {
            // An empty object takes away all access but leaves the account in place, so the
            // refusal below is about rights and not about an unknown user.
            user["access"] = Json::Value(Json::objectValue);
        }
    }
    // Built from the text read before the file was broken, so this write also repairs it.
    std::ofstream(file, std::ios::trunc) << config.toStyledString();
    ASSERT_EQ(kill(server->MasterPid(), SIGHUP), 0);
    // 105 and not 106: the session from before the reload is still accepted, and only the access
    // is refused.
    EXPECT_TRUE(answersWithin(105, 10)) << server->ServerLog();
    // The earlier message, "configuration not reloaded", does not contain this text, so it cannot
    // satisfy the check.
    EXPECT_NE(server->ServerLog().find("configuration reloaded"), std::string::npos);
    // The workers before the reload end; as many new ones serve.
    for (int i = 0; i < 100 && server->Workers().size() != 2u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server->Workers().size(), 2u);
    // Workers that end because of a reload must not be logged as ones that died and need
    // replacing.
    EXPECT_EQ(server->ServerLog().find("starting another"), std::string::npos) << server->ServerLog();
    EXPECT_EQ(server->StopMaster(15), 0) << server->ServerLog();
}

}  // namespace
