// Changes made to a share reach the index without a manual step: with
// file-system events (fanotify where the test runs as root, else inotify)
// and, with events off, through the periodic full pass alone.
#include "index_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

namespace {

using indextest::IndexFixture;

void Caption(Exiv2::Image& image, const std::string& caption)
{
    image.xmpData()["Xmp.dc.description"] = "lang=x-default " + caption;
}

struct Change {
    const char* name;
    // Makes the change in the running index's share.
    std::function<void(IndexFixture&)> make;
    // A query and the answer it gives once the index has the change.
    const char* query;
    const char* expected;
};

const std::vector<Change>& Changes()
{
    static const std::vector<Change> changes = {
        {"create",
         [](IndexFixture& f) { f.WritePicture("new.jpg", [](Exiv2::Image& i) { Caption(i, "fresh"); }); },
         "SELECT caption FROM picture WHERE name = 'new.jpg' AND state = 1", "fresh"},
        {"overwrite",
         [](IndexFixture& f) { f.WritePicture("a.jpg", [](Exiv2::Image& i) { Caption(i, "second"); }); },
         "SELECT caption FROM picture WHERE name = 'a.jpg' AND state = 1", "second"},
        {"overwrite in place",
         [](IndexFixture& f) {
             const indextest::fs::path other = f.WritePicture(f.Dir() / "other.jpg", [](Exiv2::Image& i) {
                 Caption(i, "in place, a longer caption");
             });
             indextest::fs::copy_file(other, f.Share() / "a.jpg", indextest::fs::copy_options::overwrite_existing);
         },
         "SELECT caption FROM picture WHERE name = 'a.jpg' AND state = 1", "in place, a longer caption"},
        // A rename or move keeps the record: the same id, nothing read again.
        {"rename within the folder",
         [](IndexFixture& f) { indextest::fs::rename(f.Share() / "a.jpg", f.Share() / "renamed.jpg"); },
         "SELECT (SELECT name FROM picture WHERE id = 1) || ' ' || (SELECT count(*) FROM picture)",
         "renamed.jpg 2"},
        {"move across folders",
         [](IndexFixture& f) { indextest::fs::rename(f.Share() / "a.jpg", f.Share() / "sub" / "a.jpg"); },
         "SELECT f.path || ' ' || p.caption FROM picture p JOIN folder f ON f.id = p.folder_id WHERE p.id = 1",
         "sub first"},
        {"two pictures swap names",
         [](IndexFixture& f) {
             indextest::fs::rename(f.Share() / "a.jpg", f.Share() / "sub" / "swap");
             indextest::fs::rename(f.Share() / "sub" / "b.jpg", f.Share() / "a.jpg");
             indextest::fs::rename(f.Share() / "sub" / "swap", f.Share() / "sub" / "b.jpg");
         },
         "SELECT group_concat(name || '=' || caption, ' ') FROM (SELECT * FROM picture ORDER BY id)",
         "b.jpg=first a.jpg=b"},
        {"delete", [](IndexFixture& f) { indextest::fs::remove(f.Share() / "a.jpg"); },
         "SELECT count(*) FROM picture WHERE name = 'a.jpg'", "0"},
        {"chmod", [](IndexFixture& f) { chmod((f.Share() / "a.jpg").c_str(), 0600); },
         "SELECT mode FROM picture WHERE name = 'a.jpg'", "384"},
        {"a whole folder moved in",
         [](IndexFixture& f) {
             f.WritePicture(f.Dir() / "outside" / "deep" / "x.jpg", [](Exiv2::Image& i) { Caption(i, "moved in"); });
             indextest::fs::rename(f.Dir() / "outside", f.Share() / "sub" / "arrived");
         },
         "SELECT f.path || ' ' || p.caption FROM picture p JOIN folder f ON f.id = p.folder_id"
         " WHERE p.name = 'x.jpg' AND p.state = 1",
         "sub/arrived/deep moved in"},
        {"a folder renamed keeps its pictures' records",
         [](IndexFixture& f) { indextest::fs::rename(f.Share() / "sub", f.Share() / "moved"); },
         "SELECT f.path || ' ' || p.id FROM picture p JOIN folder f ON f.id = p.folder_id WHERE p.name = 'b.jpg'",
         "moved 2"},
    };
    return changes;
}

// events on or off, and the change.
class IndexFreshnessTest : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(IndexFreshnessTest, TheIndexFollowsTheChange)
{
    const bool events = std::get<0>(GetParam());
    const Change& change = Changes()[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(change.name) + (events ? " with events" : " with full passes only"));
    IndexFixture fixture;
    fixture.Config().index.followEvents = events;
    // Without events, only the periodic pass brings changes in.
    fixture.Config().index.fullPassHours = events ? 24 : 0.3 / 3600;
    fixture.WritePicture("a.jpg", [](Exiv2::Image& i) { Caption(i, "first"); });
    fixture.WritePicture("sub/b.jpg", [](Exiv2::Image& i) { Caption(i, "b"); });
    fixture.StartIndexer();
    ASSERT_EQ(fixture.WaitFor("SELECT count(*) FROM picture WHERE state = 1", "2"), "2");
    ASSERT_EQ(fixture.Query("SELECT id FROM picture WHERE name = 'a.jpg'"), "1");
    ASSERT_EQ(fixture.Query("SELECT id FROM picture WHERE name = 'b.jpg'"), "2");
    EXPECT_EQ(fixture.Query("SELECT follows_events FROM share"), events ? "1" : "0");

