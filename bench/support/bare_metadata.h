// The metadata library alone, as the yardstick of "info": opens a file,
// reads its metadata and prints every datum the module would show (label
// and value), with nothing of the host or the module around it.
#pragma once

#include <string>

namespace benchsupport {

// The printed text; throws what the library throws for a file it cannot read.
std::string PrintMetadataBare(const std::string& file);

}  // namespace benchsupport
