// zuvav-make-gallery OUTDIR
// zuvav-make-gallery --many N [--years Y] OUTDIR
// zuvav-make-gallery --travels OUTDIR
//
// Pictures for the viewer page, made from scratch: real pixels (colour
// gradients drawn here and encoded with libjpeg), embedded previews of known
// widths, and metadata written by Exiv2. Nothing comes from anywhere else.
//
// Without --many: a folder to look at and to test the page with: scenes
// with EXIF, IPTC and XMP (dates, language alternatives), a picture whose
// texts are markup and control characters, a RAW file (TIFF inside, a small
// and a large JPEG preview), a TIFF with only a thumbnail, a TIFF without
// any preview, a text file named like a picture, a portrait stored sideways
// (EXIF orientation 6, as phones store them), a picture with a GPS position
// in exact rationals, and two subfolders (one of a position stated in XMP
// alone).
// With --many N: N small pictures with thumbnails and spread dates, for the
// large-folder tests and benchmark; all taken at one time, or with --years
// Y at times spread evenly over the Y years before it, newest first by
// name, for the timeline's benchmark.
// With --travels: six pictures with GPS positions in three towns, for the
// map.
// With --large FILE: one 24-megapixel JPEG (6000 x 4000) with a 160-pixel
// thumbnail, as a camera writes it, for the large-view benchmark.
#include "picture_writing.h"

#include <exiv2/exiv2.hpp>

#include <jpeglib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<unsigned char>;

using picturewriting::AddIptc;
using picturewriting::AddTitle;
using picturewriting::SetJpegThumbnail;
using picturewriting::WriteBytes;

struct Rgb {
    double r, g, b;
};

Rgb Mix(const Rgb& a, const Rgb& b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// A landscape: sky gradient, a sun, hills in front. hue in [0, 1).
std::vector<unsigned char> Scene(int width, int height, double hue)
{
    const double pi = 3.14159265358979;
    const Rgb skyTop{0.15 + 0.5 * std::sin(2 * pi * hue) * 0.5 + 0.25, 0.35 + 0.2 * std::cos(2 * pi * hue),
                     0.75 - 0.3 * std::sin(2 * pi * hue)};
    const Rgb skyLow{0.98, 0.75 + 0.2 * std::sin(2 * pi * (hue + 0.3)), 0.55};
    const Rgb hill{0.12 + 0.3 * hue, 0.35 + 0.25 * std::cos(2 * pi * hue), 0.18};
    const Rgb hillFar{0.35, 0.45 + 0.2 * hue, 0.55};
    const double sunX = width * (0.2 + 0.6 * hue);
    const double sunY = height * 0.35;
    const double sunR = height * 0.09;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double fx = static_cast<double>(x) / width;
            const double fy = static_cast<double>(y) / height;
            Rgb c = Mix(skyTop, skyLow, fy / 0.7);
            const double d = std::hypot(x - sunX, y - sunY);
            if (d < sunR) {
                c = {1.0, 0.93, 0.7};
            } else if (d < sunR * 2.5) {
                c = Mix({1.0, 0.9, 0.7}, c, (d - sunR) / (sunR * 1.5));
            }
            const double far = 0.6 + 0.08 * std::sin(fx * 7 + hue * 10);
            const double near = 0.75 + 0.06 * std::sin(fx * 4.5 + 1 + hue * 6);
            if (fy > near) {
                c = Mix(hill, {0.05, 0.1, 0.05}, (fy - near) / (1 - near));
            } else if (fy > far) {
                c = hillFar;
            }
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(std::min(1.0, std::max(0.0, c.r)) * 255);
            p[1] = static_cast<unsigned char>(std::min(1.0, std::max(0.0, c.g)) * 255);
            p[2] = static_cast<unsigned char>(std::min(1.0, std::max(0.0, c.b)) * 255);
        }
    }
    return pixels;
}

