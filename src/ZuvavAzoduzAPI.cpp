// The request objects of "info" and "list" and their phases.
#include "ZuvavAzoduzAPI.h"

#include "OpenWithoutLinks.h"
#include "RunAsGuard.h"
#include "host/codepage.h"
#include "host/picture_extensions.h"
#include "host/privilege.h"
#include "host/share.h"
#include "host/webapi.h"

#include <exiv2/exiv2.hpp>
#include <fcntl.h>
#include <json/value.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <iterator>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VORNA {
namespace ZuvavAzoduz {

namespace {

const int kErrorUnknown = 100;
const int kErrorBadParameter = 101;
const int kErrorNoAccess = 105;


// Reads text parameter name, or defaultText when the request has none.
// Throws a std::exception when the value has no text form.
std::string TextParam(const APIRequest& request, const char* name, const char* defaultText)
{
    return request.GetParam(name, Json::Value(defaultText)).asString();
}

// The member key of an object, or null for anything else: replies of other
// services are read without trusting their shape.
const Json::Value& Member(const Json::Value& value, const char* key)
{
    static const Json::Value kNull;
    if (!value.isObject()) {
        return kNull;
    }
    return value[key];
}

// The member key of an object that this module owns, for taking its value
// over; null when value is no object or lacks the member.
Json::Value* OwnedMember(Json::Value& value, const char* key)
{
    if (!value.isObject()) {
        return nullptr;
    }
    // find() is the one lookup JsonCpp offers without inserting; the value
    // is this module's own, so writing through the result is sound.
    return const_cast<Json::Value*>(value.find(key, key + std::strlen(key)));
}

// The value of member key of an object this module owns, taken out of it;
// null when value is null, no object or lacks the member.
Json::Value TakeMember(Json::Value* value, const char* key)
{
    Json::Value* member = value != nullptr ? OwnedMember(*value, key) : nullptr;
    return member != nullptr ? std::move(*member) : Json::Value();
}

// A listed file's name (where it lives in the listing) and where its size,
// taken over from the reply, lies among the sizes: small, so that sorting
// the files moves little.
struct ListedFile {
    std::string_view name;
    std::size_t size;
};

// Sets size to name -> size for every listed file, the later of two
// files of one name winning. mtime already holds exactly these names: its
// copy brings every key along without a single lookup, and the sizes are
// then put in by walking the copy in key order, which is byte order. Names
// sorted by name, either way, need no sort of their own.
void FillSizes(Json::Value& size, const Json::Value& mtime, std::vector<ListedFile>& listed,
               std::vector<Json::Value>& sizes)
{
    size = mtime;
    const auto byName = [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; };
    const auto notAfter = [](const ListedFile& a, const ListedFile& b) {
        return !(b.name < a.name);
    };
    if (!std::is_sorted(listed.begin(), listed.end(), byName)) {
        if (std::adjacent_find(listed.begin(), listed.end(), notAfter) == listed.end()) {
            std::reverse(listed.begin(), listed.end());  // strictly descending: no name twice
        } else {
            std::stable_sort(listed.begin(), listed.end(), byName);
        }
    }
    Json::Value::iterator member = size.begin();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const ListedFile& file = listed[i];
        if (i + 1 < listed.size() && listed[i + 1].name == file.name) {
            continue;  // a later file of this name follows
        }
        const char* keyEnd = nullptr;
        const char* key = member != size.end() ? member.memberName(&keyEnd) : nullptr;
        if (key != nullptr &&
            std::string_view(key, static_cast<std::size_t>(keyEnd - key)) == file.name) {
            *member = std::move(sizes[file.size]);
            ++member;
        } else {
            // Not reached while JsonCpp orders keys by their bytes; stays
            // right should that ever change.
            *size.demand(file.name.data(), file.name.data() + file.name.size()) =
                std::move(sizes[file.size]);
        }
    }
}

// Keeps the data that read as text: labelled, not a raw "0x" tag, not the
// embedded thumbnail, not byte or opaque data.
bool IsReadableEntry(const Exiv2::Metadatum& datum, const std::string& label)
{
    if (label.empty()) {
        return false;
    }
    if (label.compare(0, 2, "0x") == 0) {
        return false;
    }
    if (datum.groupName() == "Thumbnail") {
        return false;
    }
    const Exiv2::TypeId type = datum.typeId();
    return type != Exiv2::unsignedByte && type != Exiv2::signedByte && type != Exiv2::undefined;
}

// Appends {"label", "value"} to entries, which turns into an array on the
// first entry. A value that is not UTF-8 is converted from codePage; when
// that fails it goes out as it is.
void AppendLabelValue(Json::Value& entries, const std::string& label, const std::string& value,
                      int codePage)
{
    Json::Value entry(Json::objectValue);
    if (!entries.isArray()) {
        entries = Json::Value(Json::arrayValue);
    }

    std::unique_ptr<char, decltype(&std::free)> buffer(nullptr, &std::free);
    bool converted = false;
    if (codePage != VLIBC_CODEPAGE_UTF8 && !VLIBCUnicodeIsUTF8(value.c_str())) {
        // Every byte of a code page becomes at most three bytes of UTF-8.
        const std::size_t bufferSize = 3 * value.size() + 1;
        if (bufferSize <= static_cast<std::size_t>(INT_MAX)) {
            buffer.reset(static_cast<char*>(std::malloc(bufferSize)));
        }
        converted = buffer && VLIBCUnicodeStrCPToUTF8(codePage, value.c_str(), buffer.get(),
                                                      static_cast<int>(bufferSize)) >= 0;
    }

    // Static keys are neither duplicated here nor when the result is copied.
    static const Json::StaticString kLabel("label");
    static const Json::StaticString kValue("value");
    entry[kLabel] = label;
    entry[kValue] = converted ? Json::Value(buffer.get()) : Json::Value(value);
    entries.append(std::move(entry));
}

// A descriptor of the picture, closed when it goes.
class PictureFile {
public:
    explicit PictureFile(int fd) : fd_(fd) {}
    ~PictureFile()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    int Get() const { return fd_; }

private:
    int fd_;
};

// Only pictures are parsed: the library's readers of video and sound
// containers are not meant for files of any origin, and such a file is no
// picture of a photo album.
// The library's image type numbers of these readers (its ImageType values;
// their headers do not build outside the library): BMFF 19, RIFF 20,
// Matroska 21, QuickTime 22, ASF 24.
const int kBmffType = 19;

bool IsVideoOrSound(int type)
{
    static const int kRefused[] = {kBmffType, 20, 21, 22, 24};
    return std::find(std::begin(kRefused), std::end(kRefused), type) != std::end(kRefused);
}

// Whether the file begins with the `ftyp` box of an ISO media file whose
// major brand is a still picture's (HEIC, HEIF, AVIF, or a sequence of such
// pictures). The major brand alone decides: compatible brands only say what
// else may read the file, and a video may list "mif1" among them for a
// picture it carries beside its tracks.
bool IsIsoMediaPicture(Exiv2::BasicIo& io)
{
    static const char kStillBrands[][5] = {"heic", "heix", "hevc", "heim", "heis",
                                           "mif1", "msf1", "avif", "avis"};
    Exiv2::byte head[12];
    const bool read = io.open() == 0 && io.read(head, sizeof head) == sizeof head;
    io.close();
    if (!read || std::memcmp(head + 4, "ftyp", 4) != 0) {
        return false;
    }
    return std::any_of(std::begin(kStillBrands), std::end(kStillBrands),
                       [&](const char* brand) { return std::memcmp(head + 8, brand, 4) == 0; });
}

// The library reads HEIF and AVIF (its BMFF reader) only once asked to.
void EnableIsoMediaPictures()
{
    static const bool enabled = Exiv2::enableBMFF(true);
    (void)enabled;
}

// The buffer of ValuePrinter's stream: appends what is written to text,
// which keeps its capacity from one value to the next.
class TextBuffer : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            text.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
};

