// The web server's four figures side by side in one run (as root): lighttpd
// in front, vorna-webapid behind, everything over loopback.
//
//   info        "info" round trip per picture, one client on one keep-alive
//               connection, over 40 camera-like JPEGs (camera_pictures.h:
//               a maker note, EXIF, IPTC and XMP), against the metadata library alone in this
//               process opening, reading and printing the same files as the
//               same user (and, beside it, as root);
//   list        "list" round trip of a folder of 10,000 and of 100,000
//               pictures (plus as many other files), against a bare C
//               program that reads the folder, stats every picture, sorts
//               them all and prints the first 10,000 (start to exit);
//   throughput  "info" with 8 client threads, one request per connection,
//               4 workers, contained and (a measuring mode only) uncontained:
//               requests per second, median, p99 and the ratio;
//   wake-ups    accept calls of 8 workers per request (perf's syscall
//               tracepoints), while one client sends requests.
//
// The info, list and wake-up figures come from one server with 8 workers.
// Each figure and its yardstick are measured in alternating short rounds on
// the same CPUs (interleaved_rounds.h); the ratio printed is the median of
// the rounds' ratios, with its 10th-90th percentile and the load.
#include "bare_metadata.h"
#include "camera_pictures.h"
#include "interleaved_rounds.h"
#include "picture_folders.h"
#include "support/server_harness.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using serversupport::ServerHarness;
using Clock = std::chrono::steady_clock;

const int kThroughputWorkers = 4;
const int kClientThreads = 8;
const int kWorkers = 8;
const int kListLimit = 10000;  // what one "list" answers at most
const int kCameraPictureCount = 40;
const std::chrono::milliseconds kThroughputRound(500);
// The CPUs every round of a figure runs on (see interleaved_rounds.h),
// unless --cpus-per-round=N says otherwise for all of them.
const int kInfoCpus = 1;
const int kListCpus = 4;
const int kThroughputCpus = 8;
int gCpusPerRound = -1;  // --cpus-per-round=N; -1 for each figure's own

int CpusPerRound(int figures)
{
    return gCpusPerRound >= 0 ? gCpusPerRound : figures;
}

double Milliseconds(Clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

int gRunsScale = 1;
std::vector<int> gListSizes;  // --list=N (repeatable); default 10,000 and 100,000
benchsupport::RoundsOptions gRounds;  // --pairs=N, and the pinning of each figure below

// The time of work in milliseconds, per item of count.
double TimePerItemMs(double count, const std::function<void()>& work)
{
    const Clock::time_point begin = Clock::now();
    work();
    return Milliseconds(Clock::now() - begin) / count;
}

// A server measured: "server" (this build) or "baseline" (--baseline), with
// the cookie of alice's session on it.
struct Served {
    std::string name;
    const ServerHarness* server;
    std::string cookie;
};

// Rounds options of a figure: the run's pairs, this many CPUs per round,
// the servers' processes pinned beside this one.
benchsupport::RoundsOptions PinnedWith(const std::vector<Served>& servers, int cpusPerRound)
{
    benchsupport::RoundsOptions options = gRounds;
    options.cpusPerRound = cpusPerRound;
    options.alsoPinned = [&servers] {
        std::vector<pid_t> roots;
        for (const Served& served : servers) {
            roots.push_back(served.server->MasterPid());
            roots.push_back(served.server->LighttpdPid());
        }
        return roots;
    };
    return options;
}

// One client on one keep-alive connection to the web server.
class KeepAliveClient {
public:
    KeepAliveClient(int port, std::string cookie) : port_(port), cookie_(std::move(cookie))
    {
        Connect();
    }
    ~KeepAliveClient() { close(fd_); }
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // GET /webapi/entry.cgi?query; the body of the answer (throws unless
    // 200). A connection the web server closed between two requests (after
    // its keep-alive limits) is opened again.
    std::string Get(const std::string& query) { return GetPath("/webapi/entry.cgi?" + query); }

    // GET target, as Get.
    std::string GetPath(const std::string& target)
    {
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nCookie: " + cookie_ + "\r\n\r\n";
        if (!Send(request) || !Fill()) {
            Connect();
            if (!Send(request) || !Fill()) {
                throw std::runtime_error("the web server closed the connection");
            }
        }
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            MustFill();
        }
        const std::string head = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + 4);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
            throw std::runtime_error("answer " + head.substr(0, 12));
        }
        std::string body;
        const std::size_t length = FindLower(head, "\ncontent-length:");
        if (length != std::string::npos) {
            const std::size_t size = std::strtoul(head.c_str() + length + 16, nullptr, 10);
            while (buffer_.size() < size) {
                MustFill();
            }
            body = buffer_.substr(0, size);
            buffer_.erase(0, size);
            return body;
        }
        // Chunked.
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = buffer_.find("\r\n")) == std::string::npos) {
                MustFill();
            }
            const std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
            while (buffer_.size() < lineEnd + 2 + size + 2) {
                MustFill();
            }
            body.append(buffer_, lineEnd + 2, size);
            buffer_.erase(0, lineEnd + 2 + size + 2);
            if (size == 0) {
                return body;
            }
        }
    }

