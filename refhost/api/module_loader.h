// Loading a module with dlopen and registering the methods of its tables.
#pragma once

#include "host/api_table.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

// A module that cannot be used: it did not load, or lacks a table.
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one loaded module. While it lives, every row of its method table is
// registered: a call runs the row's check from the check table first and
// the handler only when the check passed.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& file);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    const ApiMethodEntry* MethodTable() const { return methods_; }
    const ApiCheckEntry* CheckTable() const { return checks_; }

private:
    void* handle_ = nullptr;
    const ApiMethodEntry* methods_ = nullptr;
    const ApiCheckEntry* checks_ = nullptr;
    struct Key {
        std::string api;
        int version;
        std::string method;
    };
    std::vector<Key> registered_;
};

// The module beside the host library the program loaded: build/lib/ in the
// build, the private library folder where installed.
std::string DefaultModulePath();

}  // namespace refhost