Bytes EncodeJpeg(int width, int height, double hue, int quality = 85)
{
    const std::vector<unsigned char> pixels = Scene(width, height, hue);
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&pixels[info.next_scanline * width * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

void SetMtime(const fs::path& file, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the time of " + file.string());
    }
}

// A large preview in the XMP thumbnails list, as some RAW converters keep it.
void SetXmpPreview(Exiv2::XmpData& xmp, const Bytes& jpeg, int width, int height)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < jpeg.size(); i += 3) {
        const unsigned v = (jpeg[i] << 16) | ((i + 1 < jpeg.size() ? jpeg[i + 1] : 0) << 8) |
                           (i + 2 < jpeg.size() ? jpeg[i + 2] : 0);
        text += table[(v >> 18) & 63];
        text += table[(v >> 12) & 63];
        text += i + 1 < jpeg.size() ? table[(v >> 6) & 63] : '=';
        text += i + 2 < jpeg.size() ? table[v & 63] : '=';
    }
    Exiv2::XmpTextValue list;
    list.setXmpArrayType(Exiv2::XmpValue::xaAlt);
    xmp.add(Exiv2::XmpKey("Xmp.xmp.Thumbnails"), &list);
    Exiv2::XmpTextValue item;
    item.setXmpStruct();
    xmp.add(Exiv2::XmpKey("Xmp.xmp.Thumbnails[1]"), &item);
    xmp["Xmp.xmp.Thumbnails[1]/xmpGImg:format"] = "JPEG";
    xmp["Xmp.xmp.Thumbnails[1]/xmpGImg:width"] = std::to_string(width);
    xmp["Xmp.xmp.Thumbnails[1]/xmpGImg:height"] = std::to_string(height);
    xmp["Xmp.xmp.Thumbnails[1]/xmpGImg:image"] = text;
}

struct Metadata {
    std::string taken;    // "YYYY:MM:DD HH:MM:SS"
    std::string caption;
    std::string title;
    std::string titleOther;  // lang="..." text, or ""
    std::string artist;
};

void Describe(Exiv2::Image& image, const Metadata& m)
{
    Exiv2::ExifData& exif = image.exifData();
    exif["Exif.Image.Make"] = "Orvik";
    exif["Exif.Image.Model"] = "Orvik K7";
    if (!m.artist.empty()) {
        exif["Exif.Image.Artist"] = m.artist;
    }
    exif["Exif.Photo.DateTimeOriginal"] = m.taken;
    exif["Exif.Image.DateTime"] = m.taken;
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(56, 10);
    exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(200);
    if (!m.caption.empty()) {
        AddIptc(image.iptcData(), "Iptc.Application2.Caption", m.caption);
    }
    AddIptc(image.iptcData(), "Iptc.Application2.City", "Bergen");
    if (!m.title.empty()) {
        AddTitle(image.xmpData(), m.title, m.titleOther);
    }
}

// A JPEG of width x height with a 160-pixel-wide thumbnail and metadata.
Bytes Photo(int width, int height, double hue, const Metadata& m)
{
    const Bytes pixels = EncodeJpeg(width, height, hue);
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(pixels.data(), static_cast<long>(pixels.size()));
    image->readMetadata();
    SetJpegThumbnail(image->exifData(), EncodeJpeg(160, 160 * height / width, hue, 75));
    Describe(*image, m);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    io.close();
    return Bytes(data.pData_, data.pData_ + data.size_);
}

// A TIFF-structured file (as most RAW formats are) with the given previews.
void TiffFile(const fs::path& file, double hue, bool thumbnail, int largeWidth, const Metadata& m)
{
    // The smallest TIFF there is, little-endian: header and one IFD with
    // the image's width and length (4000 x 2667); the library rewrites it
    // whole.
    const Bytes bare = {'I', 'I', 42, 0, 8, 0, 0, 0,  2, 0,
                        0x00, 0x01, 3, 0, 1, 0, 0, 0, 0xA0, 0x0F, 0, 0,
                        0x01, 0x01, 3, 0, 1, 0, 0, 0, 0x6B, 0x0A, 0, 0,  0, 0, 0, 0};
    WriteBytes(file, bare);
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.ImageWidth"] = uint32_t(4000);
    exif["Exif.Image.ImageLength"] = uint32_t(2667);
    exif["Exif.Image.Compression"] = uint16_t(1);
    Describe(*image, m);
    if (thumbnail) {
        SetJpegThumbnail(image->exifData(), EncodeJpeg(160, 107, hue, 75));
    }
    if (largeWidth > 0) {
        const int height = largeWidth * 2 / 3;
        SetXmpPreview(image->xmpData(), EncodeJpeg(largeWidth, height, hue, 80), largeWidth, height);
    }
    image->writeMetadata();
}