private:
    static std::size_t FindLower(const std::string& head, const std::string& key)
    {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower.find(key);
    }

    void Connect()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        buffer_.clear();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        const int on = 1;
        if (fd_ < 0 || setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to the web server");
        }
    }

    bool Send(const std::string& request)
    {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool Fill()
    {
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void MustFill()
    {
        if (!Fill()) {
            throw std::runtime_error("the web server closed the connection");
        }
    }

    int port_;
    std::string cookie_;
    int fd_ = -1;
    std::string buffer_;
};

std::string InfoQuery(const std::string& sharePath)
{
    return "api=VORNA.Core.ZuvavAzoduz&version=1&method=info&path=" + testsupport::Hex(sharePath);
}

std::string ListQuery(const std::string& sharePath)
{
    return "api=VORNA.Core.ZuvavAzoduz&version=1&method=list&share=" + testsupport::Hex(sharePath);
}

// ---- info and list through the server ----------------------------------

struct Figures {
    std::optional<benchsupport::InterleavedRounds> info;
    std::map<int, benchsupport::InterleavedRounds> list;  // by the folder's pictures
    std::optional<benchsupport::InterleavedRounds> shareList;
    std::optional<benchsupport::InterleavedRounds> throughput;
    std::map<std::string, std::vector<double>> latencies;  // milliseconds, by mode
    double acceptsPerRequest = -1;
    bool wakeUpsCounted = false;
    bool withBaseline = false;  // "baseline" measured beside "server"
    bool throughputWithBaseline = false;  // and its two modes beside these
};

// The camera pictures inside the share, as files and as share paths.
struct CameraPictures {
    std::vector<std::string> files;
    std::vector<std::string> sharePaths;
};

CameraPictures MakeCameraPictures(const ServerHarness& server)
{
    const std::string dir = server.Dir().MakeDir("share/camera");
    CameraPictures pictures;
    for (const std::string& name : benchsupport::MakeCameraPictures(dir, kCameraPictureCount)) {
        pictures.files.push_back(dir + "/" + name);
        pictures.sharePaths.push_back("/photo/camera/" + name);
    }
    return pictures;
}

// For its lifetime the process acts as the owner of path, real and
// effective ids both; root stays the saved id to come back to. The
// metadata library looks its calling user up while it prints some values
// (getpwuid(getuid()), for a lens table in the home folder): for a user that
// only the host's configuration knows this costs ten times what it costs for
// root, and the calls read as such a user.
class ActingAsOwner {
public:
    explicit ActingAsOwner(const std::string& path)
    {
        struct stat owner {};
        if (stat(path.c_str(), &owner) != 0 || setresgid(owner.st_gid, owner.st_gid, 0) != 0 ||
            setresuid(owner.st_uid, owner.st_uid, 0) != 0) {
            throw std::runtime_error("cannot act as the owner of " + path + " (run as root)");
        }
    }
    ~ActingAsOwner()
    {
        if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0) {
            std::abort();  // nothing after this may run as the user
        }
    }
    ActingAsOwner(const ActingAsOwner&) = delete;
    ActingAsOwner& operator=(const ActingAsOwner&) = delete;
};

// The metadata library alone on every picture, per picture.
double BareInfoMs(const CameraPictures& pictures)
{
    return TimePerItemMs(static_cast<double>(pictures.files.size()), [&] {
        for (const std::string& file : pictures.files) {
            std::string printed = benchsupport::PrintMetadataBare(file);
            benchmark::DoNotOptimize(printed);
        }
    });
}

