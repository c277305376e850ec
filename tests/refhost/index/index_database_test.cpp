// The index is a cache: deleted, damaged or of another version, it is made
// again whole at the indexer's next start; a share not indexed is never
// read and keeps no records.
#include "index_fixture.h"

#include "refhost/index/index_database.h"
#include "refhost/index/index_schema.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using indextest::IndexFixture;
namespace fs = indextest::fs;

// The tests run the indexer over pictures written by an IndexFixture, then ask its database in SQL
// what it holds. Most follow one path: write pictures, index, change the database file or the
// configuration, index again and compare. A damaged database must come back complete, while one of
// an earlier version must keep its records and only have its schema brought up to date. The disk
// test instead leaves the indexer running while its disk fills and empties, and the share tests
// change what is indexed between passes. Every test has a fixture of its own, so no state passes
// between them.
struct Damage {
    const char* name;
    std::function<void(const std::string& database)> make;
};

// Opening for both reading and writing keeps what the file holds; opening for writing alone would
// empty it first. The bytes are replaced in place, so the length stays the same as long as at +
// count lies within the file.
void Overwrite(const std::string& file, std::streamoff at, std::size_t count)
{
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(at);
    out << std::string(count, '\x5A');
}

// Each entry spoils the file in another way between two indexer passes. "deleted" empties the
// whole directory, so files SQLite keeps beside the database go too. The first 100 bytes are
// SQLite's file header; the next entry leaves the header alone and overwrites bytes 4096 to 16383.
// "cut short" keeps the first half.
const Damage kDamages[] = {
    {"deleted", [](const std::string& db) { fs::remove_all(fs::path(db).parent_path()); fs::create_directory(fs::path(db).parent_path()); }},
    {"header overwritten", [](const std::string& db) { Overwrite(db, 0, 100); }},
    {"pages overwritten", [](const std::string& db) { Overwrite(db, 4096, 3 * 4096); }},
    {"another version",
     [](const std::string& db) {
         sqlite3* handle = nullptr;
         sqlite3_open(db.c_str(), &handle);
         // SQLite itself writes the number, so the database stays sound and only its version is
         // wrong.
         sqlite3_exec(handle, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(handle);
     }},
    {"cut short", [](const std::string& db) { fs::resize_file(db, fs::file_size(db) / 2); }},
};

class IndexDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(IndexDamageTest, TheIndexIsMadeAgainWhole)
{
    IndexFixture fixture;
    for (int i = 0; i < 40; ++i) {
        // The remainder spreads the pictures over four folders, ten in each: p0, p4, p8 and so on
        // go to folder-0.
        fixture.WritePicture("folder-" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".jpg",
                             [i](Exiv2::Image& image) {
                                 // All captions share the word "caption", which the full-text
                                 // query at the end counts.
                                 image.xmpData()["Xmp.dc.description"] = "lang=x-default caption " + std::to_string(i);
                             });
    }
    fixture.IndexOnce();
    // The damage must strike a filled index; otherwise the same counts after the second pass would
    // prove nothing.
    ASSERT_EQ(fixture.Query("SELECT count(*) FROM picture WHERE state = 1"), "40");
    GetParam().make(fixture.Database());
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("PRAGMA quick_check"), "ok");
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture WHERE state = 1"), "40");
    // The word index is a table apart from picture, so its count shows that the search was filled
    // again and not the records alone.
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture_words WHERE picture_words MATCH 'caption'"), "40");
    EXPECT_EQ(fixture.Query("PRAGMA user_version"), std::to_string(refhost::index::kSchemaVersion));
}

INSTANTIATE_TEST_SUITE_P(Damages, IndexDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // GoogleTest takes no spaces in a test's name: "cut short"
                                 // becomes cut_short. Names must still differ after this.
                                 c = c == ' ' ? '_' : c;
                             }
                             return name;
                         });

// An index of an earlier version, as sql makes it of the present one.
struct EarlierVersion {
    const char* name;
    const char* sql;
};

