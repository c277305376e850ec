// The rows of the two tables a module hands to the host. The host walks each
// table up to its all-zero row; no count is kept anywhere.
#pragma once

#include <cstdint>

namespace VORNA {
class APIRequest;
class APIResponse;
}  // namespace VORNA

using ApiHandler = void (*)(VORNA::APIRequest*, VORNA::APIResponse*);
using ApiCheck = bool (*)(VORNA::APIRequest*, VORNA::APIResponse*);

struct ApiMethodEntry {
    const char* api;       // API name
    std::int32_t version;  // API version
    const char* method;    // method name
    ApiHandler handler;    // entry handler of the method
};

struct ApiCheckEntry {
    const char* api;            // API name
    std::int32_t version;       // API version
    const char* method;         // method name
    ApiCheck check;             // parameter pre-check of the method
    std::uintptr_t reserved1;   // 0
    std::uintptr_t reserved2;   // 0
};

// The module's exported entry points, resolved by name with dlsym.
extern "C" {
using GetAPITableFn = const ApiMethodEntry* (*)();
using GetAPICheckTableFn = const ApiCheckEntry* (*)();
}
