// What the index tests share: a share folder in a fresh temporary folder,
// the configuration that indexes it, pictures written with Exiv2, an
// indexer run once or kept running in a child process, and the database
// read as the search reads it.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/index/picture_readers.h"
#include "support/test_host.h"

#include <exiv2/exiv2.hpp>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace indextest {

namespace fs = std::filesystem;

class IndexFixture {
public:
    IndexFixture();
    ~IndexFixture();
    IndexFixture(const IndexFixture&) = delete;
    IndexFixture& operator=(const IndexFixture&) = delete;

    const fs::path& Share() const { return share_; }
    const fs::path& Dir() const { return dir_; }
    std::string Database() const { return config_.index.database; }
    refhost::HostConfig& Config() { return config_; }

    // A small JPEG at path (relative to the share or absolute) with the
    // metadata set up writes.
    fs::path WritePicture(const fs::path& path,
                          const std::function<void(Exiv2::Image&)>& setUp = nullptr) const;

    // One full pass with the configuration (and plan, when given).
    void IndexOnce();
    void IndexOnce(const refhost::index::ReaderPlan& plan);

    // Keeps an indexer running in a child process until StopIndexer (or
    // the fixture's end).
    void StartIndexer();
    void StopIndexer();

    // The first column of the first row of sql (testsupport::QueryIndex).
    std::string Query(const std::string& sql) const;
    // Waits until Query(sql) gives expected, for at most a generous
    // limit; the last answer.
    std::string WaitFor(const std::string& sql, const std::string& expected) const;

private:
    testsupport::TempDir temp_;
    fs::path dir_;
    fs::path share_;
    refhost::HostConfig config_;
    pid_t indexer_ = -1;
    int stopWrite_ = -1;
};

}  // namespace indextest
