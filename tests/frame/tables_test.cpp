// The two tables of the real module as a host sees them after dlopen, and
// the module's pre-checks answering through the reference host's request.
#include "host/api_table.h"
#include "host/webapi.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kApi[] = "VORNA.Core.ZuvavAzoduz";

// The deleter lets a unique_ptr own the handle. unique_ptr does not call it for a null pointer, so
// a failed dlopen never leads to dlclose(nullptr).
struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

// The module, loaded once for the whole binary the way the host loads it.
class ModuleTablesTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // RTLD_NOW binds every function at load, so an unresolved symbol fails here with its
        // dlerror text and not at some later call. RTLD_LOCAL keeps the module's symbols out of
        // the global scope, so the tests reach them through this handle.
        handle_.reset(dlopen(ZUVAV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() { handle_.reset(); }

    void SetUp() override
    {
        // A fatal assertion only leaves the function it stands in, so the handle is checked again
        // here. With glibc a null handle means RTLD_DEFAULT, and dlsym would then search the whole
        // process.
        ASSERT_NE(handle_, nullptr);
        getTable = reinterpret_cast<GetAPITableFn>(dlsym(handle_.get(), "GetAPITable"));
        getCheckTable =
            reinterpret_cast<GetAPICheckTableFn>(dlsym(handle_.get(), "GetAPICheckTable"));
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests call both
        // pointers without checking them.
        ASSERT_NE(getTable, nullptr);
        ASSERT_NE(getCheckTable, nullptr);
    }

    static void* Symbol(const char* name) { return dlsym(handle_.get(), name); }

    // Rows before the all-zero one; stops after a bound so that a table
    // without its end row fails instead of running off.
    static std::vector<const ApiMethodEntry*> MethodRows(const ApiMethodEntry* table)
    {
        std::vector<const ApiMethodEntry*> rows;
        // Looks at no more than 16 rows. With two methods, rows 0 and 1 are collected and the zero
        // row at index 2 ends the walk.
        for (const ApiMethodEntry* row = table; rows.size() < 16; ++row) {
            // All fields must be zero to end the table. A half-filled row is collected like any
            // other and shows up in the callers' checks.
            if (row->api == nullptr && row->version == 0 && row->method == nullptr &&
                row->handler == nullptr) {
                return rows;
            }
            rows.push_back(row);
        }
        // ADD_FAILURE is not fatal, so it may be used in a function that returns a value; the
        // caller still gets the rows read so far.
        ADD_FAILURE() << "no all-zero row";
        return rows;
    }

    static std::vector<const ApiCheckEntry*> CheckRows(const ApiCheckEntry* table)
    {
        std::vector<const ApiCheckEntry*> rows;
        for (const ApiCheckEntry* row = table; rows.size() < 16; ++row) {
            // The reserved fields count too: a row that is zero except for one of them is
            // collected, not taken as the end.
            if (row->api == nullptr && row->version == 0 && row->method == nullptr &&
                row->check == nullptr && row->reserved1 == 0 && row->reserved2 == 0) {
                return rows;
            }
            rows.push_back(row);
        }
        ADD_FAILURE() << "no all-zero row";
        return rows;
    }

    GetAPITableFn getTable = nullptr;
    GetAPICheckTableFn getCheckTable = nullptr;

private:
    // Static because gtest builds a new fixture object for each test. The derived fixture inherits
    // the suite set-up and tear-down, so the handle is emptied and filled again between the two
    // suites; pointers into the module must not outlive a suite.
    static std::unique_ptr<void, DlCloser> handle_;
};

std::unique_ptr<void, DlCloser> ModuleTablesTest::handle_;

TEST_F(ModuleTablesTest, FunctionsReturnTheExportedTablesEveryTime)
{
    const void* table = Symbol("gTable");
    const void* checkTable = Symbol("gCheckTable");
    ASSERT_NE(table, nullptr);
    ASSERT_NE(checkTable, nullptr);
    // Repeated calls must give the same address as the exported symbol, so a table built anew per
    // call would fail.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<const void*>(getTable()), table);
        EXPECT_EQ(static_cast<const void*>(getCheckTable()), checkTable);
    }
}

TEST_F(ModuleTablesTest, MethodTableServesInfoThenList)
{
    const auto rows = MethodRows(getTable());
    // Fatal, since the lines below index both rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STREQ(rows[0]->api, kApi);
    EXPECT_EQ(rows[0]->version, 1);
    EXPECT_STREQ(rows[0]->method, "info");
    EXPECT_STREQ(rows[1]->api, kApi);
    EXPECT_EQ(rows[1]->version, 1);
    EXPECT_STREQ(rows[1]->method, "list");
    EXPECT_NE(rows[0]->handler, nullptr);
    EXPECT_NE(rows[1]->handler, nullptr);
    EXPECT_NE(rows[0]->handler, rows[1]->handler);
}

TEST_F(ModuleTablesTest, CheckTableChecksInfoThenListWithReservedZero)
{
    const auto rows = CheckRows(getCheckTable());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STREQ(rows[0]->method, "info");
    EXPECT_STREQ(rows[1]->method, "list");
    for (const ApiCheckEntry* row : rows) {
        EXPECT_STREQ(row->api, kApi);
        EXPECT_EQ(row->version, 1);
        EXPECT_NE(row->check, nullptr);
        EXPECT_EQ(row->reserved1, 0u);
        EXPECT_EQ(row->reserved2, 0u);
    }
    EXPECT_NE(rows[0]->check, rows[1]->check);
}

