// The HTTP interface in-process, with a call runner that records what it is
// asked: who a call runs as, cookies over HTTPS, and what a service's reply
// may put into the headers of a file answer.
#include "server/http_interface.h"

#include "refhost/api/reply.h"
#include "support/test_host.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using webapid::HttpAnswer;
using webapid::HttpRequest;

// Joins the values of all headers with this name by newlines, so a second, planted header shows up
// in the comparison instead of hiding behind the first. Names are compared with case; a header
// that is absent gives "".
std::string HeaderOf(const HttpAnswer& answer, const std::string& name)
{
    std::string value;
    for (const auto& header : answer.headers) {
        if (header.first == name) {
            value += (value.empty() ? "" : "\n") + header.second;
        }
    }
    return value;
}

// Holds a complete HttpInterface whose call runner is a lambda: it records each call and answers
// with whatever the test has put into reply and fileToPass. No service and no call process is
// involved.
class HttpInterfaceTest : public ::testing::Test {
protected:
    // Alice gets a password hash made on the spot, bob has no password member at all. The runner
    // captures this and reads the members when a call comes, so a test may change them after
    // construction.
    HttpInterfaceTest()
        : host(refhost::ParseHostConfig(
              R"({"users": [{"name": "alice", "uid": 61001, "gid": 61001, "password": ")" +
                  webapid::HashPassword("secret") + R"("}, {"name": "bob", "uid": 61002, "gid": 61002}]})",
              "test")),
          sessions(dir.Path(), dir / "fingerprint.key", 600, 3600),
          throttle(dir.MakeDir("logins"), 5, 60),
          http(host, sessions, throttle, [this](const refhost::CallRequest& call, refhost::UniqueFd* file) {
              calls.push_back(call);
              // The file is handed over whatever reply says, so a test can pair an open file with
              // a failure.
              if (!fileToPass.empty()) {
                  file->Reset(open(fileToPass.c_str(), O_RDONLY | O_CLOEXEC));
              }
              return reply["success"].asBool() ? refhost::SuccessReply(reply["data"])
                                               : refhost::FailureReply(reply["error"]["code"].asInt(),
                                                                       reply["error"]["errors"]);
          }, Limits())
    {
        // The answer unless a test sets another: success with the string "ok" as data.
        reply["success"] = true;
        reply["data"] = "ok";
    }

    // Static because it is used while the fixture's members are still being initialised. The one
    // host named here is the one Login sends.
    static webapid::HttpLimits Limits()
    {
        webapid::HttpLimits limits;
        limits.hosts = {"photos.example"};
        return limits;
    }

    // A correct login of alice as a browser form would post it. Only the https flag varies; tests
    // change single fields of the copy they get.
    HttpRequest Login(bool https) const
    {
        HttpRequest request;
        request.method = "POST";
        request.path = "/webapi/auth.cgi";
        request.contentType = "application/x-www-form-urlencoded";
        request.body = "method=login&account=alice&passwd=secret";
        request.host = "photos.example";
        request.https = https;
        request.remoteAddress = "192.0.2.7";
        return request;
    }

    // Cuts the Set-Cookie value at the first semicolon, leaving the name=value pair a browser
    // would send back without the attributes. Each call logs in anew.
    std::string LoggedInCookie()
    {
        const std::string cookie = HeaderOf(http.Handle(Login(false)), "Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }

    HttpRequest Call(const std::string& query, const std::string& cookie) const
    {
        HttpRequest request;
        request.method = "GET";
        request.path = "/webapi/entry.cgi";
        request.query = query;
        request.cookie = cookie;
        return request;
    }

    // The order of these members matters: they are initialised from top to bottom, and the stores
    // need dir while http needs host, sessions and throttle. Destruction runs the other way, so
    // the folder outlives its users.
    testsupport::TempDir dir;
    refhost::HostConfig host;
    webapid::SessionStore sessions;
    webapid::LoginThrottle throttle;
    std::vector<refhost::CallRequest> calls;
    Json::Value reply{Json::objectValue};
    std::string fileToPass;
    webapid::HttpInterface http;
};

// A Secure cookie is not sent back over plain HTTP, so setting it there would lose the session;
// over HTTPS it must be set.
TEST_F(HttpInterfaceTest, CookieIsSecureOverHttpsOnly)
{
    const std::string plain = HeaderOf(http.Handle(Login(false)), "Set-Cookie");
    const std::string secure = HeaderOf(http.Handle(Login(true)), "Set-Cookie");
    EXPECT_EQ(plain.find("Secure"), std::string::npos) << plain;
    EXPECT_NE(secure.find("; Secure"), std::string::npos) << secure;
    EXPECT_NE(secure.find("; HttpOnly; SameSite=Strict"), std::string::npos) << secure;
}

// The query names bob, the cookie belongs to alice. The user must come from the session alone,
// while user=bob passes on as an ordinary parameter.
TEST_F(HttpInterfaceTest, CallsRunAsTheSessionsUserWhateverTheRequestSays)
{
    const std::string cookie = LoggedInCookie();
    const HttpAnswer answer =
        http.Handle(Call("api=A&version=2&method=m&user=bob&path=x", cookie));
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].user, "alice");
    EXPECT_EQ(calls[0].api, "A");
    EXPECT_EQ(calls[0].version, 2);
    EXPECT_EQ(calls[0].params["user"].asString(), "bob") << "only a parameter like any other";
    EXPECT_EQ(calls[0].params["path"].asString(), "x");
    EXPECT_FALSE(calls[0].params.isMember("api"));
    // An empty sessionId would be found at position 0 and fail as well, so this also shows that
    // the call carries some id.
    EXPECT_EQ(cookie.find(calls[0].sessionId), std::string::npos) << "the module never sees the token";
    EXPECT_EQ(answer.body, R"({"success":true,"data":"ok"})");
}