const time_t kBase = 1687000000;  // June 2023

// Rewrites the metadata of a picture file with change applied.
template <typename Change>
void Amend(const fs::path& file, Change change)
{
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    change(*image);
    image->writeMetadata();
}

// Degrees, minutes and seconds as the three rationals a camera writes.
Exiv2::URationalValue Dms(uint32_t degrees, uint32_t minutes, uint32_t secondsE4)
{
    Exiv2::URationalValue value;
    value.value_ = {{degrees, 1}, {minutes, 1}, {secondsE4, 10000}};
    return value;
}

void WriteGallery(const fs::path& dir)
{
    struct Scene {
        const char* name;
        double hue;
        const char* taken;
        const char* caption;
        const char* title;
        const char* other;
    };
    const Scene scenes[] = {
        {"harbour-at-dusk.jpg", 0.05, "2023:06:14 21:08:33", "Fishing boats in the harbour at dusk",
         "Harbour at dusk", "lang=\"nb-NO\" Havna i skumringen"},
        {"mountain-lake.jpg", 0.55, "2023:08:02 07:41:05", "Morning mist over the mountain lake",
         "Mountain lake", ""},
        {"fjord-crossing.jpg", 0.35, "2022:07:19 12:30:00", "Ferry crossing the fjord", "Fjord crossing",
         "lang=\"de-DE\" Fjordüberfahrt"},
        {"northern-lights.jpg", 0.8, "2021:12:31 23:59:59", "Northern lights on New Year's Eve",
         "Northern lights", ""},
        {"old-town.jpg", 0.15, "2020:02:29 09:15:00", "Wooden houses of the old town", "Old town", ""},
        {"beach-walk.jpg", 0.65, "2024:05:01 18:45:10", "A walk on the beach", "Beach walk", ""},
        {"forest-trail.jpg", 0.45, "2019:10:12 14:02:41", "Autumn on the forest trail", "Forest trail",
         ""},
        {"glacier.jpg", 0.9, "2018:03:05 11:11:11", "The glacier tongue", "Glacier", ""},
    };
    int i = 0;
    for (const Scene& s : scenes) {
        const int width = 960 + 64 * i;
        WriteBytes(dir / s.name, Photo(width, width * 2 / 3, s.hue,
                                       {s.taken, s.caption, s.title, s.other, "Ingrid Solberg"}));
        SetMtime(dir / s.name, kBase + 86400 * ((i * 5) % 8));
        ++i;
    }
    // Every text is markup or holds control characters: the page must show
    // them as characters.
    WriteBytes(dir / "hostile-caption.jpg",
               Photo(800, 533, 0.25,
                     {"2023:01:02 03:04:05", "<img src=x onerror=alert(1)>",
                      "<script>alert(2)</script>", "lang=\"fr-FR\" <b>gras</b>",
                      "Bell\x07 and escape\x1b[31m red"}));
    SetMtime(dir / "hostile-caption.jpg", kBase - 86400);
    TiffFile(dir / "river-delta.nef", 0.6, true, 1200,
             {"2023:09:09 06:30:00", "River delta at sunrise (RAW)", "River delta", "", ""});
    SetMtime(dir / "river-delta.nef", kBase + 86400 * 9);
    TiffFile(dir / "archive-scan.tif", 0.1, true, 0,
             {"1998:12:24 18:00:00", "Scanned from a print", "", "", ""});
    SetMtime(dir / "archive-scan.tif", kBase + 86400 * 10);
    TiffFile(dir / "bare-scan.tiff", 0.3, false, 0, {"1999:01:01 00:00:00", "", "", "", ""});
    SetMtime(dir / "bare-scan.tiff", kBase + 86400 * 11);
    std::ofstream(dir / "notes.jpg") << "These are holiday notes, not a picture.\n";

    // Stored as the sensor saw it, landscape, with orientation 6: shown
    // upright it is a portrait (800 x 1200).
    WriteBytes(dir / "portrait-sideways.jpg",
               Photo(1200, 800, 0.7, {"2023:07:01 10:00:00", "A tall spruce", "Spruce", "", "Ingrid Solberg"}));
    Amend(dir / "portrait-sideways.jpg", [](Exiv2::Image& image) {
        image.exifData()["Exif.Image.Orientation"] = uint16_t(6);
    });
    SetMtime(dir / "portrait-sideways.jpg", kBase + 86400 * 2 + 600);
    // 60deg 23' 31.4567" N, 5deg 19' 20.9876" E, which print rounded to
    // whole seconds; a caption of two lines, IPTC and XMP dates.
    WriteBytes(dir / "lighthouse-gps.jpg",
               Photo(1000, 667, 0.12, {"2023:06:20 16:40:00", "The lighthouse", "Lighthouse", "", "Ingrid Solberg"}));
    Amend(dir / "lighthouse-gps.jpg", [](Exiv2::Image& image) {
        Exiv2::ExifData& exif = image.exifData();
        exif["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        exif["Exif.GPSInfo.GPSLatitude"] = Dms(60, 23, 314567);
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
        exif["Exif.GPSInfo.GPSLongitude"] = Dms(5, 19, 209876);
        image.iptcData().clear();
        AddIptc(image.iptcData(), "Iptc.Application2.Caption", "The lighthouse\r\nat the harbour mouth");
        AddIptc(image.iptcData(), "Iptc.Application2.DateCreated", "2023-06-20");
        image.xmpData()["Xmp.xmp.CreateDate"] = "2023-06-20T16:40:00+02:00";
    });
    SetMtime(dir / "lighthouse-gps.jpg", kBase + 86400 * 3 + 600);

    fs::create_directories(dir / "trips");
    WriteBytes(dir / "trips" / "lofoten.jpg",
               Photo(900, 600, 0.5, {"2022:06:21 23:30:00", "Midnight sun", "Lofoten", "", ""}));

    // A maker whose name the model repeats, and a position stated in XMP
    // alone (60deg 23.5243' N, 5deg 19.3498' E), as some phones and editors
    // write it.
    fs::create_directories(dir / "places");
    WriteBytes(dir / "places" / "quay-xmp-gps.jpg",
               Photo(900, 600, 0.2, {"2023:06:22 20:00:00", "The quay", "Quay", "", ""}));
    Amend(dir / "places" / "quay-xmp-gps.jpg", [](Exiv2::Image& image) {
        image.exifData()["Exif.Image.Make"] = "ORVIK CORPORATION";
        image.exifData()["Exif.Image.Model"] = "ORVIK K7 MARK II";
        image.xmpData()["Xmp.exif.GPSLatitude"] = "60,23.5243N";
        image.xmpData()["Xmp.exif.GPSLongitude"] = "5,19.3498E";
    });
    WriteBytes(dir / "places" / "quay-morning.jpg",
               Photo(900, 600, 0.6, {"2023:06:23 07:00:00", "The quay at dawn", "Quay", "", ""}));
}

// Pictures taken at known places in Norway, north and east positive: three
// close together in Bergen, two in Oslo, one in Tromsø, so that a map
// gathers them by region when zoomed out and by town when zoomed in.
void WriteTravels(const fs::path& dir)
{
    struct Place {
        const char* name;
        double latitude;
        double longitude;
        const char* taken;
    };
    const Place places[] = {
        {"bryggen-wharf.jpg", 60.3975, 5.3240, "2023:06:10 10:00:00"},
        {"bryggen-lanes.jpg", 60.3978, 5.3245, "2023:06:10 10:30:00"},
        {"floyen-view.jpg", 60.3947, 5.3433, "2023:06:11 14:00:00"},
        {"oslo-opera.jpg", 59.9075, 10.7531, "2023:07:02 18:00:00"},
        {"vigeland-park.jpg", 59.9270, 10.7003, "2023:07:03 11:00:00"},
        {"tromso-cathedral.jpg", 69.6480, 18.9872, "2023:08:15 23:00:00"},
    };
    // Whole degrees, minutes and ten-thousandths of a second.
    auto dms = [](double degrees) {
        const double minutes = (degrees - static_cast<int>(degrees)) * 60;
        const double seconds = (minutes - static_cast<int>(minutes)) * 60;
        return Dms(static_cast<uint32_t>(degrees), static_cast<uint32_t>(minutes),
                   static_cast<uint32_t>(seconds * 10000 + 0.5));
    };
    int i = 0;
    for (const Place& place : places) {
        WriteBytes(dir / place.name, Photo(900, 600, 0.1 + 0.13 * i, {place.taken, "", "", "", ""}));
        Amend(dir / place.name, [&](Exiv2::Image& image) {
            Exiv2::ExifData& exif = image.exifData();
            exif["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
            exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
            exif["Exif.GPSInfo.GPSLatitude"] = dms(place.latitude);
            exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
            exif["Exif.GPSInfo.GPSLongitude"] = dms(place.longitude);
        });
        ++i;
    }
}

// The EXIF time of picture i of count spread over years before kLatest:
// "YYYY:MM:DD HH:MM:SS", as long as kLatestText.
const char kLatestText[] = "2023:06:14 12:00:00";
const time_t kLatest = 1686744000;  // kLatestText as UTC

std::string SpreadTime(int i, int count, int years)
{
    const double span = years * 365.25 * 86400;
    const time_t when = kLatest - static_cast<time_t>(span * i / std::max(1, count));
    std::tm utc {};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc);
    return text;
}

// Bytes with every copy of what replaced by with, of the same length.
Bytes Replaced(Bytes bytes, const std::string& what, const std::string& with)
{
    for (auto at = std::search(bytes.begin(), bytes.end(), what.begin(), what.end()); at != bytes.end();
         at = std::search(at + static_cast<std::ptrdiff_t>(what.size()), bytes.end(), what.begin(), what.end())) {
        std::copy(with.begin(), with.end(), at);
    }
    return bytes;
}

void WriteMany(const fs::path& dir, int count, int years)
{
    std::vector<Bytes> bases;
    for (int k = 0; k < 8; ++k) {
        bases.push_back(Photo(320, 213, k / 8.0, {kLatestText, "", "", "", ""}));
    }
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img-%05d.jpg", i + 1);
        const Bytes& base = bases[static_cast<std::size_t>(i) % bases.size()];
        WriteBytes(dir / name, years > 0 ? Replaced(base, kLatestText, SpreadTime(i, count, years)) : base);
        SetMtime(dir / name, kBase + 3600 * static_cast<time_t>((i * 7919) % count));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int many = 0;
    int years = 0;
    bool large = false;
    bool travels = false;
    std::string outDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--many" && i + 1 < argc) {
            many = std::atoi(argv[++i]);
        } else if (arg == "--years" && i + 1 < argc) {
            years = std::atoi(argv[++i]);
        } else if (arg == "--large") {
            large = true;
        } else if (arg == "--travels") {
            travels = true;
        } else if (outDir.empty() && !arg.empty() && arg[0] != '-') {
            outDir = arg;
        } else {
            outDir.clear();
            break;
        }
    }
    if (outDir.empty() || many < 0 || years < 0 || years > 100) {
        std::cerr << "usage: zuvav-make-gallery [--many N [--years Y] | --travels] OUTDIR | --large FILE\n";
        return 2;
    }
    try {
        if (large) {
            if (!fs::path(outDir).parent_path().empty()) {
                fs::create_directories(fs::path(outDir).parent_path());
            }
            WriteBytes(outDir, Photo(6000, 4000, 0.4, {"2023:06:14 12:00:00", "", "", "", ""}));
            return 0;
        }
        fs::create_directories(outDir);
        if (travels) {
            WriteTravels(outDir);
        } else if (many > 0) {
            WriteMany(outDir, many, years);
        } else {
            WriteGallery(outDir);
        }
    } catch (const std::exception& e) {
        std::cerr << "zuvav-make-gallery: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
