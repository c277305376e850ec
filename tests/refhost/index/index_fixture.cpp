#include "index_fixture.h"

#include "refhost/index/indexer.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace indextest {

namespace {

// A picture with no metadata of its own, to write metadata into.
const char kBasePicture[] = ZUVAV_SOURCE_DIR "/fuzz/corpus/info_file/old-scan-1998.jpg";

}  // namespace

IndexFixture::IndexFixture()
{
    std::string pattern = (fs::temp_directory_path() / "index-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    dir_ = pattern;
    // The readers may run as another account: the share must be theirs to read.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    share_ = dir_ / "share";
    fs::create_directory(share_);
    fs::create_directory(dir_ / "state");
    refhost::ShareConfig share;
    share.name = "photo";
    share.path = fs::canonical(share_).string();
    share.indexed = true;
    config_.shares.push_back(share);
    config_.index.database = (dir_ / "state" / "index.sqlite").string();
    config_.index.readers = 2;
    config_.source = "test";
}

IndexFixture::~IndexFixture()
{
    StopIndexer();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

fs::path IndexFixture::WritePicture(const fs::path& path,
                                    const std::function<void(Exiv2::Image&)>& setUp) const
{
    const fs::path file = path.is_absolute() ? path : share_ / path;
    fs::create_directories(file.parent_path());
    const fs::path temporary = file.parent_path() / ".writing";
    fs::copy_file(kBasePicture, temporary, fs::copy_options::overwrite_existing);
    {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(temporary.string());
        image->readMetadata();
        image->clearMetadata();
        if (setUp) {
            setUp(*image);
        }
        image->writeMetadata();
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    // Written whole, then put in place, as a copy over a share would end.
    fs::rename(temporary, file);
    return file;
}

void IndexFixture::IndexOnce()
{
    refhost::index::Indexer indexer(config_);
    indexer.IndexOnce();
}

void IndexFixture::IndexOnce(const refhost::index::ReaderPlan& plan)
{
    refhost::index::Indexer indexer(config_, plan);
    indexer.IndexOnce();
}

void IndexFixture::StartIndexer()
{
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(stop[1]);
        int status = 0;
        try {
            refhost::index::Indexer indexer(config_);
            indexer.Serve(stop[0]);
        } catch (const std::exception&) {
            status = 1;
        }
        _exit(status);
    }
    close(stop[0]);
    indexer_ = pid;
    stopWrite_ = stop[1];
}

void IndexFixture::StopIndexer()
{
    if (indexer_ <= 0) {
        return;
    }
    // The pipe's end wakes the indexer, which stops between two steps.
    close(stopWrite_);
    stopWrite_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(indexer_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(indexer_, SIGKILL);
            waitpid(indexer_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    indexer_ = -1;
}

std::string IndexFixture::Query(const std::string& sql) const
{
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(Database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            const std::string error = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error(sql + ": " + error);
        }
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

std::string IndexFixture::WaitFor(const std::string& sql, const std::string& expected) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string value;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            value = Query(sql);
        } catch (const std::runtime_error&) {
            value = "(no table yet)";
        }
        if (value == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return value;
}

}  // namespace indextest