// Each script starts from the present schema, undoes what came later and ends by setting the old
// version number. Its statements run in order, and SQLite refuses to drop a column that an index
// still uses, so such an index has to be dropped before its column. When the present schema
// changes, these scripts must still lead back to the old one.
const EarlierVersion kEarlierVersions[] = {
    // The camera's index alone, none covering, no count of reads that ran
    // out of time, no clips.
    {"first",
     "DROP INDEX picture_camera_taken; DROP INDEX picture_day;"
     " DROP INDEX picture_position; CREATE INDEX picture_camera ON picture(camera_id);"
     " CREATE INDEX picture_inode ON picture(inode); CREATE INDEX picture_state ON picture(state);"
     " ALTER TABLE picture DROP COLUMN timeouts;"
     " ALTER TABLE picture DROP COLUMN duration; ALTER TABLE picture DROP COLUMN frame_rate;"
     " PRAGMA user_version = 1"},
    // The index of days without their cities.
    {"second",
     "DROP INDEX picture_day; CREATE INDEX picture_day ON"
     " picture(taken_day, folder_id, uid, gid, mode, has_acl, name);"
     " PRAGMA user_version = 2"},
};

class IndexVersionTest : public ::testing::TestWithParam<EarlierVersion> {};

TEST_P(IndexVersionTest, AnIndexOfAnEarlierVersionIsTakenUpWithWhatItHolds)
{
    IndexFixture fixture;
    for (int i = 0; i < 6; ++i) {
        fixture.WritePicture("p" + std::to_string(i) + ".jpg");
    }
    fixture.IndexOnce();
    // Taken before the schema is turned back, for comparing with the ids after the second pass.
    const std::string ids = fixture.Query("SELECT group_concat(id) FROM picture");
    {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(fixture.Database().c_str(), &handle), SQLITE_OK);
        // An expectation rather than an assertion, so that a failing script is reported and the
        // handle is still closed before the indexer runs.
        EXPECT_EQ(sqlite3_exec(handle, GetParam().sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(handle);
        sqlite3_close(handle);
    }
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("PRAGMA user_version"), std::to_string(refhost::index::kSchemaVersion));
    // The query asks for the old picture_camera as well as the three present indexes, so the
    // answer shows both that the new ones were made and that the old one is gone. The inner ORDER
    // BY gives the names a fixed order.
    EXPECT_EQ(fixture.Query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema"
                            " WHERE type = 'index' AND name IN ('picture_camera', 'picture_camera_taken',"
                            " 'picture_day', 'picture_position') ORDER BY name)"),
              "picture_camera_taken,picture_day,picture_position");
    // The columns come in index order. The trailing city is what the second version lacks, so an
    // index merely kept under the same name would fail here.
    EXPECT_EQ(fixture.Query("SELECT group_concat(name) FROM pragma_index_info('picture_day')"),
              "taken_day,folder_id,uid,gid,mode,has_acl,name,city");
    // The same records: nothing was read again, nothing set aside.
    EXPECT_EQ(fixture.Query("SELECT group_concat(id) FROM picture"), ids);
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture_words WHERE picture_words MATCH 'jpg'"), "6");
    // The inner double quotes hand over p3. as one string, dot included; of p0.jpg to p5.jpg only
    // one matches.
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture_names WHERE picture_names MATCH '\"p3.\"'"), "1");
    EXPECT_FALSE(fs::exists(fixture.Database() + ".set-aside"));
}

INSTANTIATE_TEST_SUITE_P(Versions, IndexVersionTest, ::testing::ValuesIn(kEarlierVersions),
                         [](const ::testing::TestParamInfo<EarlierVersion>& info) {
                             return std::string(info.param.name);
                         });