// Prints values as the library's print() and toString() do, through one
// stream for all of them: those make a string stream for every value, which
// costs more than printing most values. Each value starts from the format
// state of a new stream, so what one printer leaves set cannot reach the
// next. A printed value lasts until the next one is printed.
class ValuePrinter {
public:
    ValuePrinter() : flags_(stream_.flags()), precision_(stream_.precision()), fill_(stream_.fill())
    {
    }
    ValuePrinter(const ValuePrinter&) = delete;
    ValuePrinter& operator=(const ValuePrinter&) = delete;

    // datum.print(&exifData): the interpreted value.
    const std::string& Printed(const Exiv2::Exifdatum& datum, const Exiv2::ExifData& exifData)
    {
        Reset();
        datum.write(stream_, &exifData);
        return buffer_.text;
    }

    // datum.toString(): the plain value.
    const std::string& Plain(const Exiv2::Metadatum& datum)
    {
        Reset();
        // A datum without a value has no type; the library prints it as "".
        if (datum.typeId() == Exiv2::invalidTypeId) {
            buffer_.text = datum.toString();
        } else {
            datum.value().write(stream_);
        }
        return buffer_.text;
    }

private:
    void Reset()
    {
        buffer_.text.clear();
        stream_.clear();
        stream_.flags(flags_);
        stream_.precision(precision_);
        stream_.fill(fill_);
        stream_.width(0);
    }

