// The time of a login check by kind of try, idle and beside threads that
// hash passwords on every core: users whose hashes are yescrypt ($y$) and
// SHA-512 ($6$) and one without a password in one configuration, right and
// wrong passwords, unknown names, passwords of 512 bytes and with a NUL.
// The check runs in-process, as a worker runs it (LoginCheck); the kinds
// are timed in turn, round after round, so that a change of the machine's
// load falls on all of them alike. Prints the median and the 90th
// percentile of each kind side by side; every refused kind should show the
// same times, and so should the kinds of the uncheckable passwords among
// themselves.
//
//   login_timing_bench [--runs N]   (default 30 rounds)
#include "server/login.h"

#include "refhost/config/host_config.h"

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string HashWith(const char* prefix, const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt);
    auto data = std::make_unique<crypt_data>();
    return crypt_r(password.c_str(), salt, data.get());
}

struct Kind {
    const char* name;
    const char* account;
    std::string password;
    std::vector<double> times;  // milliseconds
};

struct Spread {
    double median;
    double p90;
};

Spread SpreadOf(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    const std::size_t last = times.size() - 1;
    return {times[last / 2], times[last * 9 / 10]};
}

// rounds of every kind in turn, after one round to warm up.
std::vector<Spread> Measure(const webapid::LoginCheck& check, std::vector<Kind> kinds, int rounds)
{
    for (int round = -1; round < rounds; ++round) {
        for (Kind& kind : kinds) {
            const Clock::time_point begin = Clock::now();
            check.Matches(kind.account, kind.password);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            if (round >= 0) {
                kind.times.push_back(ms);
            }
        }
    }
    std::vector<Spread> spreads;
    for (const Kind& kind : kinds) {
        spreads.push_back(SpreadOf(kind.times));
    }
    return spreads;
}

// Threads that hash passwords, one per core, until the object goes.
class HashingLoad {
public:
    HashingLoad()
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            threads_.emplace_back([this] {
                while (!stop_) {
                    webapid::HashPassword("load");
                }
            });
        }
    }
    ~HashingLoad()
    {
        stop_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    HashingLoad(const HashingLoad&) = delete;
    HashingLoad& operator=(const HashingLoad&) = delete;

    std::size_t Threads() const { return threads_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 30;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0 && std::atoi(argv[2]) > 0) {
        rounds = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: login_timing_bench [--runs N]\n");
        return 2;
    }
    const refhost::HostConfig config = refhost::ParseHostConfig(
        R"({"users": [{"name": "yes", "uid": 61001, "gid": 61001, "password": ")" +
            HashWith("$y$", "right") + R"("}, {"name": "sha", "uid": 61002, "gid": 61002, "password": ")" +
            HashWith("$6$", "right") + R"("}, {"name": "nopassword", "uid": 61003, "gid": 61003}]})",
        "bench");
    const webapid::LoginCheck check(config);
    const std::string long512(512, 'a');
    const std::string withNul("wrong\0password", 14);
    const std::vector<Kind> kinds = {
        {"yescrypt user, right password", "yes", "right", {}},
        {"yescrypt user, wrong password", "yes", "wrong", {}},
        {"SHA-512 user, wrong password", "sha", "wrong", {}},
        {"user without a password", "nopassword", "wrong", {}},
        {"unknown name", "nobody", "wrong", {}},
        {"yescrypt user, 512 bytes", "yes", long512, {}},
        {"SHA-512 user, 512 bytes", "sha", long512, {}},
        {"unknown name, 512 bytes", "nobody", long512, {}},
        {"yescrypt user, a NUL", "yes", withNul, {}},
        {"SHA-512 user, a NUL", "sha", withNul, {}},
        {"unknown name, a NUL", "nobody", withNul, {}},
    };
    const std::vector<Spread> idle = Measure(check, kinds, rounds);
    std::size_t threads = 0;
    std::vector<Spread> loaded;
    {
        const HashingLoad load;
        threads = load.Threads();
        loaded = Measure(check, kinds, rounds);
    }
    std::printf("login check, ms (%d rounds; loaded: %zu threads hashing)\n", rounds, threads);
    std::printf("%-32s %10s %10s %12s %12s\n", "kind", "idle med", "idle p90", "loaded med",
                "loaded p90");
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        std::printf("%-32s %10.2f %10.2f %12.2f %12.2f\n", kinds[i].name, idle[i].median, idle[i].p90,
                    loaded[i].median, loaded[i].p90);
    }
    return 0;
}
