// Test support: a small tmpfs mounted on a temporary folder of its own
// (root only; unmounted lazily, whoever still uses it, at the end), which a
// test can fill up to its last block and free again.
#pragma once

#include "support/test_host.h"

#include <string>

namespace testsupport {

class SmallDisk {
public:
    // size as tmpfs takes it ("512k", "4m").
    explicit SmallDisk(const std::string& size = "512k");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    // Why it is not mounted.
    std::string Why() const;
    std::string Path() const { return dir_.Path(); }

    // Writes a filler file until the file system has no block left; false
    // when the writing stopped for another reason. Called again, it takes
    // up whatever was freed since (the filler grows, it is never cut).
    bool Fill() const;
    // Removes the filler file.
    void Free() const;

private:
    TempDir dir_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace testsupport