// Rounds of one pass over every picture through each server against the
// yardstick, which reads as the user the calls run for, and beside them the
// yardstick as root, a static file and an unknown API. Pinned to one CPU a
// round: the whole server shares it with the client, as the yardstick has
// one.
void MeasureInfo(const std::vector<Served>& servers, Figures& figures)
{
    std::vector<CameraPictures> pictures;
    std::vector<std::unique_ptr<KeepAliveClient>> clients;
    for (const Served& served : servers) {
        pictures.push_back(MakeCameraPictures(*served.server));
        clients.push_back(std::make_unique<KeepAliveClient>(served.server->Port(), served.cookie));
    }
    const double count = kCameraPictureCount;
    const std::string owner = servers[0].server->Dir().Path() + "/share/alice";
    KeepAliveClient& client = *clients[0];
    std::vector<benchsupport::Contender> contenders;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        contenders.push_back({servers[i].name, [&, i] {
                                  return TimePerItemMs(count * gRunsScale, [&] {
                                      for (int run = 0; run < gRunsScale; ++run) {
                                          for (const std::string& path : pictures[i].sharePaths) {
                                              const std::string body =
                                                  clients[i]->Get(InfoQuery(path));
                                              if (body.compare(0, 15, "{\"success\":true") != 0) {
                                                  throw std::runtime_error("info failed: " + body);
                                              }
                                          }
                                      }
                                  });
                              }});
    }
    contenders.push_back({"exiv2", [&] {
                              const ActingAsOwner user(owner);
                              return BareInfoMs(pictures[0]);
                          }});
    contenders.push_back({"exiv2_root", [&] { return BareInfoMs(pictures[0]); }});
    contenders.push_back({"static", [&] {
                              return TimePerItemMs(count, [&] {
                                  for (int i = 0; i < kCameraPictureCount; ++i) {
                                      client.GetPath("/");
                                  }
                              });
                          }});
    // The web path and the containment with a call that does nothing: the
    // test module's "whoami" in the user's kept call process.
    contenders.push_back({"trivial_call", [&] {
                              return TimePerItemMs(count, [&] {
                                  for (int i = 0; i < kCameraPictureCount; ++i) {
                                      const std::string body =
                                          client.Get("api=VORNA.Test.Scripted&version=1&method=whoami");
                                      if (body.compare(0, 15, "{\"success\":true") != 0) {
                                          throw std::runtime_error("whoami failed: " + body);
                                      }
                                  }
                              });
                          }});
    contenders.push_back({"unknown_api", [&] {
                              return TimePerItemMs(count, [&] {
                                  for (int i = 0; i < kCameraPictureCount; ++i) {
                                      client.Get("api=VORNA.No.Such&version=1&method=none");
                                  }
                              });
                          }});
    figures.info.emplace(std::move(contenders), PinnedWith(servers, CpusPerRound(kInfoCpus)));
}

