// "info" through the loaded module on a file holding the input's bytes, with
// code page 1252 so that text that is not UTF-8 goes through the conversion.
// The call must end answered with three lists (or nulls) of label/value
// texts. A standard exception from inside the metadata library ends the call
// unanswered, logged; each new one is reported once on standard error.
#include "fuzz_check.h"

#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "host/webapi.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

const char kUser[] = "alice";

testsupport::TempDir& Dir()
{
    static testsupport::TempDir dir;
    return dir;
}

testsupport::ModuleHost& Host()
{
    static std::unique_ptr<testsupport::ModuleHost> host = [] {
        Dir().MakeDir("photo");
        Json::Value access;
        access["photo"] = "ro";
        Json::Value config;
        config["codepage"] = 1252;
        config["shares"].append(testsupport::Share("photo", Dir() / "photo"));
        config["users"].append(testsupport::SelfUser(kUser, access));
        return std::make_unique<testsupport::ModuleHost>(config);
    }();
    return *host;
}

void CheckList(const Json::Value& entries)
{
    if (entries.isNull()) {
        return;
    }
    FUZZ_CHECK(entries.isArray(), "a metadata list is an array or null");
    for (const Json::Value& entry : entries) {
        FUZZ_CHECK(entry.isObject() && entry.size() == 2, "an entry is {label, value}");
        FUZZ_CHECK(entry["label"].isString() && !entry["label"].asString().empty(), "a label");
        FUZZ_CHECK(entry["value"].isString(), "a text value");
    }
}

// Whether the entry handler logged an escaped exception; a new one is
// reported.
bool ReportEscapedException()
{
    static std::set<std::string> seen;
    bool logged = false;
    for (const testsupport::LogLine& line : testsupport::LogLines()) {
        if (line.text.find("Fatal Error") == std::string::npos) {
            continue;
        }
        logged = true;
        if (seen.insert(line.text).second) {
            std::fprintf(stderr, "info_file_fuzzer: call unanswered: %s\n", line.text.c_str());
        }
    }
    return logged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testsupport::ModuleHost& host = Host();
    Dir().WriteFile("photo/input.jpg",
                    std::string(reinterpret_cast<const char*>(data), size));
    Json::Value params;
    params["path"] = testsupport::Hex("/photo/input.jpg");
    testsupport::ClearLog();
    const VORNA::APIResponse response = host.Call("info", params, kUser);
    if (!response.IsAnswered()) {
        FUZZ_CHECK(ReportEscapedException(), "an unanswered call was logged");
        return 0;
    }
    FUZZ_CHECK(response.IsSuccess(), "a readable file is no error");
    const Json::Value& result = response.Result();
    FUZZ_CHECK(result.isObject() && result.size() == 3, "exif, iptc and xmp");
    CheckList(result["exif"]);
    CheckList(result["iptc"]);
    CheckList(result["xmp"]);
    return 0;
}
