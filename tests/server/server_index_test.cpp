// The server's indexer process: started beside the workers for an indexed
// share, started again when it dies, and its index made again whole when
// it is deleted, damaged or its writer killed mid-scan, while the server
// serves on.
#include "support/server_harness.h"

#include "refhost/index/indexed_names.h"
#include "support/index_query.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using serversupport::ServerHarness;
namespace fs = std::filesystem;

std::string Query(const std::string& database, const std::string& sql)
{
    return testsupport::QueryIndex(database, sql);
}

// The count stays 0 until the share has a last_full_pass_ns, since the subquery's IS NOT NULL then
// fails for each row. A count equal to the number of pictures therefore also proves that a full
// pass has ended.
const char kWhole[] =
    "SELECT count(*) FROM picture WHERE state IN (1, 2) AND"
    " (SELECT last_full_pass_ns FROM share) IS NOT NULL";

// Returns the last value read rather than a bool, so a failed comparison in the caller shows what
// the index held when the 90 seconds ran out.
std::string WaitFor(const std::string& database, const std::string& sql, const std::string& expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string value;
    while (std::chrono::steady_clock::now() < deadline && (value = Query(database, sql)) != expected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return value;
}

struct Damage {
    const char* name;
    std::function<void(const std::string& database, pid_t indexer)> make;
};

const Damage kDamages[] = {
    {"indexer killed", [](const std::string&, pid_t indexer) { kill(indexer, SIGKILL); }},
    {"index deleted",
     [](const std::string& db, pid_t) {
         // SQLite keeps its log and shared memory beside the database, so they go with it. The
         // indexer is not killed here, yet the test waits for a different pid, so it relies on the
         // running one ending.
         for (const char* suffix : {"", "-wal", "-shm"}) {
             fs::remove(db + suffix);
         }
     }},
    {"index overwritten and indexer killed",
     [](const std::string& db, pid_t indexer) {
         kill(indexer, SIGKILL);
         // Opening for both in and out keeps the file's length: only the first 200 bytes change,
         // which covers SQLite's 100-byte header, and the rest stays.
         std::fstream out(db, std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(200, 'Z');
     }},
};

class ServerIndexTest : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the server must run as root";
        }
        ServerHarness::Options options;
        options.indexed = true;
        server = std::make_unique<ServerHarness>(options);
        database = server->StateDir() + "/index/index.sqlite";
    }

    std::unique_ptr<ServerHarness> server;
    std::string database;
};

TEST_P(ServerIndexTest, TheIndexComesBackWholeAndTheServerServesOn)
{
    // The share's pictures: every picture file under it.
    std::size_t pictures = 0;
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(server->Dir().Path() + "/share")) {
        // Adds 1 or 0 for each entry. Links are ruled out separately because is_regular_file
        // follows them.
        pictures += entry.is_regular_file() && !entry.is_symlink() &&
                    refhost::index::IsIndexedName(entry.path().filename().string());
    }
    // With no pictures the expected count would be "0", which kWhole also gives before any full
    // pass, so the wait below would prove nothing.
    ASSERT_GT(pictures, 0u);
    const std::string whole = std::to_string(pictures);
    ASSERT_EQ(WaitFor(database, kWhole, whole), whole);
    EXPECT_EQ(fs::status(server->StateDir() + "/index").permissions() & fs::perms::all, fs::perms::owner_all);

    // Despite its name this is the time limit for the indexer's pid to appear, not a start time.
    const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (server->Indexer() <= 0 && std::chrono::steady_clock::now() < started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const pid_t indexer = server->Indexer();
    ASSERT_GT(indexer, 0);
    GetParam().make(database, indexer);
    const std::string token = server->Login("alice");
    EXPECT_FALSE(token.empty());
    // Another indexer (the master starts it again) makes the index whole.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Goes on waiting both while no indexer is reported and while the old pid still is.
    while ((server->Indexer() <= 0 || server->Indexer() == indexer) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(server->Indexer(), indexer);
    // A new pid only shows that a process started; the index may need longer to be whole.
    EXPECT_EQ(WaitFor(database, kWhole, whole), whole);
    EXPECT_EQ(Query(database, "PRAGMA quick_check"), "ok");
    EXPECT_FALSE(server->Login("bob").empty());
}

INSTANTIATE_TEST_SUITE_P(Damages, ServerIndexTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // GoogleTest takes only letters, digits and underscores here, so
                             // "index deleted" becomes "index_deleted".
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 c = c == ' ' ? '_' : c;
                             }
                             return name;
                         });

}  // namespace