// Runs the bare C program on dir to its exit, reading all it prints.
void RunFloorProgram(const std::string& dir)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const std::string limit = std::to_string(kListLimit);
    char* const argv[] = {const_cast<char*>(ZUVAV_LIST_FLOOR_PATH), const_cast<char*>(dir.c_str()),
                          const_cast<char*>(limit.c_str()), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::size_t lines = 0;
    char buffer[65536];
    for (ssize_t n; failed == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    close(pipeFds[0]);
    int status = 0;
    if (failed != 0 || waitpid(pid, &status, 0) != pid || status != 0 ||
        lines != static_cast<std::size_t>(kListLimit)) {
        throw std::runtime_error("the bare C program failed on " + dir);
    }
}

// Rounds of one "list" through each server against one run of the bare C
// program, per folder size, and the list of the share's few pictures beside
// them. Four CPUs a round: the list service stats on several threads, as
// many as the CPUs it may use.
void MeasureList(const std::vector<Served>& servers, Figures& figures)
{
    std::vector<std::unique_ptr<KeepAliveClient>> clients;
    for (const Served& served : servers) {
        clients.push_back(std::make_unique<KeepAliveClient>(served.server->Port(), served.cookie));
    }
    for (const int n : gListSizes) {
        const std::string name = "p" + std::to_string(n);
        std::string dir;
        for (const Served& served : servers) {
            dir = served.server->Dir().MakeDir("share/" + name);
            benchsupport::MakePictureFolder(dir, n);
        }
        const std::string query = ListQuery("/photo/" + name);
        const std::string total = "\"total\":" + std::to_string(n);
        std::vector<benchsupport::Contender> contenders;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            contenders.push_back({servers[i].name, [&, i] {
                                      return TimePerItemMs(gRunsScale, [&] {
                                          for (int run = 0; run < gRunsScale; ++run) {
                                              const std::string body = clients[i]->Get(query);
                                              if (body.find(total) == std::string::npos) {
                                                  throw std::runtime_error("list failed: " +
                                                                           body.substr(0, 200));
                                              }
                                          }
                                      });
                                  }});
        }
        contenders.push_back(
            {"floor", [&] { return TimePerItemMs(1, [&] { RunFloorProgram(dir); }); }});
        figures.list.emplace(std::piecewise_construct, std::forward_as_tuple(n),
                             std::forward_as_tuple(std::move(contenders),
                                                   PinnedWith(servers, CpusPerRound(kListCpus))));
    }
    // Rounds of their own: between the large ones, a small list would take
    // the spare call process the next large list finds ready.
    KeepAliveClient& client = *clients[0];
    auto shareList = [&] {
        return TimePerItemMs(1, [&] {
            if (client.Get(ListQuery("/photo")).compare(0, 15, "{\"success\":true") != 0) {
                throw std::runtime_error("list of the share failed");
            }
        });
    };
    figures.shareList.emplace(std::vector<benchsupport::Contender>{{"share", shareList}},
                              PinnedWith(servers, CpusPerRound(kListCpus)));
}

// perf stat counting the workers' accept calls while requests runs.
void MeasureWakeUps(const ServerHarness& server, const std::string& cookie, Figures& figures)
{
    figures.wakeUpsCounted = true;
    std::string pids;
    for (const pid_t pid : server.Workers()) {
        pids += (pids.empty() ? "" : ",") + std::to_string(pid);
    }
    const std::string output = server.Dir() / "accepts.csv";
    const char* const argv[] = {"perf", "stat", "-x", ",", "-o", output.c_str(), "-e",
                                "syscalls:sys_enter_accept,syscalls:sys_enter_accept4", "-p",
                                pids.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t perf = -1;
    const int failed = posix_spawnp(&perf, "perf", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return;
    }
    usleep(500 * 1000);  // perf attaches
    const int requests = 1000;
    {
        KeepAliveClient client(server.Port(), cookie);
        const std::string query = InfoQuery("/photo/camera/IMG_1000.JPG");
        for (int i = 0; i < requests; ++i) {
            client.Get(query);
        }
    }
    usleep(100 * 1000);
    kill(perf, SIGINT);
    int status = 0;
    waitpid(perf, &status, 0);
    std::ifstream in(output);
    long long accepts = 0;
    bool counted = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("syscalls:sys_enter_accept") != std::string::npos) {
            accepts += std::atoll(line.c_str());
            counted = true;
        }
    }
    if (counted) {
        figures.acceptsPerRequest = static_cast<double>(accepts) / requests;
    }
}

// ---- throughput with many clients ------------------------------------

struct Mode {
    std::unique_ptr<ServerHarness> server;
    std::string token;
    std::string query;
};

