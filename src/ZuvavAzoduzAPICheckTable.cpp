// The check table and the parameter pre-checks it names. A check passes a
// method's key parameter when it is present as a non-empty text; otherwise it
// answers error 120 with {"name", "reason"} and the handler never runs.
#include "ZuvavAzoduzAPITables.h"

#include "host/webapi.h"

#include <json/value.h>

#include <string>

using VORNA::ZuvavAzoduz::kApiName;
using VORNA::ZuvavAzoduz::kApiVersion;
using VORNA::ZuvavAzoduz::kMethodInfo;
using VORNA::ZuvavAzoduz::kMethodList;

namespace {

const int kErrorBadParameter = 120;

bool Refuse(VORNA::APIResponse* response, const char* name, const char* reason)
{
    Json::Value payload;
    payload["name"] = name;
    payload["reason"] = reason;
    response->SetError(kErrorBadParameter, payload);
    return false;
}

bool CheckRequiredText(VORNA::APIRequest* request, VORNA::APIResponse* response, const char* name)
{
    const VORNA::APIParameter<std::string> param =
        request->GetAndCheckString(name, static_cast<VORNA::APIRequest::PARAM_NECESSITY>(0), nullptr);
    if (param.IsInvalid()) {
        return Refuse(response, name, param.IsSet() ? "type" : "required");
    }
    if (param.IsSet() && !VORNA::APIValidator::IsEqual(param, "")) {
        return true;
    }
    return Refuse(response, name, "condition");
}

bool CheckInfoParams(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    return CheckRequiredText(request, response, "path");
}

bool CheckListParams(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    return CheckRequiredText(request, response, "share");
}

}  // namespace

extern "C" {

const ApiCheckEntry gCheckTable[] = {
    //  api       version      method       check            reserved1 reserved2
    {kApiName, kApiVersion, kMethodInfo, CheckInfoParams, 0,        0},
    {kApiName, kApiVersion, kMethodList, CheckListParams, 0,        0},
    {nullptr,  0,           nullptr,     nullptr,         0,        0},
};

const ApiCheckEntry* GetAPICheckTable()
{
    return gCheckTable;
}

}  // extern "C"
