// zuvav-server-pressure: the server under pressure and abuse, each case on a
// server of its own started for real on loopback (see the harness). Prints
// one line of figures per case, numbered as in the README's table, and ends
// with status 0 when every case held. Run as root.
//
//   1  200 clients at once (wrk, no login) while bob calls
//   2  readers that never read a large file answer: bob's latency meanwhile,
//      disk taken in lighttpd's temporary folders, bob's latency after
//   3  a Range on a 4 MiB file answer
//   4  40 parallel wrong guesses once the login delay has run out
//   5  a login flood and a flood of unknown account names: files left
//   6  a delayed account behind 240 fresh names from one address and the
//      minute's sweep down to login_records 100: guesses it gets after
//   7  a file name with a newline: forged log lines
//   8  24 parallel listings of a big folder by alice: bob's median latency
//   9  the smaller points: a socket, broken escapes, lighttpd's own
//      refusals, a foreign Host, frame-ancestors, the address lock-out
#include "support/server_harness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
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
using Clock = std::chrono::steady_clock;

// The start of each scripted call; callers append "&method=..." and the parameters, so it must not
// end in an ampersand.
const char kTestApi[] = "api=VORNA.Test.Scripted&version=1";
const char kForm[] = "Content-Type: application/x-www-form-urlencoded";
// Starts true and can only turn false, in Report. main takes the exit status from it. Report is
// called from the main thread alone, so a plain bool does.
bool gAllHeld = true;

// Each line is flushed at once, so the figures so far are seen even if a later case hangs, and no
// pending output is copied into a child made by fork.
void Report(const std::string& item, const std::string& figures, bool held)
{
    std::cout << item << ": " << figures << (held ? "" : "  [FAULT]") << "\n" << std::flush;
    gAllHeld = gAllHeld && held;
}

double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's values alone. For an even count it gives the upper
// of the two middle values: of 10 the sixth smallest, of 15 the eighth.
double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A login from 127.0.0.1, or from the loopback address source.
HttpReply Login(const ServerHarness& server, const std::string& account, const std::string& password,
                const std::string& source = "")
{
    return SendHttp(server.Port(), "POST", "/webapi/auth.cgi", {kForm},
                    FormEncode({{"method", "login"}, {"account", account}, {"passwd", password}}),
                    source);
}

