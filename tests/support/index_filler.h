// Test support: a metadata index filled as the indexer would fill it, from
// real files: each folder and picture is stat'ed, so that its stored owner,
// group and mode are the file's, and the search's live checks meet the
// files themselves. For the tests and the benchmark of the search.
#pragma once

#include "refhost/index/sqlite_connection.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

struct IndexedPicture {
    std::string caption;
    std::string title;
    std::string keywords;  // one per line
    std::string city;
    std::string country;
    std::string camera;    // its name; "" none
    std::string lens;
    std::string taken;     // "YYYY-MM-DDTHH:MM:SS[...]", "" none
    std::string type = "jpeg";
    std::optional<double> latitude;
    std::optional<double> longitude;
    int rating = 0;
    int state = 1;         // 0 waiting, 1 read, 2 unreadable
    int width = 4000;
    int height = 3000;
    int orientation = 1;
    bool hasAcl = false;   // stored as having an access control list
};

class IndexFiller {
public:
    // Creates the database with the index's tables (in one transaction
    // until Commit).
    explicit IndexFiller(const std::string& database);
    ~IndexFiller();
    IndexFiller(const IndexFiller&) = delete;
    IndexFiller& operator=(const IndexFiller&) = delete;

    // A share over root (real directory), with its root folder.
    void AddShare(const std::string& name, const std::string& root,
                  std::int64_t lastFullPassNs = 0, bool followsEvents = false);
    // The picture at relative (below the share's root) with its folders,
    // every one stat'ed now.
    void AddPicture(const std::string& share, const std::string& relative,
                    const IndexedPicture& picture);
    // Writes everything so far; the filler can go on after.
    void Commit();

private:
    std::int64_t Folder(const std::string& share, const std::string& relative);
    std::int64_t NameId(const char* table, const std::string& name);

    refhost::index::SqliteConnection db_;
    std::map<std::string, std::int64_t> shareIds_;
    std::map<std::string, std::string> shareRoots_;
    std::map<std::string, std::int64_t> folders_;  // share + "\n" + path
    std::map<std::string, std::int64_t> names_;    // table + "\n" + name
};

}  // namespace testsupport