// The database's disk fills while the indexer follows the share: what was
// written stays whole and readable, and once there is room again the
// indexer writes what it could not, without starting again.
TEST(IndexDiskTest, AFullDiskStopsTheWritingAndTheIndexerGoesOnWhenThereIsRoom)
{
    // Declared before the fixture and so destroyed after it: the disk outlasts whatever the
    // fixture still has open there.
    const testsupport::SmallDisk disk("4m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.Why();
    }
    IndexFixture fixture;
    // Only the database is pointed at the small disk, and this must happen before the indexer
    // starts.
    fixture.Config().index.database = disk.Path() + "/index.sqlite";
    for (int i = 0; i < 20; ++i) {
        fixture.WritePicture("before/p" + std::to_string(i) + ".jpg");
    }
    fixture.StartIndexer();
    // All 20 must be in before the disk fills, or the later check of the folder "before" could
    // fail for pictures that were never written.
    ASSERT_EQ(fixture.WaitFor("SELECT count(*) FROM picture WHERE state = 1", "20"), "20");
    ASSERT_TRUE(disk.Fill());
    // At 4000 letters a caption, the 60 pictures bring about 240,000 bytes of text, more than free
    // space left inside the database is likely to take.
    const std::string caption = "lang=x-default " + std::string(4000, 'w');
    for (int i = 0; i < 60; ++i) {
        fixture.WritePicture("after/p" + std::to_string(i) + ".jpg", [&](Exiv2::Image& image) {
            image.xmpData()["Xmp.dc.description"] = caption + std::to_string(i);
        });
    }
    // Long enough for the indexer to meet the full disk.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(fixture.Query("PRAGMA quick_check"), "ok");
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture p JOIN folder f ON f.id = p.folder_id"
                            " WHERE f.path = 'before' AND p.state = 1"),
              "20");
    // 80 is the 20 from before and the 60 from after. Reaching it here would mean the full disk
    // held nothing back, and the rest of the test would show nothing.
    EXPECT_NE(fixture.Query("SELECT count(*) FROM picture WHERE state = 1"), "80") << "the disk never filled";
    disk.Free();
    // No picture is written after the room is freed, so the indexer has to come back by itself to
    // those it could not store.
    EXPECT_EQ(fixture.WaitFor("SELECT count(*) FROM picture WHERE state = 1", "80"), "80");
    EXPECT_EQ(fixture.Query("PRAGMA quick_check"), "ok");
    fixture.StopIndexer();
}

TEST(IndexSharesTest, AShareNotIndexedIsNeverReadAndLosesItsRecords)
{
    IndexFixture fixture;
    fixture.WritePicture("a.jpg");
    const fs::path other = fixture.Dir() / "other";
    fixture.WritePicture(other / "b.jpg");
    refhost::ShareConfig share;
    share.name = "other";
    // canonical throws for a path that does not exist, so the picture, and with it the directory,
    // is written first.
    share.path = fs::canonical(other).string();
    share.indexed = false;
    // The new share goes behind the fixture's own: shares[0] is "photo" and shares[1] is "other"
    // in the steps below.
    fixture.Config().shares.push_back(share);
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("SELECT group_concat(name) FROM share"), "photo");
    EXPECT_EQ(fixture.Query("SELECT group_concat(name) FROM picture"), "a.jpg");

    // Indexed for a while, then no more.
    fixture.Config().shares[1].indexed = true;
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture"), "2");
    fixture.Config().shares[0].indexed = false;
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("SELECT group_concat(name) FROM share"), "other");
    EXPECT_EQ(fixture.Query("SELECT group_concat(name) FROM picture"), "b.jpg");
    // The folder records go with their share: the one left is the folder of b.jpg.
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM folder"), "1");
}

TEST(IndexSharesTest, AnUnchangedShareIsNotReadAgain)
{
    IndexFixture fixture;
    fixture.WritePicture("a.jpg");
    fixture.WritePicture("sub/b.jpg");
    fixture.IndexOnce();
    // A reader that ends without an answer would mark any picture it is
    // handed unreadable.
    refhost::index::ReaderPlan plan;
    // The first pass ran with the default plan, so both pictures were read normally; the hook is
    // only in place for the second. _exit ends the process at once, without exit handlers or
    // flushing of buffers.
    plan.beforeRead = [](int, int) { _exit(0); };
    fixture.IndexOnce(plan);
    // Both pictures are still in state 1, so neither was handed to a reader in the second pass.
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture WHERE state = 1"), "2");
}

}  // namespace
