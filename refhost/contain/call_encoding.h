// A call and its reply as they cross the channel to a call process, and the
// report a call process sends in place of a reply when it cannot serve.
#pragma once

#include "refhost/contain/dispatch.h"

#include <json/value.h>

#include <optional>
#include <string>

namespace refhost {

// The call as the user's call process reads it, written member by member:
// the parameters are not copied into a request document first.
std::string EncodeCall(const CallRequest& call);

// The call back from EncodeCall's text; false when the text is not such a
// call.
bool DecodeCall(const std::string& text, CallRequest& call);


// What kept a call process from serving.
enum class FailureKind {
    Limits,        // a limit could not be set
    Identity,      // the user's identity or no new privileges could not be taken
    AddressSpace,  // memory ran out under the address-space limit
    Call,          // the call it was sent could not be read
};

// A call process's report, sent in place of a reply before it ends: the
// kind of failure, the step that failed and its errno (0 when none).
struct FailureReport {
    FailureKind kind = FailureKind::Call;
    std::string step;
    int error = 0;
};

// The report's text: {"failed":KIND,"step":STEP,"errno":N}, always
// beginning with {"failed": (which no reply does).
std::string EncodeFailure(const FailureReport& report);

// The report back from its text; nothing when the text is no report (a
// reply, for instance).
std::optional<FailureReport> ReadFailure(const char* begin, const char* end);

}  // namespace refhost