    change.make(fixture);
    EXPECT_EQ(fixture.WaitFor(change.query, change.expected), change.expected)
        << fixture.Query("SELECT group_concat(path, ' ') FROM folder") << " / "
        << fixture.Query("SELECT group_concat(name || ':' || state, ' ') FROM picture");
}

INSTANTIATE_TEST_SUITE_P(Changes, IndexFreshnessTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Range<std::size_t>(0, Changes().size())));

TEST(IndexFreshnessTest, AStartAfterDowntimeFindsWhatChangedMeanwhile)
{
    IndexFixture fixture;
    fixture.WritePicture("a.jpg", [](Exiv2::Image& i) { Caption(i, "first"); });
    fixture.IndexOnce();
    fixture.WritePicture("b.jpg");
    indextest::fs::remove(fixture.Share() / "a.jpg");
    fixture.StartIndexer();
    EXPECT_EQ(fixture.WaitFor("SELECT group_concat(name) FROM picture WHERE state = 1", "b.jpg"), "b.jpg");
    EXPECT_NE(fixture.Query("SELECT last_full_pass_ns FROM share"), "NULL");
}

// Gives file an access control list beyond its mode (read for user 12345);
// false where the file system keeps none.
bool GiveAccessList(const indextest::fs::path& file)
{
    // Version 2, then tag, permissions and id of each entry: the owner,
    // the named user, the group, the mask and the others.
    static const char kList[] = "\x02\0\0\0"
                                "\x01\0\x06\0\xff\xff\xff\xff" "\x02\0\x04\0\x39\x30\0\0"
                                "\x04\0\x04\0\xff\xff\xff\xff" "\x10\0\x04\0\xff\xff\xff\xff"
                                "\x20\0\x04\0\xff\xff\xff\xff";
    return setxattr(file.c_str(), "system.posix_acl_access", kList, sizeof kList - 1, 0) == 0;
}

// Whether a picture carries an access control list is kept for a picture
// read the first time and for one moved, so that the search sends such
// pictures to its live check.
TEST(IndexFreshnessTest, APicturesAccessListIsKeptWhenFirstReadAndWhenMoved)
{
    IndexFixture fixture;
    fixture.WritePicture("plain.jpg");
    const indextest::fs::path listed = fixture.WritePicture("listed.jpg");
    if (!GiveAccessList(listed)) {
        GTEST_SKIP() << "no access control lists here";
    }
    const char kFlags[] = "SELECT group_concat(f.path || '/' || p.name || ' ' || p.id || ' ' || p.has_acl, ', ')"
                          " FROM (SELECT * FROM picture ORDER BY name) p JOIN folder f ON f.id = p.folder_id";
    fixture.IndexOnce();
    const std::string id = fixture.Query("SELECT id FROM picture WHERE name = 'listed.jpg'");
    const std::string plainId = fixture.Query("SELECT id FROM picture WHERE name = 'plain.jpg'");
    EXPECT_EQ(fixture.Query(kFlags), "/listed.jpg " + id + " 1, /plain.jpg " + plainId + " 0");

    indextest::fs::create_directory(fixture.Share() / "sub");
    indextest::fs::rename(listed, fixture.Share() / "sub" / "listed.jpg");
    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query(kFlags), "sub/listed.jpg " + id + " 1, /plain.jpg " + plainId + " 0");
}

}  // namespace
