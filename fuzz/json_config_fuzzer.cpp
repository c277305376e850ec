// The strict JSON reader of parameters and configuration files, and the
// configuration reader on top of it: for any text the reader answers yes or
// no without throwing, the JSON writer's text of what it read reads back,
// and the configuration reader refuses a bad file only with ConfigError.
#include "fuzz_check.h"

#include "refhost/config/host_config.h"
#include "refhost/text/json_input.h"
#include "refhost/text/json_output.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    Json::Value value;
    std::string errors;
    bool parsed = false;
    try {
        parsed = refhost::ParseStrictJson(text, value, errors);
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    if (parsed) {
        Json::Value again;
        FUZZ_CHECK(refhost::ParseStrictJson(refhost::WriteJson(value), again, errors),
                   "the writer's text of a document reads back");
    } else {
        FUZZ_CHECK(!errors.empty(), "a refused document has a reason");
    }

    try {
        refhost::ParseHostConfig(text, "fuzz.json");
    } catch (const refhost::ConfigError& e) {
        FUZZ_CHECK(std::string(e.what()).rfind("fuzz.json: ", 0) == 0, "the fault names the file");
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    return 0;
}
