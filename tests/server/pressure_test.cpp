// The web server under pressure and abuse, started for real on loopback:
// many clients at once, readers that never read, ranges, parallel guesses,
// login floods, forged log lines, one user hogging the workers, and
// lighttpd's own refusals.
#include "server/sessions.h"
#include "support/server_harness.h"
#include "server/user_slots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using serversupport::ConnectLoopback;
using serversupport::CountEntries;
using serversupport::ErrorCode;
using serversupport::FormEncode;
using serversupport::HttpReply;
using serversupport::IsEnvelope;
using serversupport::SendHttp;
using serversupport::SendRawHttp;
using serversupport::ServerHarness;

// Query prefix for the test API. Tests append their own method and parameters, each starting with
// "&", so the text must not end in one.
const char kTestApi[] = "api=VORNA.Test.Scripted&version=1";
// A bare header line without its line ending: the harness takes it as a list item, and the raw
// requests further down add "\r\n" themselves.
const char kForm[] = "Content-Type: application/x-www-form-urlencoded";

// Polls what until it holds, for at most limit.
template <typename Predicate>
bool Eventually(Predicate what, std::chrono::seconds limit)
{
    // The steady clock does not jump when the wall clock is set, so the limit stays the real time
    // waited.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (what()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts and a limit of zero still checks once.
    return what();
}

// There is no SetUp: each test calls Start itself, because the server's members and worker count
// differ from test to test. All the other helpers dereference server, so Start has to come first.
class PressureTest : public ::testing::Test {
protected:
    // Calling it again replaces the running server. The new harness is built before the assignment
    // destroys the old one, so both exist for a moment. Tokens and paths from before belong to the
    // old server.
    void Start(Json::Value members = Json::Value(Json::objectValue), int workers = 2)
    {
        ServerHarness::Options options;
        options.workers = workers;
        options.serverMembers = members;
        server = std::make_unique<ServerHarness>(options);
    }

    // Returns the whole reply instead of a token, so tests can look at the code of a refused login
    // as well as at a success.
    HttpReply LoginWith(const std::string& account, const std::string& password) const
    {
        return SendHttp(server->Port(), "POST", "/webapi/auth.cgi", {kForm},
                        FormEncode({{"method", "login"}, {"account", account}, {"passwd", password}}));
    }

    // The probe for whether a token is served: its success flag is checked after each kind of
    // load, and its error code once a session has ended.
    HttpReply Whoami(const std::string& token) const
    {
        return server->Call(token, std::string(kTestApi) + "&method=whoami");
    }

    // A client that asks for a file answer and never reads it.
    int StartSilentReader(const std::string& token, const std::string& file) const
    {
        // The caller owns the returned descriptor and must keep it open while the reader is meant
        // to stall; closing it is how the client leaves.
        const int fd = ConnectLoopback(server->Port());
        const std::string request = "GET /webapi/entry.cgi?" + std::string(kTestApi) +
                                    "&method=pass_file&path=" + file +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: id=" + token + "\r\n\r\n";
        // Only the request is sent and nothing is ever received, so the answer fills the buffers
        // on the way and then stands still. MSG_NOSIGNAL turns a closed peer into an error return
        // instead of a SIGPIPE that would end the test program.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    }

    // Whether a worker holds alice's one call slot (two workers): the test
    // cannot take it.
    bool AlicesSlotIsTaken() const
    {
        // Looks at the same slots folder as the server. The limit of 1 has to agree with what the
        // server allows one user, so this probe fits only tests that start two workers. Both
        // temporaries end with the statement, so the probe does not hold on to anything itself.
        return !webapid::UserSlots(server->StateDir() + "/slots", 1).TryTake("alice");
    }

    // A file of 64 MiB, more than every buffer on the way holds.
    std::string BigFile() const
    {
        const std::string file = server->Dir() / "big.bin";
        // ftruncate sets the length to 64 << 20 = 67108864 bytes without writing any data, so the
        // file is sparse and quick to make, and reads as zeros.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, 64LL << 20) != 0) {
            // A fatal assertion needs a function that returns void, so this records the failure
            // and carries on to return the name.
            ADD_FAILURE() << "cannot make " << file;
        }
        close(fd);
        return file;
    }

