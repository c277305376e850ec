// The host web-API framework as the module sees it: the request and response
// of one call, typed parameters, the validator, in-process calls of other
// APIs and hex decoding. The reference host implements these; the module only
// borrows the objects it is handed and never frees them.
#pragma once

#include <json/value.h>

#include <string>

namespace VORNA {

// One typed parameter as read by APIRequest::GetAndCheckString.
//   invalid: present with the wrong type, or missing although required;
//   set:     present in the request.
template <typename T>
class APIParameter {
public:
    APIParameter() = default;
    APIParameter(T value, bool isSet, bool isInvalid)
        : value_(std::move(value)), set_(isSet), invalid_(isInvalid) {}

    bool IsInvalid() const { return invalid_; }
    bool IsSet() const { return set_; }
    const T& Get() const { return value_; }

private:
    T value_{};
    bool set_ = false;
    bool invalid_ = false;
};

class APIRequest {
public:
    // 0: the parameter is required, a missing one is invalid.
    // 1: the parameter is optional, a missing one is valid and not set.
    enum PARAM_NECESSITY { PARAM_REQUIRED = 0, PARAM_OPTIONAL = 1 };

    using StringValidator = bool (*)(const std::string&);

    // params must be a JSON object (null counts as an empty one).
    APIRequest(Json::Value params, std::string loginUser, std::string sessionId);

    // The parameter's value, or defaultValue when the request has none.
    Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

    // Reads a text parameter. A present value that is not a JSON string, or
    // that the validator (when given) rejects, is invalid and set.
    APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                                StringValidator validator) const;

    std::string GetLoginUserName() const;
    std::string GetSessionID() const;

    const Json::Value& Params() const { return params_; }

private:
    Json::Value params_;
    std::string loginUser_;
    std::string sessionId_;
};

// The outcome of one call. The first SetSuccess or SetError stays; a later
// one is ignored, so a call can never report both.
class APIResponse {
public:
    void SetSuccess(const Json::Value& result);
    // For a result the caller no longer needs: taken without a copy. The
    // reference host's own services only: a module uses the form above, the
    // one every host provides.
    void SetSuccess(Json::Value&& result);
    void SetError(int code, const Json::Value& payload);

    bool IsAnswered() const { return answered_; }
    bool IsSuccess() const { return answered_ && code_ == 0; }
    int ErrorCode() const { return code_; }
    const Json::Value& Result() const { return result_; }
    const Json::Value& ErrorPayload() const { return payload_; }

    // The reply document of an in-process call:
    // {"success": true, "data": RESULT} or
    // {"success": false, "error": {"code": N[, "errors": PAYLOAD]}}.
    // A call that was never answered reads as error 100. The rvalue form
    // moves the result into the reply instead of copying it.
    Json::Value ToReply() const&;
    Json::Value ToReply() &&;

    // The reference host's call processes only: a result given to the
    // copying SetSuccess is appended at once to text, as the whole reply
    // {"success":true,"data":RESULT}, instead of being copied (Result()
    // then stays null); written, when given, is called right after it with
    // context, since the outcome is final then.
    void WriteSuccessInto(std::string* text, void (*written)(void* context) = nullptr,
                          void* context = nullptr)
    {
        successText_ = text;
        successWritten_ = written;
        successContext_ = context;
    }

private:
    bool answered_ = false;
    int code_ = 0;
    Json::Value result_;
    Json::Value payload_;
    std::string* successText_ = nullptr;
    void (*successWritten_)(void* context) = nullptr;
    void* successContext_ = nullptr;
};

namespace APIValidator {
// True when the parameter's value equals text.
bool IsEqual(const APIParameter<std::string>& param, const char* text);
}  // namespace APIValidator

class APIRunner {
public:
    // Calls another API registered in this process, on behalf of user.
    // output receives the called method's reply document (see
    // APIResponse::ToReply); an unknown API, version or method leaves a
    // failure reply there. Returns true when the called method succeeded.
    static bool Exec(Json::Value& output, const char* api, int version, const char* method,
                     const Json::Value& params, const char* user);
};

}  // namespace VORNA

namespace WebUtils {
// Decodes pairs of hex digits of either case into bytes. Text of odd length
// or holding a character that is not a hex digit decodes to "".
std::string Hex2Bin(const std::string& hex);
}  // namespace WebUtils
