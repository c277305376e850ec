// Loading a module and registering its methods. A module that did not load
// and a module that lacks an entry point are two different errors; every
// failing path closes what it opened.
#include "refhost/api/module_loader.h"

#include "refhost/api/api_registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>

namespace refhost {

namespace {

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

std::string LastDlError()
{
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

template <typename Fn>
Fn Symbol(void* handle, const std::string& file, const char* name)
{
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        throw ModuleError(file + ": no entry point " + name + ": " + LastDlError());
    }
    return reinterpret_cast<Fn>(address);
}

bool IsEndRow(const ApiMethodEntry& row)
{
    return row.api == nullptr && row.method == nullptr && row.handler == nullptr;
}

bool IsEndRow(const ApiCheckEntry& row)
{
    return row.api == nullptr && row.method == nullptr && row.check == nullptr;
}

bool SameName(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

const ApiCheckEntry* FindCheck(const ApiCheckEntry* checks, const ApiMethodEntry& row)
{
    for (const ApiCheckEntry* check = checks; !IsEndRow(*check); ++check) {
        if (SameName(check->api, row.api) && check->version == row.version &&
            SameName(check->method, row.method)) {
            return check;
        }
    }
    return nullptr;
}

}  // namespace

LoadedModule::LoadedModule(const std::string& file)
{
    std::unique_ptr<void, DlCloser> handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        throw ModuleError(file + ": cannot load: " + LastDlError());
    }
    const auto getMethods = Symbol<GetAPITableFn>(handle.get(), file, "GetAPITable");
    const auto getChecks = Symbol<GetAPICheckTableFn>(handle.get(), file, "GetAPICheckTable");
    const ApiMethodEntry* methods = getMethods();
    const ApiCheckEntry* checks = getChecks();
    if (methods == nullptr || checks == nullptr) {
        throw ModuleError(file + ": GetAPITable or GetAPICheckTable returned no table");
    }

    // Every row is checked before any is registered, so a faulty table
    // leaves the registry as it was.
    struct Method {
        Key key;
        ApiHandler handler;
        ApiCheck check;
    };
    std::vector<Method> rows;
    for (const ApiMethodEntry* row = methods; !IsEndRow(*row); ++row) {
        const std::string where = file + ": method table row " + std::to_string(row - methods);
        if (row->api == nullptr || row->method == nullptr || row->handler == nullptr) {
            throw ModuleError(where + " is incomplete");
        }
        const ApiCheckEntry* check = FindCheck(checks, *row);
        if (check == nullptr || check->check == nullptr) {
            throw ModuleError(where + " (" + row->api + " " + std::to_string(row->version) + " " +
                              row->method + ") has no check in the check table");
        }
        // Replacing a method of another module would also let that
        // module's unloading remove this one's.
        if (IsApiRegistered(row->api, row->version, row->method)) {
            throw ModuleError(where + " (" + row->api + " " + std::to_string(row->version) + " " +
                              row->method + ") is already registered");
        }
        rows.push_back({{row->api, row->version, row->method}, row->handler, check->check});
    }

    for (const Method& row : rows) {
        const ApiHandler handler = row.handler;
        const ApiCheck check = row.check;
        RegisterApi(row.key.api, row.key.version, row.key.method,
                    [handler, check](VORNA::APIRequest& request, VORNA::APIResponse& response) {
                        if (check(&request, &response)) {
                            handler(&request, &response);
                        }
                    });
        registered_.push_back(row.key);
    }
    methods_ = methods;
    checks_ = checks;
    handle_ = handle.release();
}

LoadedModule::~LoadedModule()
{
    // The registered functions point into the module: they go first.
    for (const Key& key : registered_) {
        UnregisterApi(key.api, key.version, key.method);
    }
    dlclose(handle_);
}

std::string DefaultModulePath()
{
    // This library's own file: the module lies beside it, in the build
    // (lib/) as installed (the private folder lib/<arch>/vorna-webapi/).
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&DefaultModulePath), &info) == 0 || info.dli_fname == nullptr) {
        return "libzuvavazoduz.so";
    }
    char resolved[PATH_MAX];
    const std::string library = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    const std::string::size_type slash = library.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : library.substr(0, slash);
    return dir + "/libzuvavazoduz.so";
}

}  // namespace refhost