    // The bytes lighttpd holds in temporary files (spooled response bodies):
    // a slow client may leave the last few chunks there, never the file.
    long long LighttpdSpooledBytes() const
    {
        // Each entry in this folder is a link named after a descriptor number and pointing at the
        // open file. A folder that cannot be opened leaves the sum at 0.
        const std::string fds = "/proc/" + std::to_string(server->LighttpdPid()) + "/fd";
        long long bytes = 0;
        if (DIR* d = opendir(fds.c_str())) {
            while (const dirent* entry = readdir(d)) {
                // readlink writes no terminating zero. The zeroed array and the one byte held back
                // below keep target a proper string for strstr.
                char target[4096] = {};
                const std::string fd = fds + "/" + entry->d_name;
                struct stat info {};
                // The order matters, as readlink fills target before strstr reads it; "." and ".."
                // are no links and drop out there. stat goes through the /proc path and not
                // through the link's text, so a file that was already unlinked but is still open
                // is counted too.
                if (readlink(fd.c_str(), target, sizeof target - 1) > 0 &&
                    std::strstr(target, "lighttpd-upload") != nullptr && stat(fd.c_str(), &info) == 0) {
                    bytes += info.st_size;
                }
            }
            closedir(d);
        }
        return bytes;
    }

    // Null until Start. The fixture owns the harness, which is destroyed together with it after
    // each test.
    std::unique_ptr<ServerHarness> server;
};

// Every 20th client, i = 0, 20 up to 180, carries bob's token, which makes 10; the other 190 send
// an empty one. Each reply has to be an envelope whatever its status, and bob must still be served
// once the crowd is gone.
TEST_F(PressureTest, TwoHundredClientsAtOnceAllGetTheEnvelope)
{
    Start();
    const std::string bob = server->Login("bob");
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 200; ++i) {
        const std::string token = i % 20 == 0 ? bob : "";
        // launch::async forces a thread per call; the default policy may put the work off until
        // get() and so run the calls one by one. The token is copied because the loop variable
        // ends with each round.
        replies.push_back(std::async(std::launch::async, [this, token] { return Whoami(token); }));
    }
    int answered = 0;
    for (auto& reply : replies) {
        const HttpReply got = reply.get();
        EXPECT_TRUE(IsEnvelope(got)) << got.status << " " << got.body.substr(0, 200);
        answered += got.status == 200;
    }
    // How many calls get through depends on timing, so only one answer with status 200 is
    // required.
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(Whoami(bob).Json()["success"].asBool());
}

