// The pictures the "info" benchmarks read: the demo share's pictures, the
// "info" tests' pictures and one camera-like JPEG (camera_pictures.h),
// generated into a temporary folder that is removed when the object goes.
#pragma once

#include "support/test_host.h"

#include <string>

namespace benchsupport {

// The generated pictures each "info" benchmark runs on, in the order they run.
extern const char* const kInfoPictures[7];

class GeneratedPictures {
public:
    // Throws std::runtime_error when the generator fails.
    GeneratedPictures();
    const std::string& Path() const { return dir_.Path(); }

private:
    void Make(const std::string& option) const;

    testsupport::TempDir dir_;
};

}  // namespace benchsupport