// One round of kClientThreads clients calling "info" one request per
// connection for kThroughputRound: requests per second; every request's
// latency is added to latencies.
double ThroughputRound(const Mode& mode, std::vector<double>& latencies)
{
    const Clock::time_point end = Clock::now() + kThroughputRound;
    std::mutex mutex;
    int failures = 0;
    std::size_t requests = 0;
    const Clock::time_point begin = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClientThreads; ++i) {
        clients.emplace_back([&] {
            std::vector<double> mine;
            int failed = 0;
            while (Clock::now() < end) {
                const Clock::time_point sent = Clock::now();
                const serversupport::HttpReply reply = mode.server->Call(mode.token, mode.query);
                mine.push_back(Milliseconds(Clock::now() - sent));
                if (reply.status != 200 ||
                    reply.body.find(ServerHarness::Marker("alice")) == std::string::npos) {
                    ++failed;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            failures += failed;
            requests += mine.size();
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    if (failures > 0) {
        throw std::runtime_error("some answers were not the picture's metadata");
    }
    return static_cast<double>(requests) / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Rounds of the contained server against the uncontained one (a measuring
// mode only), on the same eight CPUs a round; with a baseline build, its
// two modes too, in the same rounds.
void MeasureThroughput(const std::string& baselineDir, Figures& figures)
{
    std::map<std::string, Mode> modes;
    for (const bool baseline : {false, true}) {
        if (baseline && baselineDir.empty()) {
            continue;
        }
        for (const bool uncontained : {false, true}) {
            ServerHarness::Options options;
            options.workers = kThroughputWorkers;
            options.uncontained = uncontained;
            if (baseline) {
                options.program = baselineDir + "/bin/vorna-webapid";
                options.module = baselineDir + "/lib/libzuvavazoduz.so";
            }
            // One user's eight clients measure the containment, not the fair
            // share of one user: every worker may serve alice at once.
            options.serverMembers["user_calls_in_flight"] = kThroughputWorkers;
            const std::string name =
                std::string(baseline ? "baseline " : "") + (uncontained ? "uncontained" : "contained");
            Mode& mode = modes[name];
            mode.server = std::make_unique<ServerHarness>(options);
            mode.token = mode.server->Login("alice");
            mode.query = "api=VORNA.Core.ZuvavAzoduz&version=1&method=info&path=" +
                         ServerHarness::PictureHex("alice");
        }
    }
    figures.throughputWithBaseline = !baselineDir.empty();
    std::vector<benchsupport::Contender> contenders;
    for (const auto& mode : modes) {
        const std::string name = mode.first;
        contenders.push_back({name, [&figures, &modes, name] {
                                  return ThroughputRound(modes.at(name), figures.latencies[name]);
                              }});
    }
    benchsupport::RoundsOptions options = gRounds;
    options.cpusPerRound = CpusPerRound(kThroughputCpus);
    options.alsoPinned = [&modes] {
        std::vector<pid_t> roots;
        for (const auto& mode : modes) {
            roots.push_back(mode.second.server->MasterPid());
            roots.push_back(mode.second.server->LighttpdPid());
        }
        return roots;
    };
    figures.throughput.emplace(std::move(contenders), options);
}

void PrintFigures(const Figures& figures)
{
    using benchsupport::Target;
    const Target::Direction atMost = Target::Direction::kAtMost;
    benchsupport::PrintRatioHeader();
    if (figures.info) {
        figures.info->PrintRatio("info per picture / Exiv2 alone", "server", "exiv2", "ms",
                                 {atMost, 1.5});
        if (figures.withBaseline) {
            figures.info->PrintRatio("  the baseline build / Exiv2 alone", "baseline", "exiv2",
                                     "ms", {atMost, 1.5});
            figures.info->PrintRatio("  this build / the baseline build", "server", "baseline",
                                     "ms", {atMost, 1.0});
        }
        figures.info->PrintValue("  beside it: Exiv2 alone as root", "exiv2_root", "ms");
        figures.info->PrintValue("  beside it: a static file", "static", "ms");
        figures.info->PrintValue("  beside it: an unknown API with a session (102)",
                                 "unknown_api", "ms");
        figures.info->PrintValue("  beside it: a call that does nothing", "trivial_call", "ms");
    }
    for (const auto& entry : figures.list) {
        const std::string what =
            "list of " + std::to_string(entry.first) + " pictures / bare C program";
        const Target target{atMost, entry.first >= 100000 ? 0.4 : 1.3};
        entry.second.PrintRatio(what, "server", "floor", "ms", target);
        if (figures.withBaseline) {
            entry.second.PrintRatio("  the baseline build / bare C program", "baseline", "floor",
                                    "ms", target);
            entry.second.PrintRatio("  this build / the baseline build", "server", "baseline",
                                    "ms", {atMost, 1.0});
        }
    }
    if (figures.shareList) {
        figures.shareList->PrintValue("  beside them: list of the share's few pictures", "share",
                                      "ms");
    }
    if (figures.throughput) {
        const Target atLeast{Target::Direction::kAtLeast, 0.85};
        figures.throughput->PrintRatio("throughput contained / uncontained", "contained",
                                       "uncontained", "/s", atLeast);
        if (figures.throughputWithBaseline) {
            figures.throughput->PrintRatio("  the baseline build", "baseline contained",
                                           "baseline uncontained", "/s", atLeast);
            figures.throughput->PrintRatio("  this build / the baseline, contained", "contained",
                                           "baseline contained", "/s", {Target::Direction::kAtLeast, 1.0});
        }
        for (const auto& mode : figures.latencies) {
            const benchsupport::Spread all = benchsupport::SpreadOf(mode.second);
            std::vector<double> sorted = mode.second;
            std::sort(sorted.begin(), sorted.end());
            const double p99 = sorted.empty() ? 0 : sorted[(sorted.size() - 1) * 99 / 100];
            const std::string what = "  " + mode.first + " p99 / median";
            std::printf("%-44s %9.3f ms %9.3f ms %6.2f %13s %8s\n", what.c_str(), p99, all.median,
                        all.median > 0 ? p99 / all.median : 0.0, "", "<= 3");
        }
    }
    if (figures.acceptsPerRequest >= 0) {
        std::printf("%-44s %12s %12s %6.2f %13s %8s\n", "accept calls / request, 8 workers", "", "",
                    figures.acceptsPerRequest, "", "<= 1.2");
    } else if (figures.wakeUpsCounted) {
        std::printf("%-44s %12s %12s %6s  %s\n", "accept calls / request, 8 workers", "", "",
                    "n/a", "(perf's syscall tracepoints are not available)");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // --only=info|list|wake-ups|throughput (repeatable) runs only those;
    // --list=N lists a folder of N pictures (at least 10,000; repeatable;
    // default 10,000 and 100,000);
    // --pairs=N measures N rounds of each figure and yardstick (at least 20);
    // --cpus-per-round=N pins every round of every figure to N CPUs (0:
    // unpinned) instead of each figure's own number;
    // --runs-scale=N makes every round of the server N times as long (to
    // profile);
    // --baseline=DIR measures in the same rounds, beside this build's server,
    // the server of the build folder DIR (DIR/bin/vorna-webapid loading
    // DIR/lib/libzuvavazoduz.so), for "info", "list" and the throughput: a
    // change's before and after in one run.
    std::vector<std::string> only;
    std::string baselineDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (benchsupport::ReadPairsArgument(arg, gRounds)) {
            continue;
        }
        if (arg.rfind("--only=", 0) == 0) {
            only.push_back(arg.substr(7));
        } else if (arg.rfind("--baseline=", 0) == 0) {
            baselineDir = arg.substr(11);
        } else if (arg.rfind("--cpus-per-round=", 0) == 0) {
            gCpusPerRound = std::max(0, std::atoi(arg.c_str() + 17));
        } else if (arg.rfind("--list=", 0) == 0) {
            gListSizes.push_back(std::max(kListLimit, std::atoi(arg.c_str() + 7)));
        } else if (arg.rfind("--runs-scale=", 0) == 0) {
            gRunsScale = std::max(1, std::atoi(arg.c_str() + 13));
        } else {
            std::fprintf(stderr, "bench_server: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (gListSizes.empty()) {
        gListSizes = {10000, 100000};
    }
    auto wanted = [&](const char* name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    Figures figures;
    try {
        {
            ServerHarness::Options options;
            options.workers = kWorkers;
            ServerHarness server(options);
            std::vector<Served> servers{
                {"server", &server, server.CookieHeader(server.Login("alice")).substr(8)}};
            std::unique_ptr<ServerHarness> baseline;
            if (!baselineDir.empty()) {
                options.program = baselineDir + "/bin/vorna-webapid";
                options.module = baselineDir + "/lib/libzuvavazoduz.so";
                baseline = std::make_unique<ServerHarness>(options);
                servers.push_back({"baseline", baseline.get(),
                                   baseline->CookieHeader(baseline->Login("alice")).substr(8)});
                figures.withBaseline = true;
            }
            if (wanted("info")) {
                std::fprintf(stderr, "measuring info...\n");
                MeasureInfo(servers, figures);
            }
            if (wanted("list")) {
                std::fprintf(stderr, "measuring list...\n");
                MeasureList(servers, figures);
            }
            if (wanted("wake-ups")) {
                std::fprintf(stderr, "counting wake-ups...\n");
                MeasureWakeUps(server, servers[0].cookie, figures);
            }
        }
        if (wanted("throughput")) {
            std::fprintf(stderr, "measuring throughput...\n");
            MeasureThroughput(baselineDir, figures);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server: %s\n", e.what());
        return 1;
    }
    PrintFigures(figures);
    return 0;
}
