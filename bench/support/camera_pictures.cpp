/*
 * Builds numbered JPEG files whose metadata follows from the picture's index n, with no clock or
 * random source, so the same count gives the same names and tag values. For each picture a blank
 * JPEG is opened in memory, its empty Exif, IPTC and XMP containers are filled in place, the
 * metadata is written back into the memory image, and the resulting bytes go to disk. The fill
 * steps must come before that write-back, and the bytes can be fetched only after it.
 */
#include "camera_pictures.h"

#include "picture_writing.h"

#include <exiv2/exiv2.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace benchsupport {

namespace {

using picturewriting::AddIptc;
using picturewriting::AddTitle;

// Lets the library create an empty JPEG in memory and reads back all its bytes. The buffer frees
// its memory on leaving the function, hence the copy into a vector.
std::vector<unsigned char> BlankJpeg()
{
    Exiv2::Image::AutoPtr blank = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg);
    Exiv2::BasicIo& io = blank->io();
    io.open();
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    io.close();
    return std::vector<unsigned char>(data.pData_, data.pData_ + data.size_);
}

// Parses text as a value of the given type, for tags where assigning through exif[key] would leave
// the type to the library. Rationals are written "72/1", several numbers are split by spaces, and
// undefined data is given as decimal bytes. The container keeps its own copy, as value is freed on
// return; add appends without looking for an existing key, so each key should be passed once per
// picture.
void Typed(Exiv2::ExifData& exif, const char* key, Exiv2::TypeId type, const std::string& text)
{
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    value->read(text);
    exif.add(Exiv2::ExifKey(key), value.get());
}

// count numbers from seed on, as one value's text.
std::string Numbers(int count, int seed)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        // The modulus keeps each number within 0 to 250 for a seed of zero or more, so the same
        // text suits byte, short and long types. Seed 0 gives 0 37 74 111 148 185 222 8, the last
        // being 259 - 251.
        text += (i == 0 ? "" : " ") + std::to_string((seed + i * 37) % 251);
    }
    return text;
}

