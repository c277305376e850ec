// The web-API framework objects the module is handed, and the in-process
// call of another API.
#include "host/webapi.h"

#include "refhost/api/api_registry.h"
#include "refhost/text/hex_digit.h"
#include "refhost/api/reply.h"

#include <stdexcept>
#include <utility>

namespace VORNA {

namespace {

// Looks the name up by its pointer range, so a name with a NUL byte inside is matched whole. The
// result is null for an absent member and otherwise points into object, so it must not outlive it.
const Json::Value* FindMember(const Json::Value& object, const std::string& name)
{
    return object.find(name.data(), name.data() + name.size());
}

std::string FullString(const Json::Value& value)
{
    // Both ends are fetched so that text after an embedded NUL byte is kept.
    const char* begin = nullptr;
    const char* end = nullptr;
    return value.getString(&begin, &end) ? std::string(begin, end) : std::string();
}

}  // namespace

// Null parameters become an empty object and any other non-object throws, so the getters can
// search params_ without checking its type.
APIRequest::APIRequest(Json::Value params, std::string loginUser, std::string sessionId)
    : params_(params.isNull() ? Json::Value(Json::objectValue) : std::move(params)),
      loginUser_(std::move(loginUser)),
      sessionId_(std::move(sessionId))
{
    if (!params_.isObject()) {
        throw std::invalid_argument("the parameters of a call must be a JSON object");
    }
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const
{
    // A member that is present but JSON null is returned as null; the default stands in only for
    // an absent one.
    const Json::Value* value = FindMember(params_, name);
    return value != nullptr ? *value : defaultValue;
}

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name,
                                                        PARAM_NECESSITY necessity,
                                                        StringValidator validator) const
{
    const Json::Value* value = FindMember(params_, name);
    if (value == nullptr) {
        // Anything but "optional" counts as required.
        return APIParameter<std::string>(std::string(), false, necessity != PARAM_OPTIONAL);
    }
    // Nothing is converted: the number 5 is turned down rather than read as "5", and the validator
    // is not asked.
    if (!value->isString()) {
        return APIParameter<std::string>(std::string(), true, true);
    }
    std::string text = FullString(*value);
    // Worked out before text is moved from. Rejected text is still handed on, with the last flag
    // set, and a present empty string goes through the validator too.
    const bool rejected = validator != nullptr && !validator(text);
    return APIParameter<std::string>(std::move(text), true, rejected);
}

std::string APIRequest::GetLoginUserName() const
{
    return loginUser_;
}

std::string APIRequest::GetSessionID() const
{
    return sessionId_;
}

// The form modules use: the module keeps its value, the response takes its
// own copy (only when it is the call's first answer), or in a call process
// writes the reply's text straight from the module's value.
void APIResponse::SetSuccess(const Json::Value& result)
{
    if (answered_) {
        return;
    }
    // On this path result_ stays empty: the reply exists only in *successText_.
    if (successText_ != nullptr) {
        answered_ = true;
        code_ = 0;
        refhost::AppendSuccessReply(*successText_, result);
        if (successWritten_ != nullptr) {
            successWritten_(successContext_);
        }
        return;
    }
    // The explicit copy is a temporary and so picks the rvalue overload; passing result itself
    // would call this function again without end.
    SetSuccess(Json::Value(result));
}

// Leaves successText_ untouched even when it is set, so RunToFrame finds its text empty and writes
// the reply from the response instead.
void APIResponse::SetSuccess(Json::Value&& result)
{
    if (answered_) {
        return;
    }
    answered_ = true;
    code_ = 0;
    result_ = std::move(result);
}

void APIResponse::SetError(int code, const Json::Value& payload)
{
    if (answered_) {
        return;
    }
    answered_ = true;
    // An error must never read as a success.
    code_ = code != 0 ? code : refhost::kHostErrorUnknown;
    payload_ = payload;
}

Json::Value APIResponse::ToReply() const&
{
    // Works on a copy, because the rvalue form empties result_ or payload_.
    return APIResponse(*this).ToReply();
}

Json::Value APIResponse::ToReply() &&
{
    // A method that returns without answering counts as failed.
    if (!answered_) {
        return refhost::FailureDocument(refhost::kHostErrorUnknown);
    }
    if (code_ == 0) {
        return refhost::SuccessDocument(std::move(result_));
    }
    return refhost::FailureDocument(code_, std::move(payload_));
}

namespace APIValidator {

bool IsEqual(const APIParameter<std::string>& param, const char* text)
{
    // Null matches nothing, not even an empty parameter; comparing a string with a null pointer is
    // undefined.
    return text != nullptr && param.Get() == text;
}

}  // namespace APIValidator

bool APIRunner::Exec(Json::Value& output, const char* api, int version, const char* method,
                     const Json::Value& params, const char* user)
{
    // Checked before the method, so a call with both null reports the missing API.
    if (api == nullptr) {
        output = refhost::FailureDocument(refhost::kHostErrorNoSuchApi);
        return false;
    }
    if (method == nullptr) {
        output = refhost::FailureDocument(refhost::kHostErrorNoSuchMethod);
        return false;
    }
    // Throws when params is neither null nor an object, leaving output as it was. The called API
    // sees an empty session id.
    APIRequest request(params, user != nullptr ? user : "", "");
    APIResponse response;
    refhost::DispatchApi(api, version, method, request, response);
    output = std::move(response).ToReply();
    // Still valid after the move: ToReply takes only the result or payload and leaves answered_
    // and code_ alone.
    return response.IsSuccess();
}

}  // namespace VORNA

namespace WebUtils {

// An empty result can mean empty input, an odd length or a bad digit; the caller cannot tell
// which.
std::string Hex2Bin(const std::string& hex)
{
    if (hex.size() % 2 != 0) {
        return std::string();
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = refhost::HexDigit(hex[i]);
        const int low = refhost::HexDigit(hex[i + 1]);
        // One bad digit discards the bytes decoded so far.
        if (high < 0 || low < 0) {
            return std::string();
        }
        // For "4a" this is 4 * 16 + 10 = 74, the letter J.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace WebUtils
