// zuvav-make-fixtures [--cases] OUTDIR
//
// Writes pictures made from scratch: a blank JPEG from the metadata library,
// with EXIF, IPTC and XMP written into it by the same library. No picture
// comes from anywhere else.
//
// Without --cases: the demo share's pictures, with real-looking metadata.
// With --cases: the pictures the "info" tests read, one behaviour per file
// (see WriteCases for what each holds).
#include "picture_writing.h"

#include <exiv2/exiv2.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using picturewriting::AddIptc;
using picturewriting::AddTitle;
using picturewriting::SetJpegThumbnail;
using picturewriting::WriteBytes;

// Text in the code pages a share's older pictures carry.
// "Café €5 – naïve" in Windows-1252.
const char kCp1252Text[] = "Caf\xE9 \x80" "5 \x96 na\xEFve";
// "日本の写真" (photograph of Japan) in Shift-JIS.
const char kShiftJisText[] = "\x93\xFA\x96\x7B\x82\xCC\x8E\xCA\x90\x5E";
// 0x81 0x20 is neither UTF-8 nor Windows-1252 (0x81 is unassigned) nor
// Shift-JIS (0x81 leads a two-byte character that 0x20 cannot end).
const char kUnconvertibleText[] = "Price \x81 5";

std::vector<Exiv2::byte> BlankJpeg()
{
    Exiv2::Image::AutoPtr blank = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg);
    Exiv2::BasicIo& io = blank->io();
    io.open();
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    io.close();
    return std::vector<Exiv2::byte>(data.pData_, data.pData_ + data.size_);
}

std::string ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds key with a value of the given type read from text.
void AddTyped(Exiv2::ExifData& exif, const char* key, Exiv2::TypeId type, const std::string& text)
{
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    value->read(text);
    exif.add(Exiv2::ExifKey(key), value.get());
}

// One picture: metadata gathered in the three containers, then written into
// a fresh blank JPEG at Save.
class Picture {
public:
    Picture() : image_(Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg)) {}

    Exiv2::ExifData& Exif() { return image_->exifData(); }
    Exiv2::IptcData& Iptc() { return image_->iptcData(); }
    Exiv2::XmpData& Xmp() { return image_->xmpData(); }

    // Writes this raw packet instead of the XMP container.
    void SetXmpPacket(const std::string& packet) { packet_ = packet; }

    void Save(const fs::path& file)
    {
        if (!packet_.empty()) {
            image_->setXmpPacket(packet_);
            image_->writeXmpFromPacket(true);
        }
        image_->writeMetadata();
        Exiv2::BasicIo& io = image_->io();
        io.open();
        Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
        io.close();
        WriteBytes(file, std::string(reinterpret_cast<const char*>(data.pData_),
                                     static_cast<std::size_t>(data.size_)));
    }

private:
    Exiv2::Image::AutoPtr image_;
    std::string packet_;
};

struct Shot {
    const char* make;
    const char* model;
    const char* taken;       // "YYYY:MM:DD HH:MM:SS"
    const char* exposure;    // rational, e.g. "1/250"
    const char* fNumber;     // rational, e.g. "28/10"
    int iso;
    int flash;               // EXIF flash word
    const char* latitude;    // "D/1 M/1 S/100"
    const char* latRef;
    const char* longitude;
    const char* lonRef;
    const char* altitude;    // rational metres
};

// The camera's part of EXIF, GPS position included.
void AddShot(Exiv2::ExifData& exif, const Shot& shot)
{
    exif["Exif.Image.Make"] = shot.make;
    exif["Exif.Image.Model"] = shot.model;
    exif["Exif.Image.Orientation"] = uint16_t(1);
    exif["Exif.Image.DateTime"] = shot.taken;
    AddTyped(exif, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, shot.exposure);
    AddTyped(exif, "Exif.Photo.FNumber", Exiv2::unsignedRational, shot.fNumber);
    exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(shot.iso);
    exif["Exif.Photo.DateTimeOriginal"] = shot.taken;
    exif["Exif.Photo.Flash"] = uint16_t(shot.flash);
    AddTyped(exif, "Exif.Photo.ExifVersion", Exiv2::undefined, "48 50 51 48");
    AddTyped(exif, "Exif.GPSInfo.GPSVersionID", Exiv2::unsignedByte, "2 3 0 0");
    exif["Exif.GPSInfo.GPSLatitudeRef"] = shot.latRef;
    AddTyped(exif, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, shot.latitude);
    exif["Exif.GPSInfo.GPSLongitudeRef"] = shot.lonRef;
    AddTyped(exif, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, shot.longitude);
    AddTyped(exif, "Exif.GPSInfo.GPSAltitudeRef", Exiv2::unsignedByte, "0");
    AddTyped(exif, "Exif.GPSInfo.GPSAltitude", Exiv2::unsignedRational, shot.altitude);
}

