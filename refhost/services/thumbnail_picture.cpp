// libvips runs here with its own limits kept small: one worker thread, no
// operation cache, none of its modules loaded but the HEIF and JPEG XL ones,
// each only once a file of its format is met (so neither ImageMagick nor the
// PDF or OpenSlide loaders are ever mapped), every loader blocked but the
// seven this file calls by name, each with its pixels read once, in
// sequence, and a truncated file an error.
#include "refhost/log_line.h"
#include "refhost/services/thumbnail_picture.h"

#include "refhost/pictures/clip_file.h"
#include "refhost/services/embedded_preview.h"
#include "refhost/services/glib_log.h"
#include "refhost/pictures/picture_file.h"

#include "refhost/pictures/iso_media_brand.h"

#include <dlfcn.h>
#include <exiv2/exiv2.hpp>
#include <gmodule.h>
#include <unistd.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace refhost {

namespace {

const int kUnreadable = 100;
const int kNoPreview = 411;

// A header that claims more pixels than this is refused before any pixel is
// decoded (a decompression bomb); the largest cameras' pictures fit.
const double kMaxSourcePixels = 120e6;
const int kJpegQuality = 82;

struct VipsUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, VipsUnref>;
using Source = std::unique_ptr<VipsSource, VipsUnref>;

// Blocks every loader but those this file calls by name. Run again after a
// module is loaded: its loaders start unblocked.
void AllowOnlyOurLoaders()
{
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    // libvips marks the JPEG XL loader untrusted; it is called only on a
    // file whose bytes are JPEG XL, inside the contained call.
    for (const char* loader :
         {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
          "VipsForeignLoadTiff", "VipsForeignLoadWebp", "VipsForeignLoadHeif",
          "VipsForeignLoadJxl"}) {
        vips_operation_block_set(loader, FALSE);
    }
}

// The folder of libvips' modules, beside the library itself.
std::string VipsModuleFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&vips_init), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    const std::string library = info.dli_fname;
    const std::string::size_type slash = library.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    return library.substr(0, slash) + "/vips-modules-" + std::to_string(VIPS_MAJOR_VERSION) + "." +
           std::to_string(VIPS_MINOR_VERSION);
}

// Loads the one module (vips-heif.so, vips-jxl.so) that holds kind's loader,
// once; the other kinds' loaders are libvips' own. A module that cannot be
// loaded leaves its loader missing, so its files fail as undecodable.
void LoadModuleFor(PictureKind kind)
{
    static bool heif = false;
    static bool jxl = false;
    bool* loaded = kind == PictureKind::Heif ? &heif : kind == PictureKind::Jxl ? &jxl : nullptr;
    if (loaded == nullptr || *loaded) {
        return;
    }
    *loaded = true;
    const std::string path =
        VipsModuleFolder() + (kind == PictureKind::Heif ? "/vips-heif.so" : "/vips-jxl.so");
    GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LAZY);
    if (module == nullptr) {
        LOG_LINE(LOG_ERR, "cannot load the libvips module %s: %s", path.c_str(), g_module_error());
        return;
    }
    // Its loaders stay registered: the module stays for the process's life.
    g_module_make_resident(module);
    AllowOnlyOurLoaders();
}

// Starts libvips once per process, with the limits above.
bool StartVips()
{
    static const bool started = [] {
        // libvips loads its modules from under VIPSHOME.
        setenv("VIPSHOME", "/nonexistent/vips", 1);
        if (VIPS_INIT("vorna-thumbnail") != 0) {
            return false;
        }
        // Its warnings belong in the system log, not on a stream.
        LogGlibMessagesToSyslog();
        // No code generated at run time (it would need memory both
        // writable and executable).
        vips_vector_set_enabled(FALSE);
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        AllowOnlyOurLoaders();
        return true;
    }();
    return started;
}

// libvips' error text, taken out of its buffer.
std::string VipsError()
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool StartsWith(const unsigned char* bytes, std::size_t length, const char* magic,
                std::size_t magicLength, std::size_t offset = 0)
{
    return length >= offset + magicLength && std::memcmp(bytes + offset, magic, magicLength) == 0;
}

