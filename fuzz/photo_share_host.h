// The host a harness calls the module through: the module loaded and one
// indexed share "photo" at path, open to user ("rw").
#pragma once

#include "support/test_host.h"

#include <json/value.h>

#include <memory>
#include <string>

inline std::unique_ptr<testsupport::ModuleHost> PhotoShareHost(const std::string& path,
                                                               const char* user)
{
    Json::Value access;
    access["photo"] = "rw";
    Json::Value config;
    config["shares"].append(testsupport::Share("photo", path, true));
    config["users"].append(testsupport::SelfUser(user, access));
    return std::make_unique<testsupport::ModuleHost>(config);
}