    TextBuffer buffer_;
    std::ostream stream_{&buffer_};
    const std::ios_base::fmtflags flags_;
    const std::streamsize precision_;
    const char fill_;
};

// Opens the regular file that fullPath names as a picture, through the name
// /proc gives the descriptor, and only as a file: the library would otherwise
// read a path that looks like a URL, inline data or "-" from the network,
// from the text itself or from standard input. Fails with the library's own
// errors, naming fullPath, for a file that cannot be opened, is no regular
// file or holds no picture the library knows.
Exiv2::Image::AutoPtr OpenPictureFile(const std::string& fullPath, const PictureFile& file,
                                      const std::string& fileName)
{
    struct stat info {};
    if (file.Get() < 0) {
        throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, fullPath, std::strerror(errno));
    }
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, fullPath, "not a regular file");
    }
    // Opening only recognises the type and makes the reader; nothing of
    // the file is parsed before readMetadata, so a refused type is turned
    // away here without a second pass over the file's header.
    // A still picture in an ISO media file is read by the BMFF reader, and
    // by no other; every other file of that reader's type stays refused.
    EnableIsoMediaPictures();
    std::unique_ptr<Exiv2::BasicIo> io = std::make_unique<Exiv2::FileIo>(fileName);
    const bool isoMediaPicture = IsIsoMediaPicture(*io);
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(io.release()));
    const bool readable =
        image.get() != nullptr && (isoMediaPicture ? image->imageType() == kBmffType
                                                   : !IsVideoOrSound(image->imageType()));
    if (!readable) {
        throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType, fullPath);
    }
    return image;
}

// text with every occurrence of from replaced by to.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Whether the share that holds share path dir ("/S" or "/S/rest") is
// indexed. An unknown share is simply not indexed.
bool IsShareIndexed(const std::string& dir)
{
    if (dir.empty()) {
        return false;
    }
    const std::string::size_type slash = dir.find('/', 1);
    const std::string name = dir.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);

    VORNAShare* share = nullptr;
    bool indexed = false;
    if (VORNAShareGet(name.c_str(), &share) == 0 && share != nullptr) {
        indexed = (share->flags & VORNA_SHARE_INDEXED) != 0;
    }
    if (share != nullptr) {
        VORNAShareFree(share);
    }
    return indexed;
}

}  // namespace

ZuvavAzoduzAPIBase::ZuvavAzoduzAPIBase(APIRequest* request, APIResponse* response)
    : request(request), response(response)
{
}

ZuvavAzoduzAPIBase::~ZuvavAzoduzAPIBase() = default;

void ZuvavAzoduzAPIBase::Run()
{
    int code = ParseParams();
    if (code == 0) {
        code = Execute();
    }
    if (code == 0) {
        code = FormOutput();
    }
    if (code != 0) {
        response->SetError(code, errorInfo);
        return;
    }
    // The one form of SetSuccess the host contract declares: the host takes
    // its own copy of the result.
    response->SetSuccess(output);
}

int ZuvavAzoduzAPIBase::ParseParams()
{
    return 0;
}

int ZuvavAzoduzAPIBase::Execute()
{
    return 0;
}

int ZuvavAzoduzAPIBase::FormOutput()
{
    return 0;
}

// The constructors switch the process to the logged-in user for everything
// the phases do; nothing switches back when the call ends.
Info::Info(APIRequest* request, APIResponse* response) : ZuvavAzoduzAPIBase(request, response)
{
    VLIBCCodePageGet(VLIBC_CODEPAGE_SYSTEM, &codePage);
    VORNAPrivilege::PrivilegeUtil::SetEUGID(request->GetLoginUserName(), true);
}

Info::~Info() = default;