std::string LowerExtension(const std::string& name)
{
    const std::string::size_type dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool IsTiffBytes(const unsigned char* head, std::size_t n)
{
    return StartsWith(head, n, "II*\0", 4) || StartsWith(head, n, "MM\0*", 4) ||
           StartsWith(head, n, "II+\0", 4) || StartsWith(head, n, "MM\0+", 4);
}

// The name of the loader this service calls for kind.
const char* LoaderOf(PictureKind kind)
{
    switch (kind) {
    case PictureKind::Jpeg:
    case PictureKind::Raw: return "jpegload_source";
    case PictureKind::Png: return "pngload_source";
    case PictureKind::Gif: return "gifload_source";
    case PictureKind::Tiff: return "tiffload_source";
    case PictureKind::Webp: return "webpload_source";
    case PictureKind::Heif: return "heifload_source";  // the primary picture, by default
    case PictureKind::Jxl: return "jxlload_source";
    case PictureKind::Clip:
    case PictureKind::Unknown: break;
    }
    return nullptr;
}

// What a loader may leave out while it decodes: JPEG and WebP scale down by
// shrink (1, 2, 4 or 8) as they decode; a HEIF file may hold a smaller copy
// of its picture beside it.
struct Reduction {
    int shrink = 1;
    bool heifThumbnail = false;
};

// The loader this service calls for kind, on source, with reduction.
Image Load(PictureKind kind, VipsSource* source, const Reduction& reduction)
{
    const char* loader = LoaderOf(kind);
    VipsOperation* operation = loader != nullptr ? vips_operation_new(loader) : nullptr;
    if (operation == nullptr) {
        return Image();
    }
    g_object_set(operation, "source", source, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access",
                 VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (reduction.shrink > 1 && kind == PictureKind::Webp) {
        g_object_set(operation, "scale", 1.0 / reduction.shrink, nullptr);
    } else if (reduction.shrink > 1) {
        g_object_set(operation, "shrink", reduction.shrink, nullptr);
    }
    if (reduction.heifThumbnail) {
        g_object_set(operation, "thumbnail", TRUE, nullptr);
    }
    VipsImage* out = nullptr;
    if (vips_cache_operation_buildp(&operation) == 0) {
        g_object_get(operation, "out", &out, nullptr);
    }
    vips_object_unref_outputs(VIPS_OBJECT(operation));
    g_object_unref(operation);
    return Image(out);
}

// Where the source comes from: the file, or a preview's bytes in memory.
struct Input {
    int fd = -1;
    const void* bytes = nullptr;
    std::size_t size = 0;

    Source Open() const
    {
        if (bytes != nullptr) {
            return Source(vips_source_new_from_memory(bytes, size));
        }
        // The source reads a duplicate of fd, which shares its offset.
        if (lseek(fd, 0, SEEK_SET) != 0) {
            return Source();
        }
        return Source(vips_source_new_from_descriptor(fd));
    }
};

// A HEIF file's smaller copy of its picture, when it has one whose longer
// side is still at least size.
Image HeifThumbnail(const Input& input, int size, double width, double height)
{
    Reduction reduction;
    reduction.heifThumbnail = true;
    Source source = input.Open();
    Image small = source ? Load(PictureKind::Heif, source.get(), reduction) : Image();
    vips_error_clear();
    if (!small) {
        return Image();
    }
    const int smallWidth = vips_image_get_width(small.get());
    const int smallHeight = vips_image_get_height(small.get());
    const bool smaller = smallWidth < width || smallHeight < height;
    return smaller && std::max(smallWidth, smallHeight) >= size ? std::move(small) : Image();
}

// The picture's header first (no pixel is decoded for it), then its pixels:
// JPEG and WebP at the shrink that still leaves the longer side at least
// size, HEIF from its smaller copy where that is large enough.
Image LoadForSize(PictureKind kind, const Input& input, int size, std::string& why)
{
    Source source = input.Open();
    Image header = source ? Load(kind, source.get(), Reduction()) : Image();
    if (!header) {
        why = VipsError();
        return Image();
    }
    const double width = vips_image_get_width(header.get());
    const double height = vips_image_get_height(header.get());
    if (width * height > kMaxSourcePixels) {
        why = "the header claims " + std::to_string(static_cast<long long>(width)) + "x" +
              std::to_string(static_cast<long long>(height)) + " pixels, over the limit";
        return Image();
    }
    if (kind == PictureKind::Heif) {
        Image small = HeifThumbnail(input, size, width, height);
        return small ? std::move(small) : std::move(header);
    }
    if (kind != PictureKind::Jpeg && kind != PictureKind::Raw && kind != PictureKind::Webp) {
        return header;
    }
    const double longer = std::max(width, height);
    Reduction reduction;
    while (reduction.shrink < 8 && longer / (reduction.shrink * 2) >= size) {
        reduction.shrink *= 2;
    }
    if (reduction.shrink == 1) {
        return header;
    }
    header.reset();
    source = input.Open();
    Image image = source ? Load(kind, source.get(), reduction) : Image();
    if (!image) {
        why = VipsError();
    }
    return image;
}

// Scaled into a square of size (never enlarged), upright as its orientation
// says, in sRGB without alpha (flattened on white), as JPEG.
bool EncodeThumbnail(VipsImage* picture, int size, Thumbnail& thumbnail, std::string& why)
{
    VipsImage* out = nullptr;
    if (vips_thumbnail_image(picture, &out, size, "height", size, "size", VIPS_SIZE_DOWN,
                             nullptr) != 0) {
        why = VipsError();
        return false;
    }
    Image scaled(out);
    if (vips_colourspace(scaled.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        why = VipsError();
        return false;
    }
    Image rgb(out);
    if (vips_image_hasalpha(rgb.get())) {
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        const int failed = vips_flatten(rgb.get(), &out, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed != 0) {
            why = VipsError();
            return false;
        }
        rgb.reset(out);
    }
    void* bytes = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(rgb.get(), &bytes, &length, "Q", kJpegQuality, "strip", TRUE,
                             nullptr) != 0) {
        why = VipsError();
        return false;
    }
    thumbnail.jpeg.assign(static_cast<const char*>(bytes), length);
    g_free(bytes);
    thumbnail.width = vips_image_get_width(rgb.get());
    thumbnail.height = vips_image_get_height(rgb.get());
    return true;
}

Thumbnail Failed(int error, const std::string& realPath, const std::string& why)
{
    if (error == kUnreadable) {
        LOG_LINE(LOG_ERR, "Failed to make a thumbnail of %s, reason: %s", realPath.c_str(),
                 why.c_str());
    }
    Thumbnail thumbnail;
    thumbnail.error = error;
    return thumbnail;
}

Thumbnail FromInput(PictureKind kind, const Input& input, int size, int orientation,
                    const std::string& realPath)
{
    std::string why;
    Image picture = LoadForSize(kind, input, size, why);
    if (!picture) {
        return Failed(kUnreadable, realPath, why);
    }
    if (orientation != 0 || kind == PictureKind::Heif) {
        // The preview's own tag, if any, does not speak for the RAW file. A
        // HEIF picture comes out of its decoder already turned as its own
        // boxes (irot, imir) say, which is how a phone shows it; the EXIF
        // orientation it may also carry would turn it a second time.
        VipsImage* copy = nullptr;
        if (vips_copy(picture.get(), &copy, nullptr) != 0) {
            return Failed(kUnreadable, realPath, VipsError());
        }
        picture.reset(copy);
        if (kind == PictureKind::Heif) {
            vips_image_remove(picture.get(), VIPS_META_ORIENTATION);
        } else {
            vips_image_set_int(picture.get(), VIPS_META_ORIENTATION, orientation);
        }
    }
    Thumbnail thumbnail;
    if (!EncodeThumbnail(picture.get(), size, thumbnail, why)) {
        return Failed(kUnreadable, realPath, why);
    }
    return thumbnail;
}

// A RAW file: its largest JPEG preview, turned as the RAW file's EXIF
// orientation says. A TIFF-based RAW file without one is decoded as a TIFF
// (its first image is often a small picture of its own).
Thumbnail FromRaw(const ShareFile& file, int size)
{
    try {
        const Exiv2::Image::AutoPtr image = ReadPicture(file);
        if (image.get() == nullptr) {
            return Failed(kUnreadable, file.realPath, "not a picture the metadata library reads");
        }
        Exiv2::PreviewManager manager(*image);
        const Exiv2::PreviewPropertiesList all = manager.getPreviewProperties();
        const Exiv2::PreviewProperties* chosen = ChoosePreview(all, 0);
        Input input;
        if (chosen == nullptr) {
            unsigned char head[4];
            if (pread(file.fd.Get(), head, sizeof head, 0) == sizeof head &&
                IsTiffBytes(head, sizeof head)) {
                input.fd = file.fd.Get();
                return FromInput(PictureKind::Tiff, input, size, 0, file.realPath);
            }
            return Failed(kNoPreview, file.realPath, "");
        }
        const Exiv2::PreviewImage preview = manager.getPreviewImage(*chosen);
        input.bytes = preview.pData();
        input.size = preview.size();
        // A RAW file that states no orientation stands as it is.
        const int orientation = OrientationOf(image->exifData());
        return FromInput(PictureKind::Raw, input, size, orientation != 0 ? orientation : 1,
                         file.realPath);
    } catch (const Exiv2::AnyError& e) {
        return Failed(kUnreadable, file.realPath, e.what());
    }
}

// A clip: its poster frame, decoded by FFmpeg under the same pixel limit,
// turned as its display matrix says and made a thumbnail as a picture is.
Thumbnail FromClip(const ShareFile& file, int size)
{
    const ClipFrame poster = DecodePosterFrame(
        file.fd.Get(), ContainerOfClip(file.fd.Get(), file.name), kMaxSourcePixels);
    if (!poster.error.empty()) {
        return Failed(kUnreadable, file.realPath, poster.error);
    }
    Image picture(vips_image_new_from_memory(poster.rgb.data(), poster.rgb.size(), poster.width,
                                             poster.height, 3, VIPS_FORMAT_UCHAR));
    if (!picture) {
        return Failed(kUnreadable, file.realPath, VipsError());
    }
    picture->Type = VIPS_INTERPRETATION_sRGB;
    if (poster.rotation != 0) {
        const VipsAngle angle = poster.rotation == 90    ? VIPS_ANGLE_D90
                                : poster.rotation == 180 ? VIPS_ANGLE_D180
                                                         : VIPS_ANGLE_D270;
        VipsImage* turned = nullptr;
        if (vips_rot(picture.get(), &turned, angle, nullptr) != 0) {
            return Failed(kUnreadable, file.realPath, VipsError());
        }
        picture.reset(turned);
    }
    Thumbnail thumbnail;
    std::string why;
    if (!EncodeThumbnail(picture.get(), size, thumbnail, why)) {
        return Failed(kUnreadable, file.realPath, why);
    }
    return thumbnail;
}

}  // namespace

PictureKind KindOfPicture(int fd, const std::string& name)
{
    unsigned char head[16];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (StartsWith(head, n, "\xFF\xD8\xFF", 3)) {
        return PictureKind::Jpeg;
    }
    if (StartsWith(head, n, "\x89PNG\r\n\x1A\n", 8)) {
        return PictureKind::Png;
    }
    if (StartsWith(head, n, "GIF87a", 6) || StartsWith(head, n, "GIF89a", 6)) {
        return PictureKind::Gif;
    }
    if (StartsWith(head, n, "RIFF", 4) && StartsWith(head, n, "WEBP", 4, 8)) {
        return PictureKind::Webp;
    }
    if (IsIsoMediaPicture(head, n)) {
        return PictureKind::Heif;
    }
    // A bare JPEG XL code stream, or one in its own container.
    if (StartsWith(head, n, "\xFF\x0A", 2) || StartsWith(head, n, "\0\0\0\x0CJXL \r\n\x87\n", 12)) {
        return PictureKind::Jxl;
    }
    if (IsTiffBytes(head, n)) {
        const std::string extension = LowerExtension(name);
        return extension == "tif" || extension == "tiff" ? PictureKind::Tiff : PictureKind::Raw;
    }
    // ORF, RW2, CRW, RAF, MRW and X3F have headers of their own.
    if (StartsWith(head, n, "IIRO", 4) || StartsWith(head, n, "IIRS", 4) ||
        StartsWith(head, n, "MMOR", 4) || StartsWith(head, n, "IIU\0", 4) ||
        StartsWith(head, n, "II\x1A\0\0\0HEAPCCDR", 14) || StartsWith(head, n, "FUJIFILM", 8) ||
        StartsWith(head, n, "\0MRM", 4) || StartsWith(head, n, "FOVb", 4)) {
        return PictureKind::Raw;
    }
    if (ContainerOfClip(fd, name) != ClipContainer::None) {
        return PictureKind::Clip;
    }
    return PictureKind::Unknown;
}

Thumbnail MakeThumbnail(const ShareFile& file, PictureKind kind, int size)
{
    if (!StartVips()) {
        return Failed(kUnreadable, file.realPath, "libvips did not start: " + VipsError());
    }
    if (kind == PictureKind::Raw) {
        return FromRaw(file, size);
    }
    if (kind == PictureKind::Clip) {
        return FromClip(file, size);
    }
    LoadModuleFor(kind);
    Input input;
    input.fd = file.fd.Get();
    return FromInput(kind, input, size, 0, file.realPath);
}

}  // namespace refhost