// A file that cannot be opened reads as an empty text, not as an error.
std::string ReadWhole(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes in use on the file system of path.
unsigned long long UsedBytes(const std::string& path)
{
    // Zeroed first, so a failed statvfs counts as 0 bytes. f_blocks and f_bfree are counted in
    // units of f_frsize: 1000 blocks with 400 free at 4096 bytes are 2,457,600 bytes in use.
    struct statvfs info {};
    statvfs(path.c_str(), &info);
    return static_cast<unsigned long long>(info.f_blocks - info.f_bfree) * info.f_frsize;
}

// Times the whole round trip as a client sees it, waiting for a worker included. The status is
// written only if the caller passes a place for it.
double BobCallMs(const ServerHarness& server, const std::string& token, int* status = nullptr)
{
    const auto begin = Clock::now();
    const HttpReply reply = server.Call(token, std::string(kTestApi) + "&method=whoami");
    if (status != nullptr) {
        *status = reply.status;
    }
    return Milliseconds(Clock::now() - begin);
}

// Runs wrk as a child process against the server while this process calls as bob, then joins wrk's
// own figures with bob's.
void TwoHundredClients()
{
    ServerHarness::Options options;
    options.workers = 4;
    ServerHarness server(options);
    const std::string bob = server.Login("bob");
    const std::string out = server.Dir() / "wrk.out";
    const pid_t wrk = fork();
    if (wrk == 0) {
        // The load script gets its role and token through the environment, which execlp passes on
        // to wrk.
        setenv("LOAD_ROLE", "anonymous", 1);
        setenv("LOAD_TOKEN", "", 1);
        // wrk's output goes to a file that is read after it has ended. The child leaves with _exit
        // on failure, so it neither runs the parent's exit handlers nor flushes buffers copied
        // from it.
        if (freopen(out.c_str(), "w", stdout) == nullptr) {
            _exit(127);
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
        // Four threads share 200 connections for 8 seconds. The null pointer is cast because a
        // variadic call does not convert it; the line after is reached only if wrk could not be
        // started.
        execlp("wrk", "wrk", "-t", "4", "-c", "200", "-d", "8s", "--timeout", "10s", "-s",
               ZUVAV_LOAD_SCRIPT, url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Gives wrk a second to open its connections. The 20 calls below pause 200 ms each, 4 seconds
    // in all, so with quick answers they end while wrk is still at work.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int bobOk = 0, bobCalls = 0;
    for (; bobCalls < 20; ++bobCalls) {
        const HttpReply reply = server.Call(bob, std::string(kTestApi) + "&method=whoami");
        bobOk += reply.status == 200 && reply.Json()["success"].asBool();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The file is complete only when wrk has exited, so this wait must come before the read.
    waitpid(wrk, nullptr, 0);
    const std::string text = ReadWhole(out);
    const std::size_t line = text.find("LOAD ");
    Json::Value result;
    // Takes the JSON between the five characters of "LOAD " and the line end: with the mark at 100
    // and the newline at 160, the 55 characters from 105 on.
    testsupport::ParseJson(text.substr(line + 5, text.find('\n', line) - line - 5), result);
    struct stat log {};
    stat((server.Dir() / "lighttpd.log").c_str(), &log);
    // Answers of status 500 or 503 are printed but do not fail the case, provided they come in the
    // envelope. All of bob's calls must succeed.
    const bool held = result["answers"].asInt() > 0 && result["nonenvelope"].asInt() == 0 &&
                      bobOk == bobCalls;
    Report("1 200 clients",
           "wrk answers " + result["answers"].asString() + ", not the envelope " +
               result["nonenvelope"].asString() + ", status 500 " +
               result["status"]["500"].asString() + ", 503 " + result["status"]["503"].asString() +
               ", socket errors " + result["socket_errors"].asString() + "; bob " +
               std::to_string(bobOk) + " of " + std::to_string(bobCalls) +
               " answered; lighttpd log " + std::to_string(log.st_size) + " bytes",
           held);
}

// Six clients ask for a large file and never read it. The case looks at what lighttpd stores
// meanwhile, then at how bob is served with the readers connected and after they have gone.
void ReadersWhoNeverRead()
{
    ServerHarness::Options options;
    options.workers = 4;
    ServerHarness server(options);
    const std::string big = server.Dir() / "big.bin";
    {
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // ftruncate makes a sparse file of 268,435,456 bytes: it has the full length but takes
        // next to no disk, so it hardly disturbs the measure of used space.
        if (fd < 0 || ftruncate(fd, 256LL << 20) != 0) {
            Report("2 readers", "cannot make the file", false);
            return;
        }
        close(fd);
    }
    const std::string alice = server.Login("alice");
    const std::string bob = server.Login("bob");
    // Measured after the file is made and before the readers connect, so the growth reported later
    // starts from here.
    const unsigned long long usedBefore = UsedBytes("/var/tmp");
    std::vector<int> readers;
    for (int i = 0; i < 6; ++i) {
        const int fd = ConnectLoopback(server.Port());
        int small = 4096;
        // A small receive buffer keeps the kernel from taking in much of the answer on the
        // reader's behalf, which leaves the rest with the server.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string request = "GET /webapi/entry.cgi?" + std::string(kTestApi) +
                                    "&method=pass_file&path=" + big + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.Port()) + "\r\nCookie: id=" + alice +
                                    "\r\n\r\n";
        // The request is sent and nothing is ever received. MSG_NOSIGNAL turns a closed connection
        // into an error return, where SIGPIPE would end the whole run.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        readers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Files lighttpd holds open in its temporary folder: spooled answers.
    int spoolFiles = 0;
    long long spoolBytes = 0;
    const std::string fds = "/proc/" + std::to_string(server.LighttpdPid()) + "/fd";
    if (DIR* d = opendir(fds.c_str())) {
        while (const dirent* entry = readdir(d)) {
            // readlink writes no terminator. The zeroed buffer and the size less one make sure the
            // text ends.
            char target[4096] = {};
            if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0) {
                struct stat info {};
                // The prefix is 9 characters long. stat follows the link in /proc to the open file
                // itself, so a temporary file that has already been unlinked is still found and
                // measured.
                if (std::strncmp(target, "/var/tmp/", 9) == 0 &&
                    stat((fds + "/" + entry->d_name).c_str(), &info) == 0) {
                    ++spoolFiles;
                    spoolBytes += info.st_size;
                }
            }
        }
        closedir(d);
    }
    // Signed on both sides, because other programs may free space in the meantime and the
    // difference can then be negative. It is printed only and does not decide the case.
    const long long spooled = static_cast<long long>(UsedBytes("/var/tmp")) -
                              static_cast<long long>(usedBefore);
    int during = 0;
    // Must come before the readers are closed: this is bob's wait while all six still hold their
    // connections.
    const double duringMs = BobCallMs(server, bob, &during);
    for (const int fd : readers) {
        close(fd);
    }
    // The clock starts once the readers are closed, so the time includes whatever the server needs
    // to notice that they have left.
    const auto closed = Clock::now();
    int after = 0;
    BobCallMs(server, bob, &after);
    const double afterMs = Milliseconds(Clock::now() - closed);
    // Six whole answers would be 1536 MiB. The case holds if the spooled files stay under 16 MiB
    // together and bob gets status 200 both times.
    Report("2 readers",
           "6 readers of 256 MiB: lighttpd holds " + std::to_string(spoolFiles) +
               " files in /var/tmp of " + std::to_string(spoolBytes >> 10) + " KiB, which grew " + std::to_string(spooled >> 20) +
               " MiB (the whole file system's use); bob during: status " + std::to_string(during) + " in " +
               std::to_string(static_cast<int>(duringMs)) + " ms; after they left: status " +
               std::to_string(after) + " in " + std::to_string(static_cast<int>(afterMs)) + " ms",
           spoolBytes < (16LL << 20) && during == 200 && after == 200);
}

// Accepts either of two honest answers to a Range request: the exact part with 206, or the whole
// file with 200 and a header saying that ranges are not served.
void RangeOnAFile()
{
    ServerHarness server;
    std::string bytes(4 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 131 is odd, so the values repeat only after 256 bytes and neighbours differ: byte 100 is
        // 13100 modulo 256, which is 44, and byte 101 is 175. A range that starts a few bytes off
        // therefore does not compare equal.
        bytes[i] = static_cast<char>(i * 131);
    }
    const std::string file = server.Dir().WriteFile("four.bin", bytes);
    const std::string alice = server.Login("alice");
    const HttpReply reply = server.Call(alice, std::string(kTestApi) + "&method=pass_file&path=" + file,
                                        {"Range: bytes=100-199"});
    // Both ends of an HTTP range are included, so 100-199 is 100 bytes, the same as substr(100,
    // 100).
    const bool ranged = reply.status == 206 && reply.body == bytes.substr(100, 100);
    const bool whole = reply.status == 200 && reply.body == bytes &&
                       reply.Header("accept-ranges") == "none";
    Report("3 range", "status " + std::to_string(reply.status) + ", Content-Length " +
                          reply.Header("content-length") + ", bytes got " +
                          std::to_string(reply.body.size()) + ", Accept-Ranges \"" +
                          reply.Header("accept-ranges") + "\"",
           ranged || whole);
}

// Uses up alice's free failures, waits out the delay and then sends 40 wrong guesses at once. This
// shows whether the count holds when several workers look at it in the same moment.
void ParallelGuesses()
{
    ServerHarness::Options options;
    options.workers = 4;
    // Matches the three wrong tries below, which use up the free failures before the parallel ones
    // start.
    options.serverMembers["login_free_failures"] = 3;
    ServerHarness server(options);
    for (int i = 0; i < 3; ++i) {
        Login(server, "alice", "wrong" + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::vector<std::future<int>> tries;
    for (int i = 0; i < 40; ++i) {
        // launch::async gives each try a thread of its own; a deferred one would run only at
        // get(), one after another. i is captured by value because the loop goes on changing it.
        tries.push_back(std::async(std::launch::async, [&server, i] {
            return ErrorCode(Login(server, "alice", "parallel" + std::to_string(i)));
        }));
    }
    int checked = 0, delayed = 0;
    // 108 means that the password was checked and 107 that it was not. Any other code falls in
    // neither count, so the two figures then add up to less than 40.
    for (auto& t : tries) {
        const int code = t.get();
        checked += code == 108;
        delayed += code == 107;
    }
    // Once the delay is over one guess may be checked, and its failure must bring the delay back
    // before a second one gets through.
    Report("4 guesses", "40 parallel wrong tries after the delay: " + std::to_string(checked) +
                            " answered 108 (checked), " + std::to_string(delayed) + " answered 107",
           checked <= 1);
}

// Sends 1000 good logins of one account and then 1000 failures under different names, counting the
// files each kind leaves in the state folder.
void Floods()
{
    ServerHarness::Options options;
    options.workers = 4;
    // Set high so that the failures from this one address do not bring on a delay before the flood
    // of names has done its work.
    options.serverMembers["login_free_failures"] = 1000;
    ServerHarness server(options);
    std::atomic<int> next{0};
    auto flood = [&](const std::string& account, int count) {
        std::vector<std::thread> threads;
        // Reset for each flood. No thread of the previous flood is left to see it, as they were
        // all joined.
        next = 0;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                // Each thread draws the next number, so no two send the same one. For a count of
                // 1000 the numbers 0 to 999 are used, and each thread stops at its first draw
                // beyond them.
                for (int i; (i = next++) < count;) {
                    // The account "*" stands for a new unknown name on each try, nobody0, nobody1
                    // and so on, with a wrong password. Any other account logs in with its right
                    // one.
                    Login(server, account == "*" ? "nobody" + std::to_string(i) : account,
                          account == "*" ? "x" : server.Password(account));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    const auto begin = Clock::now();
    flood("alice", 1000);
    const double seconds = Milliseconds(Clock::now() - begin) / 1000;
    const std::size_t sessions = CountEntries(server.StateDir() + "/sessions");
    flood("*", 1000);
    const std::size_t records = CountEntries(server.StateDir() + "/logins");
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  "1000 logins of alice in %.1f s left %zu session files; 1000 unknown names "
                  "left %zu files in logins/ (kept to login_records by the minute's sweep)",
                  seconds, sessions, records);
    // Only the session files decide. The records are just printed, since the minute's sweep may
    // not have run yet when they are counted.
    Report("5 bounds", figures, sessions <= 21);
}

// Checks that a delay earned by failures cannot be shed by pushing the account's record out with
// many newer ones.
void FreshNamesAndASweep()
{
    ServerHarness::Options options;
    // Far fewer than the 240 fresh names, so the sweep has to choose which records to drop, and
    // alice's is among the older ones.
    options.serverMembers["login_records"] = 100;
    ServerHarness server(options);
    for (int i = 0; i < 6; ++i) {
        Login(server, "alice", "wrong" + std::to_string(i));
    }
    int checked = 0;
    for (int i = 0; i < 240; ++i) {
        checked += ErrorCode(Login(server, "fresh" + std::to_string(i), "x")) == 108;
    }
    // The sweep runs each minute; the delay, at most a minute, has run out
    // after it.
    std::this_thread::sleep_for(std::chrono::seconds(65));
    // From another address, untouched by the fresh names.
    int free = 0;
    // Sent without a pause. If alice's record is still there, the first guess may be checked and
    // its failure delays the rest; a forgotten record would let several through.
    for (int i = 0; i < 5; ++i) {
        free += ErrorCode(Login(server, "alice", "again" + std::to_string(i), "127.0.0.2")) == 108;
    }
    Report("6 eviction", std::to_string(checked) + " of 240 fresh names checked; after the sweep "
                             "alice had " + std::to_string(free) + " of 5 guesses checked at once",
           free <= 1);
}

void NewlineInAName()
{
    ServerHarness server;
    // After the newline the name reads like the start of one of the server's log lines, so if it
    // were written out raw it would pass for a line of its own.
    const std::string name = "x\nvorna-webapid[1]: forged.jpg";
    server.Dir().WriteFile("share/" + name, "not a picture");
    const std::string alice = server.Login("alice");
    // The path travels in hex, so the newline reaches the server as part of the name and does not
    // break the request.
    server.Call(alice, "api=VORNA.Core.ZuvavAzoduz&version=1&method=info&path=" +
                           testsupport::Hex("/photo/" + name));
    // Leaves the log a moment to receive the line before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::istringstream log(server.ServerLog());
    int forged = 0, escaped = 0;
    for (std::string line; std::getline(log, line);) {
        // rfind with position 0 tests only the start of the line, so the name inside a longer,
        // genuine line is not counted as forged.
        forged += line.rfind("vorna-webapid[1]: forged", 0) == 0;
        // #012 is the newline in octal, 10 in decimal. This count is for the reader of the
        // figures; only forged lines fail the case.
        escaped += line.find("x#012vorna-webapid[1]: forged") != std::string::npos;
    }
    Report("7 log lines", std::to_string(forged) + " forged lines, " + std::to_string(escaped) +
                              " escaped", forged == 0);
}

// Compares bob's latency on a quiet server with his latency while alice keeps 24 listings going
// against 4 workers.
void OneUserStarvesTheOthers()
{
    ServerHarness::Options options;
    options.workers = 4;
    ServerHarness server(options);
    const std::string folder = server.Dir().MakeDir("share/big");
    for (int i = 0; i < 100000; ++i) {
        char name[32];
        // Fixed width keeps the names alike, from /p000000.jpg to /p099999.jpg. With the
        // terminator that is 13 bytes of the 32.
        std::snprintf(name, sizeof name, "/p%06d.jpg", i);
        close(open((folder + name).c_str(), O_WRONLY | O_CREAT, 0644));
    }
    const std::string alice = server.Login("alice");
    const std::string bob = server.Login("bob");
    std::vector<double> quiet;
    // The baseline has to be taken before the listing threads start.
    for (int i = 0; i < 10; ++i) {
        quiet.push_back(BobCallMs(server, bob));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> listings{0}, refused{0};
    std::vector<std::thread> hogs;
    for (int i = 0; i < 24; ++i) {
        // Each thread keeps one call going at a time, all on alice's single session, so at most 24
        // listings are wanted at once.
        hogs.emplace_back([&] {
            while (!stop) {
                const HttpReply reply = server.Call(
                    alice, "api=VORNA.Core.ZuvavAzoduz&version=1&method=list&sort_by=mtime&share=" +
                               testsupport::Hex("/photo/big"));
                listings += reply.Json()["success"].asBool();
                refused += reply.status == 503;
                // A refused thread waits 100 ms before it asks again; otherwise quick refusals
                // would turn the test of long listings into a flood of short calls.
                if (reply.status == 503) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> busy;
    for (int i = 0; i < 15; ++i) {
        busy.push_back(BobCallMs(server, bob));
    }
    // Set only after bob's last measured call. A thread sees it when its current listing returns,
    // so the joins may take a while; the counts are final after them.
    stop = true;
    for (std::thread& hog : hogs) {
        hog.join();
    }
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  "bob's median %.1f ms alone, %.1f ms beside alice's 24 listings of 100,000 files "
                  "(%d listed, %d refused 503)",
                  Median(quiet), Median(busy), listings.load(), refused.load());
    // The limit is on bob's median in milliseconds. How many listings were served or refused does
    // not matter to the result.
    Report("8 fairness", figures, Median(busy) < 200);
}

// The points share one server and one address. The lock-out comes last, so its failed logins
// cannot disturb the points before it.
void SmallerPoints()
{
    ServerHarness::Options options;
    options.serverMembers["login_free_failures"] = 3;
    ServerHarness server(options);
    const std::string socketPath = server.Dir() / "share/sock.jpg";
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field into a zeroed struct, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file inside the share under a picture's name. It has to be there
    // before the download is asked for.
    bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const std::string alice = server.Login("alice");
    const HttpReply download = server.Call(
        alice, "api=VORNA.Vaultry.Download&version=1&method=get&path=" + testsupport::Hex("/photo/sock.jpg"));
    close(sock);
    Report("9 socket", "download of a socket: code " + std::to_string(ErrorCode(download)),
           ErrorCode(download) == 410);

    // zz is no hex number. The parameter x has nothing to do with whoami, yet the whole request
    // must be refused with 400, not answered as if x were absent.
    const HttpReply escape = server.Call(alice, std::string(kTestApi) + "&method=whoami&x=%zz");
    Report("9 broken escape", "GET with %zz: status " + std::to_string(escape.status) + " code " +
                                  std::to_string(ErrorCode(escape)),
           escape.status == 400);

    const std::string port = std::to_string(server.Port());
    struct Raw {
        const char* name;
        std::string request;
    };
    // The NUL is added as a character because a plain literal would be cut off there. The 413
    // request only announces 70,000,000 bytes and sends none, so the refusal has to come from the
    // header alone.
    const Raw raws[] = {
        {"NUL", std::string("GET /webapi/entry.cgi?a=b") + '\0' + "c HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"431", "GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') +
                    "\r\n\r\n"},
        {"413", "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n"},
        {"501", "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
    };
    for (const Raw& raw : raws) {
        const HttpReply reply = SendRawHttp(server.Port(), raw.request);
        // The status is only printed, not compared with the row's name. What counts is that the
        // web server's own refusals come in the same envelope as the application's.
        Report(std::string("9 lighttpd's ") + raw.name,
               "status " + std::to_string(reply.status) + ", " + reply.Header("content-type") +
                   (IsEnvelope(reply) ? ", the envelope" : ", not the envelope"),
               IsEnvelope(reply));
    }

    // Host and Origin agree with each other, so comparing the two is not enough to refuse this.
    // The password is the right one, so a missing cookie cannot be put down to a failed login.
    const HttpReply spoofed = SendHttp(
        server.Port(), "POST", "/webapi/auth.cgi",
        {kForm, "Host: rebound.example:" + port, "Origin: http://rebound.example:" + port},
        FormEncode({{"method", "login"}, {"account", "alice"}, {"passwd", server.Password("alice")}}));
    Report("9 host", "login with a foreign Host and matching Origin: status " +
                         std::to_string(spoofed.status) + ", cookie " +
                         (spoofed.Header("set-cookie").empty() ? "none" : "set"),
           spoofed.Header("set-cookie").empty());

    const HttpReply page = SendHttp(server.Port(), "GET", "/");
    const std::string csp = page.Header("content-security-policy");
    Report("9 frame-ancestors", "\"" + csp + "\"", csp.find("frame-ancestors 'none'") != std::string::npos);

    // Four failures under four names, one more than the three free ones. No name fails twice, so
    // only the address they share could be held against bob.
    for (int i = 0; i < 4; ++i) {
        Login(server, "mallory" + std::to_string(i), "x");
    }
    const HttpReply bob = Login(server, "bob", server.Password("bob"));
    Report("9 address lock-out", "bob's right password after 4 failures of others from his "
                                 "address: " + (bob.Json()["success"].asBool() ? std::string("logged in")
                                                                              : "code " + std::to_string(ErrorCode(bob))),
           bob.Json()["success"].asBool());
}

}  // namespace

// Runs the cases one after another, each with a server of its own, and returns 1 if any of them
// did not hold.
int main(int argc, char** argv)
{
    // Arguments pick cases by number, so "2 8" runs those two; without arguments all run. They run
    // in the table's order whatever the order given, and a number not in the table matches
    // nothing.
    const std::vector<std::string> only(argv + 1, argv + argc);
    const std::pair<const char*, void (*)()> cases[] = {
        {"1", TwoHundredClients}, {"2", ReadersWhoNeverRead}, {"3", RangeOnAFile},
        {"4", ParallelGuesses},   {"5", Floods},              {"6", FreshNamesAndASweep},
        {"7", NewlineInAName},
        {"8", OneUserStarvesTheOthers}, {"9", SmallerPoints},
    };
    for (const auto& c : cases) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.first) == only.end()) {
            continue;
        }
        // An exception, for instance from a server that does not start, fails this case alone, and
        // the ones after it still run.
        try {
            c.second();
        } catch (const std::exception& e) {
            Report(c.first, std::string("failed to run: ") + e.what(), false);
        }
    }
    std::cout << (gAllHeld ? "pressure run held\n" : "pressure run found faults\n");
    return gAllHeld ? 0 : 1;
}