int Info::ParseParams()
{
    VORNAPrivilege::FileAccessor accessor;
    try {
        path = TextParam(*request, "path", "");
    } catch (const std::exception&) {
        return kErrorBadParameter;
    }
    path = WebUtils::Hex2Bin(path);

    // Resolved before the privilege question; a bad result shows only when
    // the file cannot be opened.
    fullPath = accessor.GetFullPath(path, request->GetLoginUserName());
    if (!accessor.HasShareDownloadPrivilege(path, request->GetLoginUserName(),
                                            request->GetSessionID())) {
        return kErrorNoAccess;
    }
    return 0;
}

int Info::Execute()
{
    const PictureFile file(OpenWithoutLinks(fullPath));
    const std::string fileName = "/proc/self/fd/" + std::to_string(file.Get());
    try {
        Exiv2::Image::AutoPtr image = OpenPictureFile(fullPath, file, fileName);
        image->readMetadata();
        ValuePrinter printer;

        Exiv2::ExifData& exifData = image->exifData();
        Json::Value& exif = output["exif"];
        for (const Exiv2::Exifdatum& datum : exifData) {
            const std::string label = datum.tagLabel();
            if (IsReadableEntry(datum, label)) {
                AppendLabelValue(exif, label, printer.Printed(datum, exifData), codePage);
            }
        }

        Exiv2::IptcData& iptcData = image->iptcData();
        Json::Value& iptc = output["iptc"];
        for (const Exiv2::Iptcdatum& datum : iptcData) {
            const std::string label = datum.tagLabel();
            if (IsReadableEntry(datum, label)) {
                AppendLabelValue(iptc, label, printer.Plain(datum), codePage);
            }
        }

        Exiv2::XmpData& xmpData = image->xmpData();
        Json::Value& xmp = output["xmp"];
        for (Exiv2::XmpData::const_iterator it = xmpData.begin(); it != xmpData.end(); ++it) {
            const std::string label = it->tagLabel();
            if (IsReadableEntry(*it, label)) {
                AppendLabelValue(xmp, label, printer.Plain(*it), codePage);
            }
        }
    } catch (const Exiv2::AnyError& e) {
        // The image is gone by now; a picture the library cannot read is
        // no error for the client, it just has no metadata.
        // The reason names the file as the log's reader knows it.
        const std::string reason = ReplaceAll(e.what(), fileName, fullPath);
        syslog(LOG_ERR, "%s:%d Failed to get info at %s, reason: %s", __FILE_NAME__, __LINE__,
               fullPath.c_str(), reason.c_str());
        output["exif"] = Json::Value();
        output["iptc"] = Json::Value();
        output["xmp"] = Json::Value();
    }
    return 0;
}

List::List(APIRequest* request, APIResponse* response) : ZuvavAzoduzAPIBase(request, response)
{
    VORNAPrivilege::PrivilegeUtil::SetEUGID(request->GetLoginUserName(), true);
}

List::~List() = default;

int List::ParseParams()
{
    VORNAPrivilege::FileAccessor accessor;
    WEBFM_SHARE_PRIVILEGE privilege = static_cast<WEBFM_SHARE_PRIVILEGE>(0);
    int inHome = 0;

    try {
        folderPath = TextParam(*request, "share", "");
        sortBy = TextParam(*request, "sort_by", "name");
        sortDirection = TextParam(*request, "sort_dir", "ASC");
    } catch (const std::exception&) {
        return kErrorBadParameter;
    }
    folderPath = WebUtils::Hex2Bin(folderPath);

    if (accessor.HasShareListPrivilege(folderPath, request->GetLoginUserName(),
                                       request->GetSessionID()) == 0) {
        return kErrorNoAccess;
    }

    const std::string user = request->GetLoginUserName();
    const std::string sessionId = request->GetSessionID();
    bool canWrite = false;
    {
        DadizeFileShare fileShare;
        std::string location;
        std::string shareName;
        std::string shareRoot;
        if (!fileShare.WfmFullPathGet(folderPath.c_str(), dir, location, shareName, shareRoot, user)) {
            syslog(LOG_ERR, "%s:%d Failed to get info of %s at %s", __FILE_NAME__, __LINE__,
                   user.c_str(), folderPath.c_str());
            return kErrorNoAccess;
        }
        if (fileShare.IsDirUserHome(location, nullptr)) {
            canWrite = true;
        } else {
            if (fileShare.WfmLibGetPrivilege(folderPath.c_str(), user.c_str(), sessionId.c_str(),
                                             &privilege, &inHome) != 0) {
                syslog(LOG_ERR, "%s:%d Failed to get privilege of %s at %s", __FILE_NAME__,
                       __LINE__, user.c_str(), folderPath.c_str());
                return kErrorNoAccess;
            }
            canWrite = privilege == SHARE_PRIV_RW;
        }
    }
    rw = canWrite;
    indexed = IsShareIndexed(dir);
    return 0;
}