// Expects an empty container and an n of zero or more. Values vary through remainders of n, which
// keeps them in a plausible range however many pictures are made.
void AddExif(Exiv2::ExifData& exif, int n)
{
    char date[32];
    // Days stop at 28 so that every month gets a valid date. For n = 13 the text is "2024:02:14
    // 13:13:31", the seconds being 91 % 60.
    std::snprintf(date, sizeof date, "2024:%02d:%02d %02d:%02d:%02d", 1 + n % 12, 1 + n % 28,
                  n % 24, n % 60, (n * 7) % 60);
    // The library also goes by this tag when it reads a picture back, to choose the decoder for
    // the maker note, so it has to match the Exif.Canon group used below.
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "Canon EOS R6";
    exif["Exif.Image.Orientation"] = uint16_t(1);
    Typed(exif, "Exif.Image.XResolution", Exiv2::unsignedRational, "72/1");
    Typed(exif, "Exif.Image.YResolution", Exiv2::unsignedRational, "72/1");
    exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
    exif["Exif.Image.Software"] = "Firmware Version 1.5.0";
    exif["Exif.Image.DateTime"] = date;
    exif["Exif.Image.Artist"] = "Ingrid Solberg";
    exif["Exif.Image.Copyright"] = "(c) 2024 Ingrid Solberg";
    exif["Exif.Image.YCbCrPositioning"] = uint16_t(2);

    // For n = 10 this gives 1/160 s at 28/10, that is f/2.8. The f-number runs from 1.8 to 7.7 and
    // then starts over.
    Typed(exif, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, "1/" + std::to_string(60 + n * 10));
    Typed(exif, "Exif.Photo.FNumber", Exiv2::unsignedRational, std::to_string(18 + n % 60) + "/10");
    exif["Exif.Photo.ExposureProgram"] = uint16_t(1 + n % 4);
    // Doubles from 100 up to 3200 over six pictures, which still fits 16 bits.
    // RecommendedExposureIndex below repeats the same formula.
    exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(100 << (n % 6));
    exif["Exif.Photo.SensitivityType"] = uint16_t(2);
    exif["Exif.Photo.RecommendedExposureIndex"] = uint32_t(100 << (n % 6));
    Typed(exif, "Exif.Photo.ExifVersion", Exiv2::undefined, "48 50 51 49");
    exif["Exif.Photo.DateTimeOriginal"] = date;
    exif["Exif.Photo.DateTimeDigitized"] = date;
    exif["Exif.Photo.OffsetTime"] = "+01:00";
    exif["Exif.Photo.OffsetTimeOriginal"] = "+01:00";
    Typed(exif, "Exif.Photo.ComponentsConfiguration", Exiv2::undefined, "1 2 3 0");
    Typed(exif, "Exif.Photo.ShutterSpeedValue", Exiv2::signedRational, "434176/65536");
    Typed(exif, "Exif.Photo.ApertureValue", Exiv2::unsignedRational, "327680/65536");
    // Runs from -3/3 to 3/3, so from -1 to +1 in steps of a third; the negative values need the
    // signed type.
    Typed(exif, "Exif.Photo.ExposureBiasValue", Exiv2::signedRational, std::to_string(n % 7 - 3) + "/3");
    Typed(exif, "Exif.Photo.MaxApertureValue", Exiv2::unsignedRational, "3/1");
    exif["Exif.Photo.MeteringMode"] = uint16_t(5);
    exif["Exif.Photo.Flash"] = uint16_t(n % 2 == 0 ? 0x10 : 0x19);
    Typed(exif, "Exif.Photo.FocalLength", Exiv2::unsignedRational, std::to_string(24 + n % 80) + "/1");
    // Stored as 264 undefined bytes: they add to what has to be read, yet PrintMetadataBare leaves
    // them out because of their type.
    Typed(exif, "Exif.Photo.UserComment", Exiv2::undefined, Numbers(264, n));
    exif["Exif.Photo.SubSecTime"] = "42";
    exif["Exif.Photo.SubSecTimeOriginal"] = "42";
    exif["Exif.Photo.SubSecTimeDigitized"] = "42";
    Typed(exif, "Exif.Photo.FlashpixVersion", Exiv2::undefined, "48 49 48 48");
    exif["Exif.Photo.ColorSpace"] = uint16_t(1);
    exif["Exif.Photo.PixelXDimension"] = uint32_t(6000);
    exif["Exif.Photo.PixelYDimension"] = uint32_t(4000);
    Typed(exif, "Exif.Photo.FocalPlaneXResolution", Exiv2::unsignedRational, "6000000/1440");
    Typed(exif, "Exif.Photo.FocalPlaneYResolution", Exiv2::unsignedRational, "4000000/960");
    exif["Exif.Photo.FocalPlaneResolutionUnit"] = uint16_t(2);
    exif["Exif.Photo.CustomRendered"] = uint16_t(0);
    exif["Exif.Photo.ExposureMode"] = uint16_t(1);
    exif["Exif.Photo.WhiteBalance"] = uint16_t(0);
    exif["Exif.Photo.SceneCaptureType"] = uint16_t(0);
    exif["Exif.Photo.BodySerialNumber"] = "0" + std::to_string(312045000 + n);
    Typed(exif, "Exif.Photo.LensSpecification", Exiv2::unsignedRational, "24/1 105/1 0/1 0/1");
    exif["Exif.Photo.LensModel"] = "RF24-105mm F4 L IS USM";
    exif["Exif.Photo.LensSerialNumber"] = "0000" + std::to_string(4021 + n);
    exif["Exif.Iop.InteroperabilityIndex"] = "R98";
    Typed(exif, "Exif.Iop.InteroperabilityVersion", Exiv2::undefined, "48 49 48 48");

    Typed(exif, "Exif.GPSInfo.GPSVersionID", Exiv2::unsignedByte, "2 3 0 0");
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // Degrees, minutes and seconds as three rationals. For n = 61 the minutes wrap to 1, giving 60
    // degrees, 1 minute and 31.20 seconds.
    Typed(exif, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational,
          "60/1 " + std::to_string(n % 60) + "/1 3120/100");
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    Typed(exif, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, "5/1 19/1 4410/100");
    Typed(exif, "Exif.GPSInfo.GPSAltitudeRef", Exiv2::unsignedByte, "0");
    Typed(exif, "Exif.GPSInfo.GPSAltitude", Exiv2::unsignedRational, std::to_string(12 + n) + "/1");
    Typed(exif, "Exif.GPSInfo.GPSTimeStamp", Exiv2::unsignedRational, "20/1 8/1 33/1");
    exif["Exif.GPSInfo.GPSMapDatum"] = "WGS-84";
    exif["Exif.GPSInfo.GPSDateStamp"] = "2024:06:14";

    // The maker note: named settings, and the opaque blocks every camera
    // writes beside them.
    Typed(exif, "Exif.Canon.CameraSettings", Exiv2::unsignedShort, Numbers(49, n));
    Typed(exif, "Exif.Canon.ShotInfo", Exiv2::unsignedShort, Numbers(34, n + 3));
    // The second number repeats the formula of Exif.Photo.FocalLength, so the two agree; change
    // them together.
    Typed(exif, "Exif.Canon.FocalLength", Exiv2::unsignedShort, "1 " + std::to_string(24 + n % 80) + " 36 24");
    exif["Exif.Canon.ImageType"] = "Canon EOS R6";
    exif["Exif.Canon.FirmwareVersion"] = "Firmware Version 1.5.0";
    exif["Exif.Canon.OwnerName"] = "Ingrid Solberg";
    exif["Exif.Canon.ModelID"] = uint32_t(0x80000453);
    Typed(exif, "Exif.Canon.AFInfo", Exiv2::unsignedShort, Numbers(48, n + 7));
    // Keys of this form address a tag by its number. This block takes 600 * 4 = 2400 bytes and the
    // next 1800 * 2 = 3600. With the thumbnail, the Exif data must still fit one JPEG segment,
    // which is limited to just under 64 KB, so leave room when enlarging any of them.
    Typed(exif, "Exif.Canon.0x0099", Exiv2::unsignedLong, Numbers(600, n + 11));
    Typed(exif, "Exif.Canon.0x4001", Exiv2::unsignedShort, Numbers(1800, n + 13));
    Typed(exif, "Exif.Canon.0x4008", Exiv2::unsignedShort, Numbers(3, n));
    Typed(exif, "Exif.Canon.0x4019", Exiv2::undefined, Numbers(30, n + 17));

    // A separate copy that may grow: the zeros are appended after the complete blank JPEG, so the
    // thumbnail still begins as a real picture.
    std::vector<unsigned char> thumbnail = BlankJpeg();
    thumbnail.resize(thumbnail.size() + 9000, 0);  // about a real thumbnail's size
    picturewriting::SetJpegThumbnail(exif, thumbnail);
}