void AddThumbnail(Exiv2::ExifData& exif)
{
    SetJpegThumbnail(exif, BlankJpeg());
}

void AddList(Exiv2::XmpData& xmp, const char* key, Exiv2::TypeId kind,
             const std::vector<std::string>& items)
{
    Exiv2::XmpArrayValue list(kind);
    for (const std::string& item : items) {
        list.read(item);
    }
    xmp.add(Exiv2::XmpKey(key), &list);
}

// ---- the demo share -------------------------------------------------------

void WriteDemo(const fs::path& dir)
{
    {
        Picture p;
        AddShot(p.Exif(), {"Orvik", "Orvik K7", "2023:06:14 21:08:33", "1/250", "28/10", 200, 0x10,
                           "60/1 23/1 3120/100", "N", "5/1 19/1 4410/100", "E", "12/1"});
        p.Exif()["Exif.Image.Artist"] = "Ingrid Solberg";
        AddThumbnail(p.Exif());
        AddIptc(p.Iptc(), "Iptc.Application2.Caption", "Fishing boats in the harbour at dusk");
        AddIptc(p.Iptc(), "Iptc.Application2.Keywords", "harbour");
        AddIptc(p.Iptc(), "Iptc.Application2.Keywords", "boats");
        AddIptc(p.Iptc(), "Iptc.Application2.Keywords", "dusk");
        AddIptc(p.Iptc(), "Iptc.Application2.Byline", "Ingrid Solberg");
        AddIptc(p.Iptc(), "Iptc.Application2.City", "Bergen");
        AddTitle(p.Xmp(), "Harbour at dusk", "lang=\"nb-NO\" Havna i skumringen");
        AddList(p.Xmp(), "Xmp.dc.subject", Exiv2::xmpBag, {"harbour", "boats", "dusk"});
        AddList(p.Xmp(), "Xmp.dc.creator", Exiv2::xmpSeq, {"Ingrid Solberg"});
        p.Xmp()["Xmp.xmp.Rating"] = "4";
        p.Save(dir / "harbour-at-dusk.jpg");
    }
    {
        Picture p;
        AddShot(p.Exif(), {"Orvik", "Orvik K7", "2023:08:02 07:41:05", "1/60", "80/10", 100, 0x19,
                           "61/1 37/1 1500/100", "N", "8/1 18/1 2075/100", "E", "1094/1"});
        AddIptc(p.Iptc(), "Iptc.Application2.Caption", "Morning mist over the mountain lake");
        AddIptc(p.Iptc(), "Iptc.Application2.Keywords", "lake");
        AddIptc(p.Iptc(), "Iptc.Application2.Keywords", "mountains");
        AddTitle(p.Xmp(), "Mountain lake", "");
        AddList(p.Xmp(), "Xmp.dc.subject", Exiv2::xmpBag, {"lake", "mountains", "mist"});
        p.Xmp()["Xmp.photoshop.City"] = "Lom";
        p.Save(dir / "mountain-lake.jpg");
    }
    {
        // As an old scanning program wrote it: IPTC text in Windows-1252.
        Picture p;
        p.Exif()["Exif.Image.Software"] = "ScanDesk 2.1";
        p.Exif()["Exif.Image.DateTime"] = "1998:12:24 18:00:00";
        AddIptc(p.Iptc(), "Iptc.Application2.Caption", kCp1252Text);
        AddIptc(p.Iptc(), "Iptc.Application2.Byline", "Ren\xE9 Dupr\xE9");
        p.Save(dir / "old-scan-1998.jpg");
    }
    {
        // A caption in Shift-JIS, as a Japanese camera's software wrote it.
        Picture p;
        AddShot(p.Exif(), {"Orvik", "Orvik M2", "2019:04:03 10:15:00", "1/500", "56/10", 400, 0x0,
                           "35/1 0/1 3600/100", "N", "135/1 46/1 1200/100", "E", "50/1"});
        AddIptc(p.Iptc(), "Iptc.Application2.Caption", kShiftJisText);
        p.Save(dir / "temple-garden.jpg");
    }
}

// ---- the test cases -------------------------------------------------------

