// The web server's parsers on any bytes: the input is split at its first NUL
// into a text for every parser and a second text (the Host header, the
// entity tag, the length of a file a Range asks of). Each must answer without a fault, and what goes into a header
// must stay a single header line.
#include "fuzz_check.h"

#include "server/byte_range.h"
#include "server/request_parsing.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string text = input.substr(0, split);
    const std::string other = split == std::string::npos ? "" : input.substr(split + 1);

    webapid::Fields fields;
    if (webapid::DecodeFormFields(text, fields)) {
        for (const auto& field : fields) {
            FUZZ_CHECK(!field.first.empty(), "a decoded field has a name");
            FUZZ_CHECK(field.first.find('\0') == std::string::npos &&
                           field.second.find('\0') == std::string::npos,
                       "no NUL survives decoding");
        }
    }
    webapid::FindCookie(text, "id");
    webapid::MediaType(text);
    std::string fault;
    if (!webapid::ParseJsonCall(text, fault)) {
        FUZZ_CHECK(!fault.empty(), "a refused body says why");
    }
    webapid::ParseVersionField(text);
    if (webapid::IsSameOrigin(text, other, false)) {
        FUZZ_CHECK(text == "http://" + other, "only the server's own origin");
    }
    FUZZ_CHECK(webapid::IsHeaderSafe(webapid::ContentDisposition(text)),
               "the file-name header is one line");
    webapid::MatchesEtag(text, other);
    // The range of a file as long as the second text.
    const long long length = static_cast<long long>(other.size()) << 20;
    const webapid::ByteRange range = webapid::ChooseByteRange(text, length);
    if (range.kind == webapid::ByteRange::Kind::Part) {
        FUZZ_CHECK(range.first >= 0 && range.length > 0 && range.first + range.length <= length,
                   "a range served lies within the file");
    }
    FUZZ_CHECK(webapid::IsHeaderSafe(webapid::ContentRange(range, length)),
               "the range header is one line");
    webapid::IfRangeHolds(text, other, other);
    return 0;
}