TEST_F(ModuleTablesTest, TablesShareTheirNameTexts)
{
    const ApiMethodEntry* methods = getTable();
    const ApiCheckEntry* checks = getCheckTable();
    // EXPECT_EQ on char pointers compares addresses, where EXPECT_STREQ would compare the text.
    // Equal text stored twice would fail here.
    EXPECT_EQ(methods[0].api, methods[1].api);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(methods[i].api, checks[i].api) << "row " << i;
        EXPECT_EQ(methods[i].method, checks[i].method) << "row " << i;
    }
}

// Whether the mapping that holds address is writable, from /proc/self/maps.
bool IsWritableMemory(const void* address, std::string& mapping)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::string perms;
        std::istringstream fields(line);
        // A line starting "5000-6000 r--p" gives begin 0x5000, end 0x6000 and perms "r--p";
        // std::hex stays in force for both numbers.
        fields >> std::hex >> begin >> dash >> end >> perms;
        // The end address is the first one past the mapping, so it belongs to the next range.
        if (at >= begin && at < end) {
            mapping = line;
            return perms.size() > 1 && perms[1] == 'w';
        }
    }
    mapping = "no mapping";
    // An address found in no mapping counts as writable, so the caller's EXPECT_FALSE fails
    // instead of passing unproved.
    return true;
}

// The tables are filled when the module is loaded and never written
// afterwards: once loading is done they sit in memory the process cannot
// write.
TEST_F(ModuleTablesTest, TablesAreReadOnlyAfterLoading)
{
    std::string mapping;
    EXPECT_FALSE(IsWritableMemory(getTable(), mapping)) << mapping;
    EXPECT_FALSE(IsWritableMemory(getCheckTable(), mapping)) << mapping;
}

// ---------------------------------------------------------------------------
// The pre-checks with the reference host's own parameter reading: a missing
// key parameter is "required", one that is no text is "type".

struct HostCheckCase {
    const char* name;
    const char* method;
    const char* params;  // JSON object
    const char* reason;  // nullptr: passes
    const char* param;   // the parameter named in the payload
};

// gtest prints a parameter through this operator, so a failure shows the row's name.
std::ostream& operator<<(std::ostream& out, const HostCheckCase& c)
{
    return out << c.name;
}

// Only the empty text breaks the condition: a single blank passes. For "list", a number, an array
// and an empty path in other parameters change nothing as long as share is text.
const HostCheckCase kHostCheckCases[] = {
    {"InfoMissing", "info", R"({})", "required", "path"},
    {"InfoNumber", "info", R"({"path": 123})", "type", "path"},
    {"InfoEmpty", "info", R"({"path": ""})", "condition", "path"},
    {"InfoBlank", "info", R"({"path": " "})", nullptr, nullptr},
    {"InfoSlash", "info", R"({"path": "/"})", nullptr, nullptr},
    {"InfoNoSuchFile", "info", R"({"path": "2f6e6f2f737563682f66696c65"})", nullptr, nullptr},
    {"InfoGivenOnlyShare", "info", R"({"share": "2f"})", "required", "path"},
    {"ListMissing", "list", R"({})", "required", "share"},
    {"ListArray", "list", R"({"share": ["2f"]})", "type", "share"},
    {"ListEmpty", "list", R"({"share": ""})", "condition", "share"},
    {"ListOtherParamsIgnored", "list",
     R"({"share": "2f", "sort_by": 5, "sort_dir": [], "path": ""})", nullptr, nullptr},
    {"ListGivenOnlyPath", "list", R"({"path": "2f"})", "required", "share"},
};

class ModuleCheckWithHostTest : public ModuleTablesTest,
                                public testing::WithParamInterface<HostCheckCase> {};

TEST_P(ModuleCheckWithHostTest, AnswersAsTheTableSays)
{
    const HostCheckCase& c = GetParam();
    Json::Value params;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(c.params);
    ASSERT_TRUE(Json::parseFromStream(builder, in, &params, &errors)) << errors;

    ApiCheck check = nullptr;
    // Finds the function by method name, not by position; null remains if no row matches.
    for (const ApiCheckEntry* row : CheckRows(getCheckTable())) {
        if (std::strcmp(row->method, c.method) == 0) {
            check = row->check;
        }
    }
    ASSERT_NE(check, nullptr);

    VORNA::APIRequest request(params, "alice", "session");
    VORNA::APIResponse response;
    const bool passed = check(&request, &response);

    // A check that passes must leave the response unanswered.
    if (c.reason == nullptr) {
        EXPECT_TRUE(passed);
        EXPECT_FALSE(response.IsAnswered());
        return;
    }
    EXPECT_FALSE(passed);
    EXPECT_TRUE(response.IsAnswered());
    EXPECT_EQ(response.ErrorCode(), 120);
    // The whole payload is compared, so an additional member fails too. InfoMissing expects
    // exactly name "path" and reason "required".
    Json::Value payload;
    payload["name"] = c.param;
    payload["reason"] = c.reason;
    EXPECT_EQ(response.ErrorPayload(), payload) << response.ErrorPayload().toStyledString();
}

INSTANTIATE_TEST_SUITE_P(Rows, ModuleCheckWithHostTest, testing::ValuesIn(kHostCheckCases),
                         [](const testing::TestParamInfo<HostCheckCase>& info) {
                             // gtest accepts only letters, digits and underscores in these names
                             // and needs them unique, which binds the name column of the table.
                             return std::string(info.param.name);
                         });

}  // namespace
