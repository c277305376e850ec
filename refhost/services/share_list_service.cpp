// The host's share service "VORNA.Vaultry.Share" version 1, method "list",
// for the login user. No parameters.
//
// Reply data: {"shares": [{"name", "path", "access", "indexed"}]}, one entry
// per share the user has any access to, in the configuration's order, then
// the user's home folder (name "home", "rw") when the host has home folders.
// "path" is the share path ("/photo"); "access" is "list", "ro" or "rw".
// Nothing of the shares' real directories is answered.
//
// Error code: 105 the login user is unknown.
#include "refhost/services/share_list_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"

namespace refhost {

namespace {

const char* AccessName(Access access)
{
    switch (access) {
    case Access::List:
        return "list";
    case Access::ReadOnly:
        return "ro";
    case Access::ReadWrite:
        return "rw";
    case Access::None:
        break;
    }
    return "";
}

Json::Value ShareEntry(const std::string& name, Access access, bool indexed)
{
    Json::Value entry(Json::objectValue);
    entry["name"] = name;
    entry["path"] = "/" + name;
    entry["access"] = AccessName(access);
    entry["indexed"] = indexed;
    return entry;
}

void ServeShareList(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    const HostConfig& config = CurrentHostConfig();
    const UserConfig* user = config.FindUser(request.GetLoginUserName());
    if (user == nullptr) {
        response.SetError(105, Json::Value());
        return;
    }
    Json::Value data(Json::objectValue);
    Json::Value& shares = data["shares"];
    shares = Json::Value(Json::arrayValue);
    for (const ShareConfig& share : config.shares) {
        const auto level = user->access.find(share.name);
        if (level != user->access.end() && level->second != Access::None) {
            shares.append(ShareEntry(share.name, level->second, share.indexed));
        }
    }
    if (!config.homes.empty()) {
        shares.append(ShareEntry("home", Access::ReadWrite, false));
    }
    response.SetSuccess(std::move(data));
}

}  // namespace

void RegisterShareListService()
{
    RegisterApi("VORNA.Vaultry.Share", 1, "list", ServeShareList);
}

}  // namespace refhost