// The second login sends the first one's cookie along. It must yield a different token, and the
// old one must then be refused with 106.
TEST_F(HttpInterfaceTest, ANewLoginEndsTheSessionTheBrowserHad)
{
    const std::string old = LoggedInCookie();
    HttpRequest again = Login(false);
    again.cookie = old;
    EXPECT_NE(HeaderOf(http.Handle(again), "Set-Cookie").substr(0, old.size()), old);
    EXPECT_EQ(http.Handle(Call("api=A&version=1&method=m", old)).body,
              R"({"success":false,"error":{"code":106}})");
}

// The empty password is the one that a missing hash might wrongly be taken to match. The refusal
// must not set a cookie either.
TEST_F(HttpInterfaceTest, AUserWithoutPasswordCannotLogIn)
{
    HttpRequest request = Login(false);
    request.body = "method=login&account=bob&passwd=";
    const HttpAnswer answer = http.Handle(request);
    EXPECT_EQ(answer.body, R"({"success":false,"error":{"code":108}})");
    EXPECT_EQ(HeaderOf(answer, "Set-Cookie"), "");
}

// The reply's strings carry line breaks that would start a new header line if copied as they are.
// A bad content type falls back to application/octet-stream and a bad etag is left out.
TEST_F(HttpInterfaceTest, AServiceReplyCannotInjectHeaders)
{
    fileToPass = dir.WriteFile("f.bin", "bytes");
    reply["data"] = Json::Value(Json::objectValue);
    reply["data"]["content_type"] = "text/html\r\nSet-Cookie: id=planted";
    reply["data"]["etag"] = "e\nX: y";
    reply["data"]["file_name"] = "a\r\nb.jpg";
    // The length of "bytes", the content written above, and the length the answer must announce.
    reply["data"]["size"] = 5;
    const HttpAnswer answer = http.Handle(Call("api=A&version=1&method=file", LoggedInCookie()));
    ASSERT_TRUE(answer.file);
    EXPECT_EQ(answer.fileLength, 5);
    EXPECT_EQ(HeaderOf(answer, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(HeaderOf(answer, "ETag"), "");
    EXPECT_EQ(HeaderOf(answer, "Set-Cookie"), "");
    // Covers every header of the answer, including one made from the file name, whose exact form
    // is not fixed here.
    for (const auto& header : answer.headers) {
        EXPECT_TRUE(webapid::IsHeaderSafe(header.second)) << header.first;
    }
}

// The runner has opened the file by the time it reports failure. The answer must still be the JSON
// error, with no file attached.
TEST_F(HttpInterfaceTest, AFailedFileCallAnswersJsonAndDropsTheFile)
{
    fileToPass = dir.WriteFile("f.bin", "bytes");
    // Replaces the whole reply, so the default "ok" data does not linger beside the error.
    reply = Json::Value(Json::objectValue);
    reply["success"] = false;
    reply["error"]["code"] = 105;
    const HttpAnswer answer = http.Handle(Call("api=A&version=1&method=file", LoggedInCookie()));
    EXPECT_FALSE(answer.file);
    EXPECT_EQ(answer.body, R"({"success":false,"error":{"code":105}})");
}

}  // namespace
