// The metadata index read as the search reads it, for the tests and the
// benchmark that check what the indexer wrote.
#pragma once

#include <string>

namespace testsupport {

// The first column of the first row of sql in the database, opened read
// only: "NULL" for a null, "" when there is no row or no database, and
// "(error: ...)" when sql cannot run (a table not made yet).
std::string QueryIndex(const std::string& database, const std::string& sql);

}  // namespace testsupport
