#include "refhost/services/name_order.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace refhost {

namespace {

struct CollatorClose {
    void operator()(UCollator* collator) const { ucol_close(collator); }
};

// The collator every thread's own is cloned from: opened once, never used
// for keys itself, so that cloning it is all any thread does with it.
const UCollator* Prototype()
{
    static const std::unique_ptr<UCollator, CollatorClose> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCollator, CollatorClose> made(ucol_open("", &status));
        if (U_FAILURE(status)) {
            return std::unique_ptr<UCollator, CollatorClose>();
        }
        ucol_setAttribute(made.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        if (U_FAILURE(status)) {
            return std::unique_ptr<UCollator, CollatorClose>();
        }
        return made;
    }();
    return prototype.get();
}

// One collator per thread, a clone of the prototype: ICU's collators are not
// to be shared between threads that use them at once, and a clone shares the
// collation's data instead of loading it again.
UCollator* Collator()
{
    thread_local const std::unique_ptr<UCollator, CollatorClose> collator = [] {
        const UCollator* prototype = Prototype();
        if (prototype == nullptr) {
            return std::unique_ptr<UCollator, CollatorClose>();
        }
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCollator, CollatorClose> made(ucol_clone(prototype, &status));
        if (U_FAILURE(status)) {
            return std::unique_ptr<UCollator, CollatorClose>();
        }
        return made;
    }();
    return collator.get();
}

}  // namespace

bool AppendNameKey(std::string_view name, std::string& keys)
{
    UCollator* collator = Collator();
    bool collated = false;
    thread_local std::vector<UChar> text;
    text.resize(name.size() + 1);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(text.data(), static_cast<int32_t>(text.size()), &length, name.data(),
                  static_cast<int32_t>(name.size()), &status);
    const std::size_t start = keys.size();
    if (collator != nullptr && U_SUCCESS(status)) {
        std::size_t room = name.size() * 3 + 16;
        for (;;) {
            keys.resize(start + room);
            const int32_t need = ucol_getSortKey(collator, text.data(), length,
                                                 reinterpret_cast<uint8_t*>(&keys[start]),
                                                 static_cast<int32_t>(room));
            if (need > 0 && static_cast<std::size_t>(need) <= room) {
                // The key ends in its own NUL, which stays: a key is never a
                // prefix of another's bytes but at that NUL.
                keys.resize(start + static_cast<std::size_t>(need));
                collated = true;
                break;
            }
            if (need <= 0) {
                keys.resize(start);
                break;
            }
            room = static_cast<std::size_t>(need);
        }
    }
    // The bytes decide between names the collation holds equal.
    keys.append(name.data(), name.size());
    return collated;
}

bool NameBefore(std::string_view a, std::string_view b)
{
    std::string keyA;
    std::string keyB;
    AppendNameKey(a, keyA);
    AppendNameKey(b, keyB);
    return keyA < keyB;
}

}  // namespace refhost
