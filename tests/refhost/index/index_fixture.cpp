/*
 * Sets up a share folder and a state folder for the database, then lets a test run the indexer
 * over them and query the result. An indexer takes config_ as it is when IndexOnce or StartIndexer
 * is called, so settings must be changed before; a forked child has its own copy and sees no later
 * change. StartIndexer and StopIndexer are tied by the child's pid and the write end of a pipe.
 */
#include "index_fixture.h"

#include "refhost/index/indexer.h"
#include "support/index_query.h"

#include <fcntl.h>
#include <signal.h>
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

IndexFixture::IndexFixture() : dir_(temp_.Path())
{
    // The readers open nothing themselves: they are handed descriptors, so
    // the folder may stay this account's alone.
    share_ = dir_ / "share";
    fs::create_directory(share_);
    fs::create_directory(dir_ / "state");
    refhost::ShareConfig share;
    share.name = "photo";
    // canonical needs the folder to exist, so this comes after its creation.
    share.path = fs::canonical(share_).string();
    share.indexed = true;
    config_.shares.push_back(share);
    config_.index.database = (dir_ / "state" / "index.sqlite").string();
    config_.index.readers = 2;
    config_.source = "test";
}

IndexFixture::~IndexFixture()
{
    // This runs before the members are destroyed, so the child is gone before its temporary folder
    // is.
    StopIndexer();
}

fs::path IndexFixture::WritePicture(const fs::path& path,
                                    const std::function<void(Exiv2::Image&)>& setUp) const
{
    const fs::path file = path.is_absolute() ? path : share_ / path;
    fs::create_directories(file.parent_path());
    // In the same folder, so the rename stays within one file system and replaces the target in
    // one step.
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
        // While the child held its own copy of the write end, closing the parent's would never end
        // the pipe.
        close(stop[1]);
        int status = 0;
        try {
            refhost::index::Indexer indexer(config_);
            indexer.Serve(stop[0]);
        } catch (const std::exception&) {
            status = 1;
        }
        // _exit skips the parent's destructors and exit handlers, which a return would run a
        // second time in the child, removing the folder under test.
        _exit(status);
    }
    close(stop[0]);
    indexer_ = pid;
    stopWrite_ = stop[1];
}

void IndexFixture::StopIndexer()
{
    // Makes a second call do nothing, so a test may stop the indexer itself before the destructor
    // does.
    if (indexer_ <= 0) {
        return;
    }
    // The pipe's end wakes the indexer, which stops between two steps.
    close(stopWrite_);
    stopWrite_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid gives 0 while the child still runs; any other answer ends the wait.
    while (waitpid(indexer_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(indexer_, SIGKILL);
            // Even a killed child must be waited for, or it stays a zombie.
            waitpid(indexer_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    indexer_ = -1;
}

std::string IndexFixture::Query(const std::string& sql) const
{
    return testsupport::QueryIndex(Database(), sql);
}

std::string IndexFixture::WaitFor(const std::string& sql, const std::string& expected) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string value;
    while (std::chrono::steady_clock::now() < deadline) {
        value = Query(sql);
        if (value == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return value;
}

}  // namespace indextest