// The XMP of error.jpg: a struct whose field lies in a namespace that no
// top-level property uses. The library reads it, but asking that field for
// its label fails ("No namespace info available for XMP prefix"), so the
// failure comes only after the EXIF and IPTC walks are done.
const char kLateFailureXmp[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:zvo=\"http://example.org/zuvav/outer/1.0/\""
    " xmlns:zvlate=\"http://example.org/zuvav/field-only/1.0/\">"
    "<dc:format>image/jpeg</dc:format>"
    "<zvo:Outer rdf:parseType=\"Resource\"><zvlate:Field>late</zvlate:Field></zvo:Outer>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

void WriteCases(const fs::path& dir)
{
    // camera.jpg: everything the filter decides on, in one picture.
    {
        Picture p;
        Exiv2::ExifData& exif = p.Exif();
        // The Canon maker note's tag 0x0003 has no name but its number: its
        // label is "0x0003".
        AddShot(exif, {"Canon", "Canon EOS 5D", "2021:09:30 17:45:12", "1/250", "28/10", 200, 0x19,
                       "59/1 54/1 3123/100", "N", "10/1 44/1 5010/100", "E", "23/1"});
        exif["Exif.Canon.0x0003"] = uint16_t(7);
        // The same label twice: "Exposure Time" in IFD0 and in the Exif IFD.
        AddTyped(exif, "Exif.Image.ExposureTime", Exiv2::unsignedRational, "1/250");
        // Readable text, yet of a byte or opaque type.
        AddTyped(exif, "Exif.Image.Rating", Exiv2::signedByte, "3");
        AddTyped(exif, "Exif.Image.ImageDescription", Exiv2::unsignedByte, "72 105");
        exif["Exif.Photo.UserComment"] = "charset=Ascii Evening light";
        // A tag the library does not know has an empty label.
        AddTyped(exif, "Exif.Image.0xfe00", Exiv2::asciiString, "unknown tag");
        exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
        AddThumbnail(exif);

        AddIptc(p.Iptc(), "Iptc.Application2.Caption", "Bryggen at dusk \xE2\x80\x94 caf\xC3\xA9");
        AddIptc(p.Iptc(), "Iptc.Application2.Keywords", "harbour");
        AddIptc(p.Iptc(), "Iptc.Application2.Keywords", "dusk");
        AddIptc(p.Iptc(), "Iptc.Application2.Preview", "80 114 101");

        AddTitle(p.Xmp(), "Bryggen", "lang=\"de-DE\" Br\xC3\xBC" "cke");
        AddList(p.Xmp(), "Xmp.dc.subject", Exiv2::xmpBag, {"harbour", "dusk"});
        AddList(p.Xmp(), "Xmp.dc.creator", Exiv2::xmpSeq, {"A. Photographer", "B. Assistant"});
        p.Xmp()["Xmp.photoshop.City"] = "Bergen";
        p.Xmp()["Xmp.xmp.Rating"] = "5";
        p.Save(dir / "camera.jpg");
    }
    // maker-note.jpg: a camera's maker note and the shot's numbers. Many of
    // the library's printers leave the stream's precision set (to 15), and
    // values printed in the stream's default format follow them ("AutoISO"
    // and the focal plane resolution: 102.745, 4166.67).
    {
        Picture p;
        Exiv2::ExifData& exif = p.Exif();
        AddShot(exif, {"Canon", "Canon EOS R6", "2024:06:14 21:08:33", "1/320", "71/10", 800, 0x10,
                       "60/1 23/1 3120/100", "N", "5/1 19/1 4410/100", "E", "12/1"});
        AddTyped(exif, "Exif.Image.XResolution", Exiv2::unsignedRational, "72/1");
        AddTyped(exif, "Exif.Photo.ShutterSpeedValue", Exiv2::signedRational, "434176/65536");
        AddTyped(exif, "Exif.Photo.ApertureValue", Exiv2::unsignedRational, "327680/65536");
        AddTyped(exif, "Exif.Photo.ExposureBiasValue", Exiv2::signedRational, "-2/3");
        AddTyped(exif, "Exif.Photo.MaxApertureValue", Exiv2::unsignedRational, "3/1");
        AddTyped(exif, "Exif.Photo.FocalLength", Exiv2::unsignedRational, "105/1");
        AddTyped(exif, "Exif.Photo.SubjectDistance", Exiv2::unsignedRational, "1234/100");
        AddTyped(exif, "Exif.Photo.LensSpecification", Exiv2::unsignedRational, "24/1 105/1 0/1 0/1");
        AddTyped(exif, "Exif.GPSInfo.GPSTimeStamp", Exiv2::unsignedRational, "20/1 8/1 33/1");
        AddTyped(exif, "Exif.Photo.FocalPlaneXResolution", Exiv2::unsignedRational, "6000000/1440");
        exif["Exif.Photo.LensModel"] = "RF24-105mm F4 L IS USM";
        AddTyped(exif, "Exif.Canon.CameraSettings", Exiv2::unsignedShort,
                 "98 2 0 4 0 0 0 3 0 1 0 0 0 0 0 0 0 0 1 0 0 61182 105 24 1 15 8 0 0 0 0 0 0 0 "
                 "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
        AddTyped(exif, "Exif.Canon.ShotInfo", Exiv2::unsignedShort,
                 "68 40 77 160 96 0 0 0 3 0 0 0 0 0 0 0 0 0 0 0 0 0 8 0 0 0 0 0 0 0 0 0 0 0");
        AddTyped(exif, "Exif.Canon.FocalLength", Exiv2::unsignedShort, "1 105 36 24");
        exif["Exif.Canon.ImageType"] = "Canon EOS R6";
        exif["Exif.Canon.ModelID"] = uint32_t(0x80000453);
        exif["Exif.Canon.OwnerName"] = "Ingrid Solberg";
        AddTyped(exif, "Exif.Photo.ExposureIndex", Exiv2::unsignedRational, "800/1");
        p.Xmp()["Xmp.exif.FNumber"] = "71/10";
        p.Xmp()["Xmp.exif.ExposureTime"] = "1/320";
        p.Xmp()["Xmp.xmp.Rating"] = "3";
        p.Save(dir / "maker-note.jpg");
    }
    // text.jpg: the same kinds of text in several encodings, in EXIF and IPTC.
    {
        Picture p;
        p.Exif()["Exif.Image.Artist"] = kCp1252Text;
        p.Exif()["Exif.Image.Copyright"] = kShiftJisText;
        p.Exif()["Exif.Image.Software"] = "Zuvav \xE2\x9C\x93";
        AddIptc(p.Iptc(), "Iptc.Application2.Caption", "Valid UTF-8: \xE6\x97\xA5\xE6\x9C\xAC, caf\xC3\xA9");
        AddIptc(p.Iptc(), "Iptc.Application2.Headline", kCp1252Text);
        AddIptc(p.Iptc(), "Iptc.Application2.ObjectName", kShiftJisText);
        AddIptc(p.Iptc(), "Iptc.Application2.SpecialInstructions", kUnconvertibleText);
        AddIptc(p.Iptc(), "Iptc.Application2.City", "plain ASCII");
        p.Save(dir / "text.jpg");
    }
    // filtered.jpg: EXIF only in the thumbnail and in byte or opaque types.
    {
        Picture p;
        AddTyped(p.Exif(), "Exif.Image.Rating", Exiv2::signedByte, "2");
        AddTyped(p.Exif(), "Exif.Image.ImageDescription", Exiv2::unsignedByte, "72 105");
        AddTyped(p.Exif(), "Exif.Image.Copyright", Exiv2::undefined, "90 117 118");
        AddThumbnail(p.Exif());
        p.Save(dir / "filtered.jpg");
    }
    // error.jpg: EXIF and IPTC that read fine, then XMP that fails.
    {
        Picture p;
        p.Exif()["Exif.Image.Make"] = "Orvik";
        p.Exif()["Exif.Image.Model"] = "Orvik K7";
        AddIptc(p.Iptc(), "Iptc.Application2.Caption", "read before the failure");
        p.SetXmpPacket(kLateFailureXmp);
        p.Save(dir / "error.jpg");
    }
    // A picture without any metadata, and files that are no picture.
    {
        Picture p;
        p.Save(dir / "no-metadata.jpg");
    }
    WriteBytes(dir / "not-an-image.jpg", "These are holiday notes, not a picture.\n");
    WriteBytes(dir / "empty.jpg", "");
    // Cut inside the EXIF segment, which says it is longer than what is left.
    {
        const std::string whole = ReadBytes(dir / "camera.jpg");
        WriteBytes(dir / "truncated.jpg", whole.substr(0, whole.size() / 3));
    }
    // Names that the library would take for standard input, inline data or
    // a URL if they reached it as they are.
    WriteBytes(dir / "-", ReadBytes(dir / "camera.jpg"));
    WriteBytes(dir / "data:,hello", ReadBytes(dir / "text.jpg"));
    fs::create_directories(dir / "http:");
    WriteBytes(dir / "http:" / "example.org", ReadBytes(dir / "camera.jpg"));
}

}  // namespace

int main(int argc, char** argv)
{
    bool cases = false;
    std::string outDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cases") {
            cases = true;
        } else if (outDir.empty() && !arg.empty() && arg[0] != '-') {
            outDir = arg;
        } else {
            outDir.clear();
            break;
        }
    }
    if (outDir.empty()) {
        std::cerr << "usage: zuvav-make-fixtures [--cases] OUTDIR\n";
        return 2;
    }

    try {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
        Exiv2::XmpParser::initialize();
        fs::create_directories(outDir);
        if (cases) {
            WriteCases(outDir);
        } else {
            WriteDemo(outDir);
        }
    } catch (const std::exception& e) {
        std::cerr << "zuvav-make-fixtures: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
