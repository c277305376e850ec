// "list" through the loaded module, with the file-listing service's reply
// taken from the input: the input's JSON document when it is one, else the
// input as a JSON text. The in-process call is defined in this executable
// (exported), so the module binds to it instead of the reference host's.
// Whatever the reply, the call must end answered: a success with the whole
// result document, or an error.
#include "fuzz_check.h"
#include "photo_share_host.h"

#include "refhost/text/json_input.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "host/webapi.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

const char kUser[] = "alice";

Json::Value gReply;

const Json::Value& Member(const Json::Value& value, const char* key)
{
    static const Json::Value kNull;
    return value.isObject() ? value[key] : kNull;
}

testsupport::ModuleHost& Host()
{
    static testsupport::TempDir dir;
    static std::unique_ptr<testsupport::ModuleHost> host = [] {
        dir.MakeDir("photo");
        return PhotoShareHost(dir / "photo", kUser);
    }();
    return *host;
}

}  // namespace

bool VORNA::APIRunner::Exec(Json::Value& output, const char*, int, const char*, const Json::Value&,
                            const char*)
{
    output = gReply;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string errors;
    if (!refhost::ParseStrictJson(text, gReply, errors)) {
        gReply = Json::Value(text);
    }

    Json::Value params;
    params["share"] = testsupport::Hex("/photo");
    testsupport::ClearLog();
    const VORNA::APIResponse response = Host().Call("list", params, kUser);
    FUZZ_CHECK(response.IsAnswered(), "every reply gets the call answered");
    if (!response.IsSuccess()) {
        return 0;
    }
    const Json::Value& result = response.Result();
    FUZZ_CHECK(result.isObject(), "the result is an object");
    FUZZ_CHECK(result["rw"].isBool() && result["indexed"].isBool(), "rw and indexed are flags");
    FUZZ_CHECK(result["dir"] == "/photo", "dir is the folder");
    FUZZ_CHECK(result["list"].isArray(), "list is an array");
    FUZZ_CHECK(result["mtime"].isObject() && result["size"].isObject(), "mtime and size are objects");
    const Json::Value& files = Member(Member(gReply, "data"), "files");
    FUZZ_CHECK(result["list"].size() <= (files.isArray() ? files.size() : 0u),
               "no more names than entries");
    return 0;
}
