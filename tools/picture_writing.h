// What both picture generators write the same way: files of bytes, IPTC
// data sets, the XMP title with its language alternatives and the EXIF JPEG
// thumbnail.
#pragma once

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace picturewriting {

// Writes bytes to file, replacing what was there; throws std::runtime_error
// when it cannot.
void WriteBytes(const std::filesystem::path& file, const std::string& bytes);
void WriteBytes(const std::filesystem::path& file, const std::vector<unsigned char>& bytes);

// Adds the data set key with text read as the data set's own type.
void AddIptc(Exiv2::IptcData& iptc, const char* key, const std::string& text);

// Sets Xmp.dc.title to english as "x-default", and other (a whole
// "lang=\"..\" text" value) beside it where it is not empty.
void AddTitle(Exiv2::XmpData& xmp, const std::string& english, const std::string& other);

// Sets the EXIF thumbnail to jpeg, at 72 dots per inch.
void SetJpegThumbnail(Exiv2::ExifData& exif, const std::vector<unsigned char>& jpeg);

}  // namespace picturewriting