TEST_F(PressureTest, AReaderWhoNeverReadsHoldsOneSlotOfItsOwnUserAndLittleSpools)
{
    Json::Value members(Json::objectValue);
    members["file_progress_seconds"] = 1;
    Start(members);
    const std::string file = BigFile();
    const std::string alice = server->Login("alice");
    const std::string bob = server->Login("bob");

    // Two workers: alice may have one call in flight, and the reader has it.
    const int reader = StartSilentReader(alice, file);
    // Without this wait the checks below could run before the transfer has begun, and would then
    // pass without showing anything.
    ASSERT_TRUE(Eventually([&] { return AlicesSlotIsTaken(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(Whoami(bob).Json()["success"].asBool()) << "the other user is served";
    // The bound is 4 << 20 = 4194304 bytes, a sixteenth of the file.
    EXPECT_LT(LighttpdSpooledBytes(), 4LL << 20) << "of a 64 MiB answer";
    // No byte taken for the progress timeout: the transfer ends, and alice's
    // next call (which waited for her slot) is answered.
    EXPECT_TRUE(Whoami(alice).Json()["success"].asBool());
    // Closed only after alice's call was answered, so it was the timeout and not a hangup that
    // freed her slot.
    close(reader);

    // A reader that leaves frees the slot at once, long before the timeout.
    Json::Value longer(Json::objectValue);
    longer["file_progress_seconds"] = 60;
    // A new server, so alice logs in again and the big file is made again in the folder of this
    // harness.
    Start(longer);
    const std::string again = server->Login("alice");
    const int leaving = StartSilentReader(again, BigFile());
    ASSERT_TRUE(Eventually([&] { return AlicesSlotIsTaken(); }, std::chrono::seconds(5)));
    close(leaving);
    // The wait of 10 s is far below the 60 s set above, so a slot freed in time was freed by the
    // closed connection and not by the timeout.
    EXPECT_TRUE(Eventually([&] { return !AlicesSlotIsTaken(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(Whoami(again).Json()["success"].asBool());
}

TEST_F(PressureTest, ARangeGetsTheWholeFileAndSaysRangesAreNotServed)
{
    Start();
    std::string bytes(4 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first term runs through all 256 byte values, as 131 is odd, and the second shifts
        // the pattern by one every 4096 bytes: offset 0 holds 0 and offset 4096 holds 1. A block
        // that is lost, repeated or swapped with its neighbour therefore shows up in the
        // comparison.
        bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    const std::string file = server->Dir().WriteFile("four.bin", bytes);
    const std::string alice = server->Login("alice");
    const HttpReply reply = server->Call(alice, std::string(kTestApi) + "&method=pass_file&path=" + file,
                                         {"Range: bytes=100-199"});
    // The client asks for 100 bytes and gets all 4194304 with a plain 200 instead of 206, which
    // HTTP allows a server that ignores Range.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("accept-ranges"), "none");
    EXPECT_EQ(reply.Header("content-length"), std::to_string(bytes.size()));
    // EXPECT_EQ would print both strings on a mismatch, 4 MiB of binary each, so only the size is
    // reported.
    EXPECT_TRUE(reply.body == bytes) << "got " << reply.body.size() << " bytes";
}

TEST_F(PressureTest, ParallelGuessesAfterTheDelayGetOneCheck)
{
    Json::Value members(Json::objectValue);
    members["login_free_failures"] = 2;
    // Four workers, so that several guesses can really be in the password check at the same
    // moment.
    Start(members, 4);
    for (int i = 0; i < 2; ++i) {
        // Code 108 means the password was checked and found wrong, 107 that the try was turned
        // away because of the delay. Two free failures give 108 twice, and the third try gets 107.
        ASSERT_EQ(ErrorCode(LoginWith("alice", "wrong" + std::to_string(i))), 108);
    }
    ASSERT_EQ(ErrorCode(LoginWith("alice", "wrong")), 107) << "the free tries are spent";
    // The delay after the last failure is 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    std::vector<std::future<int>> tries;
    for (int i = 0; i < 40; ++i) {
        tries.push_back(std::async(std::launch::async, [this, i] {
            return ErrorCode(LoginWith("alice", "parallel" + std::to_string(i)));
        }));
    }
    int checked = 0;
    for (auto& t : tries) {
        const int code = t.get();
        // No other code is acceptable: a guess is either checked and wrong or held off by the
        // delay.
        EXPECT_TRUE(code == 107 || code == 108) << code;
        checked += code == 108;
    }
    // If the server looked at the delay and noted the new failure in two separate steps, several
    // of the 40 guesses could slip in between and each get a check. Zero checks would pass as
    // well.
    EXPECT_LE(checked, 1);
}

TEST_F(PressureTest, ALoginFloodKeepsTheNewestSessionsOfTheUser)
{
    Json::Value members(Json::objectValue);
    // Alice logs in 8 times with room for 3 sessions, so each login past the third has to push out
    // her oldest one.
    members["sessions_per_user"] = 3;
    Start(members);
    std::vector<std::string> tokens;
    for (int i = 0; i < 8; ++i) {
        tokens.push_back(server->Login("alice"));
        ASSERT_FALSE(tokens.back().empty());
    }
    const std::string bob = server->Login("bob");
    // One entry per session: the 3 that alice may keep and 1 of bob's. Counting the folder shows
    // that ended sessions are removed there and not just refused.
    EXPECT_EQ(CountEntries(server->StateDir() + "/sessions"), 4u);
    EXPECT_EQ(ErrorCode(Whoami(tokens.front())), 106) << "the oldest ended";
    EXPECT_TRUE(Whoami(tokens.back()).Json()["success"].asBool());
    EXPECT_TRUE(Whoami(bob).Json()["success"].asBool()) << "another user's sessions stay";
}

TEST_F(PressureTest, AFileNameWithANewlineForgesNoLogLine)
{
    Start();
    // Written to a log as it stands, this name would break the line and start a second one that
    // looks like the server's own.
    const std::string name = "x\nvorna-webapid[1]: forged.jpg";
    // The folder share is what the API calls /photo, so the call below asks for this very file.
    // Its content is no picture.
    server->Dir().WriteFile("share/" + name, "not a picture");
    const std::string alice = server->Login("alice");
    server->Call(alice, "api=VORNA.Core.ZuvavAzoduz&version=1&method=info&path=" +
                            testsupport::Hex("/photo/" + name));
    // The log is written by another process, so the name may turn up late. Without the wait the
    // loop below could pass on a log that does not hold the name yet.
    ASSERT_TRUE(Eventually([&] { return server->ServerLog().find("forged") != std::string::npos; },
                           std::chrono::seconds(5)));
    std::istringstream log(server->ServerLog());
    for (std::string line; std::getline(log, line);) {
        // rfind with position 0 can match only at the start of the line, so the text may stand
        // inside a line but must not begin one.
        EXPECT_NE(line.rfind("vorna-webapid[1]", 0), 0u) << line;
    }
    // The newline is logged as # and its value in three octal digits: 10 is 012. The rest of the
    // name stays readable on the same line.
    EXPECT_NE(server->ServerLog().find("x#012vorna-webapid[1]: forged.jpg"), std::string::npos)
        << server->ServerLog();
}

TEST_F(PressureTest, OneUsersManyCallsLeaveTheOthersAnswered)
{
    Start(Json::Value(Json::objectValue), 4);
    const std::string alice = server->Login("alice");
    const std::string bob = server->Login("bob");
    // 24 long calls of alice's at once; she may have two in flight, the
    // others wait (parked, not holding a worker) or are refused as busy,
    // while bob's calls go to the workers alice does not hold.
    std::vector<std::future<HttpReply>> long_calls;
    for (int i = 0; i < 24; ++i) {
        // Capturing by reference works here because the futures are declared after alice and are
        // destroyed first, and the destructor of a future from std::async waits for its thread.
        long_calls.push_back(std::async(std::launch::async, [&] {
            return server->Call(alice, std::string(kTestApi) + "&method=sleep&seconds=1");
        }));
    }
    // Half a second lets alice's calls arrive and fill her share, while the first of them, which
    // sleep for 1 s, are still running when bob asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 5; ++i) {
        const HttpReply reply = Whoami(bob);
        EXPECT_TRUE(reply.Json()["success"].asBool()) << reply.status << " " << reply.body;
    }
    int slept = 0, refused = 0;
    for (auto& call : long_calls) {
        const HttpReply reply = call.get();
        EXPECT_TRUE(IsEnvelope(reply)) << reply.body;
        slept += reply.Json()["data"].asString() == "slept";
        // A refusal has to tell the client what to do next: status 503, the envelope's busy code
        // and the number of seconds to wait before a new try.
        if (reply.status == 503) {
            EXPECT_EQ(ErrorCode(reply), 116);
            EXPECT_EQ(reply.Header("retry-after"), "1");
            ++refused;
        }
    }
    // Every call ends in exactly one of the two ways. One that was dropped or failed otherwise
    // would leave the sum short.
    EXPECT_EQ(slept + refused, 24);
    // At least the two calls that alice may have in flight must finish. How many of the parked
    // ones get their turn depends on timing, so no exact number is asked for.
    EXPECT_GE(slept, 2);
}

TEST_F(PressureTest, AnUntouchedAccountLogsInDespiteItsAddressesFailures)
{
    Json::Value members(Json::objectValue);
    members["login_free_failures"] = 2;
    Start(members);
    for (int i = 0; i < 4; ++i) {
        // Four names fail once each from the same loopback address. With 2 free failures a delay
        // by address alone would turn the third name away with 107, yet each one has to be checked
        // and get 108.
        EXPECT_EQ(ErrorCode(LoginWith("mallory" + std::to_string(i), "x")), 108);
    }
    EXPECT_TRUE(LoginWith("bob", server->Password("bob")).Json()["success"].asBool());
    // The bound of 6 is four names that failed, one address and at most one record for bob.
    EXPECT_LE(CountEntries(server->StateDir() + "/logins"), 6u) << "a record per name and address";
}

// The request is a std::string because one case holds a zero byte, which would cut a C string
// short. The status is the one of HTTP; the code is the one inside the envelope.
struct SmallPointCase {
    const char* name;
    std::string request;  // %PORT% stands for the server's port
    int status;
    int code;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const SmallPointCase& c, std::ostream* out)
{
    *out << c.name;
}

// The parameter comes in through WithParamInterface because PressureTest already derives from
// Test; TestWithParam would add a second Test base.
class RefusalTest : public PressureTest, public ::testing::WithParamInterface<SmallPointCase> {};

TEST_P(RefusalTest, IsTheEnvelope)
{
    Start();
    std::string request = GetParam().request;
    const std::size_t port = request.find("%PORT%");
    if (port != std::string::npos) {
        request.replace(port, 6, std::to_string(server->Port()));
    }
    const HttpReply reply = SendRawHttp(server->Port(), request);
    EXPECT_EQ(reply.status, GetParam().status) << reply.body;
    EXPECT_TRUE(IsEnvelope(reply)) << reply.Header("content-type") << " " << reply.body;
    EXPECT_EQ(ErrorCode(reply), GetParam().code) << reply.body;
}

// An oversized body gets 413 with code 111, the other refusals code 110. The zero byte is added as
// a char, since a literal would end at it. The body case announces 70000000 bytes and sends none,
// so the length alone must be enough to refuse it.
const SmallPointCase kRefusals[] = {
    {"BrokenEscapeInTheQuery",
     "GET /webapi/entry.cgi?api=A%zz&version=1&method=m HTTP/1.1\r\nHost: 127.0.0.1\r\n"
     "Connection: close\r\n\r\n", 400, 110},
    {"NulInTheTarget", std::string("GET /webapi/entry.cgi?a=b") + '\0' + "c HTTP/1.1\r\nHost: x\r\n\r\n",
     400, 110},
    {"HeadersTooLarge",
     "GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431, 110},
    {"BodyOverLighttpdsLimit",
     "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n", 413, 111},
    {"UnknownTransferCoding",
     "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, 110},
    {"ForeignHostWithItsOwnOrigin",
     "POST /webapi/auth.cgi HTTP/1.1\r\nHost: rebound.example:%PORT%\r\nOrigin: "
     "http://rebound.example:%PORT%\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 12\r\nConnection: close\r\n\r\nmethod=login",
     421, 110},
};

// The case name becomes the end of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<SmallPointCase>& info) { return info.param.name; });

// Sends bytes on fd as far as the server takes them.
void SendAll(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, so the loop goes on from where the last call
        // stopped.
        const ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            return;  // the server answered and stopped reading
        }
        sent += static_cast<std::size_t>(wrote);
    }
}

// What the server sent on fd until it closed or 30 s passed.
std::string ReadAnswer(int fd)
{
    // The limit holds for each recv, so it starts anew whenever some bytes arrive.
    timeval timeout {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char buffer[65536];
    // A closed connection gives 0 and a timeout or an error gives -1. Both end the loop, and the
    // caller gets whatever came until then, perhaps nothing.
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
        // The server may keep the connection open after its answer; without this break the read
        // would sit out the whole timeout.
        if (answer.find("}") != std::string::npos) {
            break;  // the envelope is all of the answer
        }
    }
    return answer;
}

// lighttpd refuses a body over the server's body_limit (1 MiB here) before
// it stores it: one announced by its length at once, a chunked one as it
// grows past the limit; what it spooled of it is gone then. Unauthenticated
// clients cannot fill the disk with bodies that the server would refuse.
TEST_F(PressureTest, ABodyOverTheServersLimitIsRefusedAndNotKept)
{
    Start();
    // Ends after a complete header line but without the blank line, so that each part below can
    // add its own framing header.
    const std::string head = "POST /webapi/auth.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kForm) +
                             "\r\n";
    {
        const int fd = ConnectLoopback(server->Port());
        // 1048577 is 1 MiB plus one byte, the smallest length that is too long.
        SendAll(fd, head + "Content-Length: 1048577\r\n\r\n");
        // Only 524288 bytes follow, less than the limit, so the refusal can come only from the
        // announced length.
        SendAll(fd, std::string(512 * 1024, 'a'));
        const std::string answer = ReadAnswer(fd);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 413"), 0) << answer;
        EXPECT_NE(answer.find("\"code\":111"), std::string::npos) << answer;
        EXPECT_EQ(CountEntries(server->UploadDir()), 0u);
        close(fd);
    }
    {
        const int fd = ConnectLoopback(server->Port());
        SendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
        // A chunk's size is written in hex: 10000 is 65536 bytes.
        const std::string chunk = "10000\r\n" + std::string(65536, 'a') + "\r\n";
        // 15 chunks are 983040 bytes, still under the limit of 1048576.
        for (int i = 0; i < 15; ++i) {
            SendAll(fd, chunk);
        }
        // Under the limit it is spooled in the run's own folder.
        EXPECT_TRUE(Eventually([&] { return CountEntries(server->UploadDir()) > 0; },
                               std::chrono::seconds(20)));
        // The 16th chunk reaches the limit exactly and the 17th goes over it. The stream is never
        // ended with a zero chunk, so the server has to refuse it while it is still growing.
        for (int i = 0; i < 3; ++i) {
            SendAll(fd, chunk);
        }
        const std::string answer = ReadAnswer(fd);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 413"), 0) << answer;
        // The spooled file may go a moment after the answer is sent, hence the wait here, unlike
        // in the first part, where nothing was stored at all.
        EXPECT_TRUE(Eventually([&] { return CountEntries(server->UploadDir()) == 0; },
                               std::chrono::seconds(20)));
        close(fd);
    }
}

TEST_F(PressureTest, DownloadingASocketIsNotARegularFile)
{
    Start();
    // The name ends like a picture's, so the ending gives no reason to refuse it; what is wrong is
    // the kind of file.
    const std::string path = server->Dir() / "share/sock.jpg";
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator. A longer path would be cut, and the socket would then get another name than the
    // one asked for below.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket's entry in the file system; nothing has to listen on it for this
    // test.
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string alice = server->Login("alice");
    const HttpReply reply = server->Call(
        alice, "api=VORNA.Vaultry.Download&version=1&method=get&path=" + testsupport::Hex("/photo/sock.jpg"));
    close(sock);
    // This is the code inside the envelope, not the HTTP status.
    EXPECT_EQ(ErrorCode(reply), 410) << reply.body;
}

}  // namespace