int List::Execute()
{
    Json::Value params;
    Json::Value& reply = serviceReply;

    params["filetype"] = "file";
    params["offset"] = 0;
    params["limit"] = 10000;
    params["sort_by"] = sortBy;
    params["sort_direction"] = sortDirection;
    params["additional"] = Json::Value(Json::arrayValue);
    params["additional"].append("time");
    params["additional"].append("size");
    params["folder_path"] = folderPath;

    std::string pattern;
    for (const char* extension : kPictureExtensions) {
        pattern += ",*.";
        pattern += extension;
    }
    params["pattern"] = pattern.substr(1);

    bool asked = false;
    IF_RUN_AS(0, 0) {
        const std::string user = request->GetLoginUserName();
        APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, user.c_str());
        asked = true;
    }

    list = Json::Value(Json::arrayValue);
    mtime = Json::Value(Json::objectValue);
    size = Json::Value(Json::objectValue);
    total = Json::Value(0u);

    // A listing that was never made, or that the service refused, must not
    // reach the client as an empty folder.
    if (!asked) {
        return kErrorUnknown;
    }
    const Json::Value& success = Member(reply, "success");
    if (success.isBool() && !success.asBool()) {
        const Json::Value& code = Member(Member(reply, "error"), "code");
        return code.isInt() && code.asInt() != 0 ? code.asInt() : kErrorUnknown;
    }

    // The service counts every matching file, also those beyond the one
    // window asked for; without its count, the names listed are all there is.
    const Json::Value& counted = Member(Member(reply, "data"), "total");
    Json::Value* data = OwnedMember(reply, "data");
    Json::Value* files = data != nullptr ? OwnedMember(*data, "files") : nullptr;
    if (files == nullptr || !files->isArray()) {
        total = counted.isUInt64() ? Json::Value(counted.asUInt64()) : Json::Value(0u);
        return 0;
    }
    // Each name, time and size is taken over from the reply, not copied,
    // and the name serves as the key of its time from where it now lives.
    // The rest of each entry stays in the reply, which goes with this object
    // after the answer has been handed over: freeing it here would put tens
    // of thousands of frees on the answer's path. An entry whose name is no
    // text can be neither shown nor keyed: it is left out.
    std::vector<ListedFile> listed;
    std::vector<Json::Value> sizes;
    listed.reserve(files->size());
    sizes.reserve(files->size());
    for (Json::Value& entry : *files) {
        Json::Value* name = OwnedMember(entry, "name");
        if (name == nullptr || !name->isString()) {
            continue;
        }
        Json::Value fileName = std::move(*name);
        Json::Value* additional = OwnedMember(entry, "additional");
        Json::Value modified =
            TakeMember(additional != nullptr ? OwnedMember(*additional, "time") : nullptr, "mtime");
        Json::Value bytes = TakeMember(additional, "size");
        const Json::Value& listedName = list.append(std::move(fileName));
        const char* begin = nullptr;
        const char* end = nullptr;
        listedName.getString(&begin, &end);
        *mtime.demand(begin, end) = std::move(modified);
        listed.push_back({std::string_view(begin, static_cast<std::size_t>(end - begin)),
                          sizes.size()});
        sizes.push_back(std::move(bytes));
    }
    FillSizes(size, mtime, listed, sizes);
    total = counted.isUInt64() ? Json::Value(counted.asUInt64()) : Json::Value(list.size());
    return 0;
}

// The listing's members are moved, not copied, into the result: this is
// the last phase, and nothing reads them afterwards. On a folder of
// thousands of pictures the copies would cost more than all the rest of the
// module's own work. "total" tells a client when "list" holds fewer names
// than the folder has pictures.
int List::FormOutput()
{
    output["rw"] = rw;
    output["dir"] = dir;
    output["indexed"] = indexed;
    output["list"] = std::move(list);
    output["mtime"] = std::move(mtime);
    output["size"] = std::move(size);
    output["total"] = std::move(total);
    return 0;
}

}  // namespace ZuvavAzoduz
}  // namespace VORNA
