// The time of a refused login: a wrong password of a configured user against
// an account that does not exist, for users whose hashes are SHA-512 ($6$),
// yescrypt ($y$) or both in one configuration. The check runs in-process, as
// a worker runs it (CheckLogin, after MatchDecoyToUsers at start-up); the
// pairs of rows should show the same time.
#include "server/login.h"

#include "refhost/config/host_config.h"

#include <benchmark/benchmark.h>
#include <crypt.h>

#include <memory>
#include <string>

namespace {

std::string HashWith(const char* prefix, const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt);
    auto data = std::make_unique<crypt_data>();
    return crypt_r(password.c_str(), salt, data.get());
}

// A configuration of the users named by methods ("$6$", "$y$"), user i
// called "user<i>", as the server reads it at start-up.
refhost::HostConfig ConfigOf(const std::vector<const char*>& methods)
{
    std::string users;
    for (std::size_t i = 0; i < methods.size(); ++i) {
        users += std::string(i == 0 ? "" : ",") + R"({"name": "user)" + std::to_string(i) +
                 R"(", "uid": 61001, "gid": 61001, "password": ")" +
                 HashWith(methods[i], "right") + "\"}";
    }
    refhost::HostConfig config = refhost::ParseHostConfig(R"({"users": [)" + users + "]}", "bench");
    webapid::MatchDecoyToUsers(config);
    return config;
}

void Refused(benchmark::State& state, std::vector<const char*> methods, const std::string& account)
{
    const refhost::HostConfig config = ConfigOf(methods);
    for (auto _ : state) {
        benchmark::DoNotOptimize(webapid::CheckLogin(config, account, "wrong"));
    }
}

BENCHMARK_CAPTURE(Refused, sha512_wrong_password, {"$6$"}, "user0")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Refused, sha512_unknown_account, {"$6$"}, "nobody")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Refused, yescrypt_wrong_password, {"$y$"}, "user0")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Refused, yescrypt_unknown_account, {"$y$"}, "nobody")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Refused, mixed_sha512_wrong_password, {"$y$", "$6$"}, "user1")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Refused, mixed_yescrypt_wrong_password, {"$y$", "$6$"}, "user0")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Refused, mixed_unknown_account, {"$y$", "$6$"}, "nobody")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