// Adds captions and catalogue data to empty containers. Title, caption, rating and identifiers
// follow n; the place, keywords and dates are the same in every picture.
void AddIptcAndXmp(Exiv2::IptcData& iptc, Exiv2::XmpData& xmp, int n)
{
    const std::string caption = "Fishing boats in the harbour at dusk, picture " + std::to_string(n);
    // The hexadecimal escape ends at the percent sign, which is no hex digit, so the value is
    // three characters long.
    AddIptc(iptc, "Iptc.Envelope.CharacterSet", "\x1B%G");
    AddIptc(iptc, "Iptc.Application2.ObjectName", "Harbour " + std::to_string(n));
    AddIptc(iptc, "Iptc.Application2.Caption", caption);
    // Keywords is a repeatable IPTC field, so each word is passed on its own instead of as one
    // joined list.
    for (const char* keyword : {"harbour", "boats", "dusk", "Bergen", "Norway"}) {
        AddIptc(iptc, "Iptc.Application2.Keywords", keyword);
    }
    AddIptc(iptc, "Iptc.Application2.Byline", "Ingrid Solberg");
    AddIptc(iptc, "Iptc.Application2.City", "Bergen");
    AddIptc(iptc, "Iptc.Application2.CountryName", "Norway");
    AddIptc(iptc, "Iptc.Application2.Copyright", "(c) 2024 Ingrid Solberg");
    AddIptc(iptc, "Iptc.Application2.DateCreated", "2024-06-14");

    // The lang prefix is the library's notation for a text in a given language, here a second
    // title beside the plain one.
    AddTitle(xmp, "Harbour " + std::to_string(n), "lang=\"nb-NO\" Havna " + std::to_string(n));
    Exiv2::XmpArrayValue subjects(Exiv2::xmpBag);
    for (const char* subject : {"harbour", "boats", "dusk", "Bergen", "Norway"}) {
        // Each read appends one element to the array and does not replace the earlier ones, so the
        // bag ends up with five. A bag has no order, while the sequence used for the creators
        // below does.
        subjects.read(subject);
    }
    xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), &subjects);
    Exiv2::XmpArrayValue creators(Exiv2::xmpSeq);
    creators.read("Ingrid Solberg");
    xmp.add(Exiv2::XmpKey("Xmp.dc.creator"), &creators);
    xmp["Xmp.dc.format"] = "image/jpeg";
    xmp["Xmp.xmp.Rating"] = std::to_string(n % 6);
    xmp["Xmp.xmp.CreatorTool"] = "Catalogue 13.2";
    xmp["Xmp.xmp.CreateDate"] = "2024-06-14T21:08:33";
    xmp["Xmp.xmp.ModifyDate"] = "2024-06-15T09:12:00";
    xmp["Xmp.xmp.MetadataDate"] = "2024-06-15T09:12:00";
    xmp["Xmp.photoshop.City"] = "Bergen";
    xmp["Xmp.photoshop.Country"] = "Norway";
    xmp["Xmp.photoshop.DateCreated"] = "2024-06-14T21:08:33";
    xmp["Xmp.aux.Lens"] = "RF24-105mm F4 L IS USM";
    // Same formula as Exif.Photo.BodySerialNumber in AddExif, so both name one camera body: n = 7
    // gives 0312045007 in each.
    xmp["Xmp.aux.SerialNumber"] = "0" + std::to_string(312045000 + n);
    xmp["Xmp.xmpMM.DocumentID"] = "xmp.did:" + std::to_string(1000000 + n);
    xmp["Xmp.xmpMM.InstanceID"] = "xmp.iid:" + std::to_string(2000000 + n);
    xmp["Xmp.xmpMM.OriginalDocumentID"] = "xmp.did:" + std::to_string(1000000 + n);
    xmp["Xmp.tiff.Make"] = "Canon";
    xmp["Xmp.tiff.Model"] = "Canon EOS R6";
    xmp["Xmp.exif.ExposureTime"] = "1/250";
    xmp["Xmp.exif.FNumber"] = "28/10";
    xmp["Xmp.exif.FocalLength"] = "50/1";
}

}  // namespace

// A count of zero or less writes nothing and returns an empty list. If a step throws, the pictures
// already written stay in dir.
std::vector<std::string> MakeCameraPictures(const std::string& dir, int count)
{
    const std::vector<unsigned char> blank = BlankJpeg();
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) {
        char name[32];
        // The index starts at 1000, so a count of 3 gives IMG_1000.JPG to IMG_1002.JPG. The width
        // is only a minimum; larger numbers simply lengthen the name.
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", 1000 + n);
        // Every round starts from the same blank bytes, so nothing carries over from the picture
        // before. The image works on this memory without owning it, so blank has to outlive it.
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(blank.data(), static_cast<long>(blank.size()));
        AddExif(image->exifData(), n);
        AddIptcAndXmp(image->iptcData(), image->xmpData(), n);
        // Until this call the metadata exists only in the containers; reading the bytes earlier
        // would yield the blank picture.
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        io.open();
        Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
        io.close();
        picturewriting::WriteBytes(dir + "/" + name,
                                   std::vector<unsigned char>(data.pData_, data.pData_ + data.size_));
        // The bare name is returned, without dir, so callers have to join the two themselves.
        names.push_back(name);
    }
    return names;
}

}  // namespace benchsupport
