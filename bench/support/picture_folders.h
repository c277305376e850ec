// Folders at the scale of real photo folders for the "list" benchmarks: n
// pictures of mixed extension case and n other files, with sizes and times
// spread (and tied) so that every sort key has work to do.
#pragma once

#include <string>

namespace benchsupport {

// Fills the existing folder dir; throws std::runtime_error when a file
// cannot be made.
void MakePictureFolder(const std::string& dir, int n);

}  // namespace benchsupport
