// Hex decoding and the reading of parameters, pre-checks first, through the
// loaded module. The input is either a JSON object, taken as the parameters
// of an "info" and a "list" call, or any bytes, taken as the text of "path"
// and "share" and fed to the hex decoder.
#include "fuzz_check.h"
#include "photo_share_host.h"

#include "refhost/text/json_input.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "host/webapi.h"

#include <json/value.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

const char kUser[] = "alice";

testsupport::ModuleHost& Host()
{
    // One share with one file that is no picture, readable by the user.
    static testsupport::TempDir dir;
    static std::unique_ptr<testsupport::ModuleHost> host = [] {
        dir.WriteFile("photo/a.jpg", "not a picture");
        return PhotoShareHost(dir / "photo", kUser);
    }();
    return *host;
}

bool IsHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

void CheckHexDecoding(const std::string& text)
{
    const std::string bytes = WebUtils::Hex2Bin(text);
    bool hex = text.size() % 2 == 0;
    std::string lower;
    for (const char c : text) {
        hex = hex && IsHexDigit(c);
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hex) {
        FUZZ_CHECK(testsupport::Hex(bytes) == lower, "hex text decodes to the bytes it spells");
    } else {
        FUZZ_CHECK(bytes.empty(), "text that is not hex decodes to nothing");
    }
}

// The pre-check passes exactly a key parameter that is a non-empty text;
// every call ends answered, whatever the parameters.
void CheckCall(const std::string& method, const char* key, const Json::Value& params)
{
    testsupport::ClearLog();
    const VORNA::APIResponse response = Host().Call(method, params, kUser);
    FUZZ_CHECK(response.IsAnswered(), "every call is answered");
    const Json::Value* value = params.find(key, key + std::char_traits<char>::length(key));
    const bool passes = value != nullptr && value->isString() && !value->asString().empty();
    if (!passes) {
        FUZZ_CHECK(response.ErrorCode() == 120, "a missing, non-text or empty key is refused");
        FUZZ_CHECK(response.ErrorPayload()["name"] == key, "the refusal names the key");
    } else {
        FUZZ_CHECK(response.ErrorCode() != 120, "a non-empty text key passes the check");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckHexDecoding(text);

    Json::Value params;
    std::string errors;
    if (!refhost::ParseStrictJson(text, params, errors) || !params.isObject()) {
        params = Json::Value(Json::objectValue);
        params["path"] = text;
        params["share"] = text;
    }
    CheckCall("info", "path", params);
    CheckCall("list", "share", params);
    return 0;
}
