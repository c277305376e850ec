// JPEGs that read like a camera's, made from a blank picture by the metadata
// library: the full EXIF of a shot (image, photo, GPS and interoperability
// tags), a maker note with its camera settings, shot information and the
// opaque blocks cameras write, a thumbnail, IPTC as an agency adds it and
// XMP as a cataloguing program writes it. Each picture differs in its
// numbers and texts.
#pragma once

#include <string>
#include <vector>

namespace benchsupport {

// Writes count pictures into the existing folder dir; returns their names.
// Throws what the metadata library throws when it cannot.
std::vector<std::string> MakeCameraPictures(const std::string& dir, int count);

}  // namespace benchsupport
