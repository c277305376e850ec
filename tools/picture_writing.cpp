/*
 * Replaces whole files with given bytes, and adds IPTC texts, titles and thumbnails to Exiv2
 * metadata held in memory, which reaches a picture only when the caller writes the image's
 * metadata.
 */
#include "picture_writing.h"

#include <cstddef>
#include <fstream>
#include <stdexcept>

namespace picturewriting {

namespace {

void Write(const std::filesystem::path& file, const char* data, std::size_t size)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    // A failed open makes the write a no-op and leaves the stream failed, so this one check covers
    // both.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace

void WriteBytes(const std::filesystem::path& file, const std::string& bytes)
{
    Write(file, bytes.data(), bytes.size());
}

void WriteBytes(const std::filesystem::path& file, const std::vector<unsigned char>& bytes)
{
    Write(file, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void AddIptc(Exiv2::IptcData& iptc, const char* key, const std::string& text)
{
    Exiv2::IptcKey iptcKey(key);
    // The dataset's own type parses the text, so "2023-06-20" for DateCreated becomes a date, not
    // a string.
    Exiv2::Value::AutoPtr value =
        Exiv2::Value::create(Exiv2::IptcDataSets::dataSetType(iptcKey.tag(), iptcKey.record()));
    value->read(text);
    iptc.add(iptcKey, value.get());
}

void AddTitle(Exiv2::XmpData& xmp, const std::string& english, const std::string& other)
{
    Exiv2::LangAltValue title;
    title.read("lang=\"x-default\" " + english);
    if (!other.empty()) {
        // Adds a second language beside x-default; other needs its own lang="..." prefix, or it
        // would replace the English text.
        title.read(other);
    }
    xmp.add(Exiv2::XmpKey("Xmp.dc.title"), &title);
}

void SetJpegThumbnail(Exiv2::ExifData& exif, const std::vector<unsigned char>& jpeg)
{
    // Resolution is 72/1 both ways, unit 2 being inches in EXIF.
    Exiv2::ExifThumb(exif).setJpegThumbnail(jpeg.data(), static_cast<long>(jpeg.size()),
                                            Exiv2::URational(72, 1), Exiv2::URational(72, 1), 2);
}

}  // namespace picturewriting
