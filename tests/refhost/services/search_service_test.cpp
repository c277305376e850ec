// The search and index services over an index filled from a real tree of
// folders and files of several owners, groups and modes, called as the web
// server calls them (contained). The rights tests need root (two users
// with ids of their own) and skip themselves otherwise.
#include "support/index_filler.h"
#include "support/test_host.h"

#include "refhost/contain/call_pool.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// The ids are plain numbers handed to chown and to the configuration, so no accounts with these
// names need to exist on the machine. Alice's and bob's numbers also serve as their own group ids.
const uid_t kAlice = 61001;
const uid_t kBob = 61002;
// The group that SetUp adds to alice's configured groups. Through it she may enter family (0750)
// and read family/group.jpg (0640); bob has no such group and gets neither.
const gid_t kFamily = 61100;

// A picture of the fixture and who may download it.
struct FixturePicture {
    const char* path;  // below the share's root
    uid_t owner;
    gid_t group;
    mode_t mode;
    // What the search is expected to answer, worked out by hand from the folder modes, the file
    // mode and the access control list together. The file mode alone does not decide it:
    // enter/hidden.jpg is 0644, yet both flags are false because its folder's names cannot be
    // listed.
    bool alice;
    bool bob;
    testsupport::IndexedPicture meta;
};

// Builds the metadata for one row of the fixture table. An empty camera or taken stands for a
// picture without one, and the tests' own counts leave it out. A missing position is nullopt
// rather than 0, because 0 is a real coordinate. Keywords are separated by newlines, as in
// "boats\nsea".
testsupport::IndexedPicture Meta(const char* caption, const char* camera, const char* taken,
                                 std::optional<double> latitude = std::nullopt,
                                 std::optional<double> longitude = std::nullopt,
                                 const char* keywords = "", const char* type = "jpeg", int rating = 0)
{
    testsupport::IndexedPicture meta;
    meta.caption = caption;
    meta.camera = camera;
    meta.taken = taken;
    meta.latitude = latitude;
    meta.longitude = longitude;
    meta.keywords = keywords;
    meta.type = type;
    meta.rating = rating;
    return meta;
}

// Takes the metadata by value and hands back the changed copy, so that it can wrap a Meta call
// inside the table's initialiser.
testsupport::IndexedPicture InCity(testsupport::IndexedPicture meta, const char* city)
{
    meta.city = city;
    return meta;
}

// Marks the picture as carrying an access control list. The flag is used twice: SetUp reads it to
// put the list on the real file with DenyBob, and it goes into the index with the rest of the
// metadata.
testsupport::IndexedPicture WithAcl(testsupport::IndexedPicture meta)
{
    meta.hasAcl = true;
    return meta;
}

// An access control list on file that grants owner read and write, everyone
// else read, but bob nothing (the extended attribute's own format).
bool DenyBob(const std::string& file)
{
    // The members fill eight bytes without padding, so an entry can be copied into the attribute
    // as it lies in memory. Reordering or widening a member would change the stored format.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    // The id of the entries that name no particular user or group. Only the entry for bob carries
    // a real id.
    const std::uint32_t kUndefined = 0xFFFFFFFF;
    // Permission 6 is read and write, 4 is read, 0 is nothing. Bob matches the entry with his own
    // id before the one for everybody else is looked at, so its 0 wins over the 4 that others get.
    // Entries stand in ascending order of tag, and the kernel refuses a list that is out of order.
    const Entry entries[] = {{0x01, 6, kUndefined}, {0x02, 0, kBob},        {0x04, 4, kUndefined},
                             {0x10, 4, kUndefined}, {0x20, 4, kUndefined}};
    // A four-byte version comes first and the entries follow directly: 4 + 5 * 8 = 44 bytes in
    // all.
    std::string value(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(&value[0], &version, 4);
    for (const Entry& entry : entries) {
        value.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    // False when the file system does not support access control lists, among other failures.
    // SetUp then skips the test, since without the list bob could read open/listed.jpg by its
    // mode.
    return setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Folders: open 0755, open/deep 0755, alice 0700 (alice's), family 0750
// (group family, of which alice is a member), enter 0711 (search but no
// read: names there are nobody's to learn but root's).
const std::vector<FixturePicture>& Pictures()
{
    // By these flags alice is answered seven of the eight pictures and bob three: harbour.jpg,
    // lake.nef and undated.jpg. Several tests hold such numbers and file names as literals (the
    // totals 7 and 4, the lists in FiltersAndOrder), so a new row here means going through them
    // too. File names must stay unique across folders, because those tests compare the bare name
    // without its folder.
    static const std::vector<FixturePicture> pictures = {
        {"open/harbour.jpg", 0, 0, 0644, true, true,
         Meta("Fishing boats in the harbour", "Canon EOS 5D", "2019-07-14T10:00:00+02:00", 59.9,
              10.7, "boats\nsea", "jpeg", 4)},
        {"open/alice-only.jpg", kAlice, kAlice, 0600, true, false,
         InCity(Meta("A private note", "Nikon D750", "2019-07-14T12:00:00"), "Bergen")},
        {"open/deep/lake.nef", 0, 0, 0644, true, true,
         Meta("Mountain lake at dawn", "Nikon D750", "2020-01-02T08:00:00", 61.0, 8.0, "lake", "raw",
              2)},
        {"alice/mine.jpg", kAlice, kAlice, 0644, true, false,
         Meta("The harbour at night", "", "2019-07-15T22:00:00", 59.91, 10.75, "sea")},
        {"family/group.jpg", 0, kFamily, 0640, true, false,
         Meta("Family picnic by the harbour", "Canon EOS 5D", "2018-05-01T12:00:00")},
        {"enter/hidden.jpg", 0, 0, 0644, false, false,
         InCity(Meta("Hidden harbour", "Canon EOS 5D", "2019-07-14T11:00:00", 59.0, 10.0), "Hiddenvik")},
        {"undated.jpg", 0, 0, 0644, true, true, Meta("Undated harbour", "", "")},
        // Its mode lets everyone read; its access control list keeps bob out.
        {"open/listed.jpg", 0, 0, 0644, true, false,
         WithAcl(Meta("Boats with a list of rights", "Canon EOS 5D", "2019-07-16T09:00:00", 59.5, 10.5))},
    };
    return pictures;
}

// One reply with its success and error folded into a number: 0 for success, else the error's code.
// Data() refers into the reply, so the Answer must outlive whatever is read from it; a range loop
// over the Data() of a temporary would read a destroyed value.
struct Answer {
    Json::Value reply;
    int Code() const { return reply["success"].asBool() ? 0 : reply["error"]["code"].asInt(); }
    const Json::Value& Data() const { return reply["data"]; }
};

// Builds the real tree, the index over it and a host configured for both, anew for each test, so a
// test may change modes or remove files without touching the next one. Nothing refreshes the index
// after SetUp: a change made by a test is seen on disk only, which is what the tests of late
// changes rely on.
class SearchServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Giving files to other owners needs root. A skip in SetUp also keeps the test body from
        // running, so the bodies can count on host_ being there.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: two users with ids of their own";
        }
        const std::string share = dir_.MakeDir("photo");
        // Parents come before their children. The folders can be closed before the files are
        // written into them, because root is not held back by their modes.
        MakeFolder("open", 0, 0, 0755);
        MakeFolder("open/deep", 0, 0, 0755);
        MakeFolder("alice", kAlice, kAlice, 0700);
        MakeFolder("family", 0, kFamily, 0750);
        MakeFolder("enter", 0, 0, 0711);
        for (const FixturePicture& picture : Pictures()) {
            const std::string file = dir_.WriteFile("photo/" + std::string(picture.path), "");
            ASSERT_EQ(chown(file.c_str(), picture.owner, picture.group), 0);
            // Sets the exact mode whatever the umask made of the new file. The access control list
            // has to come after it: on a file with such a list, chmod rewrites part of the list's
            // entries.
            ASSERT_EQ(chmod(file.c_str(), picture.mode), 0);
            if (picture.meta.hasAcl && !DenyBob(file)) {
                GTEST_SKIP() << "the file system of " << file << " keeps no access control lists";
            }
        }
        // A share that the index knows but the configuration does not mark
        // indexed: its pictures are never answered.
        dir_.WriteFile("plain/harbour-too.jpg", "");
        {
            // The filler lives in a block of its own, so it is gone before the host is created
            // over the same database file.
            testsupport::IndexFiller filler(dir_ / "index.sqlite");
            // The time is in nanoseconds since 1970: 1561111111 seconds are 2019-06-21T09:58:31Z,
            // the last_full_pass that the rights test expects from the status call.
            filler.AddShare("photo", share, 1561111111000000000, true);
            filler.AddShare("plain", dir_ / "plain");
            for (const FixturePicture& picture : Pictures()) {
                filler.AddPicture("photo", picture.path, picture.meta);
            }
            // Shares its day, camera and position with open/harbour.jpg and has "harbour" in its
            // caption. If the share leaked into an answer, the text matches, day counts, clusters
            // and camera counts would all come out too high.
            filler.AddPicture("plain", "harbour-too.jpg",
                              Meta("Plain harbour", "Canon EOS 5D", "2019-07-14T10:00:00", 59.9, 10.7));
        }
        Json::Value access;
        access["photo"] = "ro";
        // Both users may even write to "plain", so its absence from the answers cannot be put down
        // to missing rights; only the false in its Share entry below keeps it out.
        access["plain"] = "rw";
        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", share, true));
        config["shares"].append(testsupport::Share("plain", dir_ / "plain", false));
        Json::Value alice = testsupport::UserWithIds("alice", kAlice, kAlice, access);
        // Without this group alice would lose family/group.jpg, and her expected count would fall
        // from 7 to 6.
        alice["groups"].append(kFamily);
        config["users"].append(alice);
        config["users"].append(testsupport::UserWithIds("bob", kBob, kBob, access));
        config["index"]["database"] = dir_ / "index.sqlite";
        host_ = std::make_unique<testsupport::ModuleHost>(config);
    }

    // Makes a folder below the photo share and then sets its mode with chmod, so that the umask
    // cannot take bits away from it.
    void MakeFolder(const std::string& relative, uid_t owner, gid_t group, mode_t mode)
    {
        const std::string folder = dir_.MakeDir("photo/" + relative);
        ASSERT_EQ(chown(folder.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    }

    // Runs one call through the test call pool as the given user and waits for its whole reply.
    // Nothing is asserted here, so that tests can look at refusals as well as at successes.
    static Answer Call(const char* api, const char* method, const std::string& user,
                       Json::Value params = Json::Value(Json::objectValue))
    {
        refhost::CallRequest call;
        call.api = api;
        call.version = 1;
        call.method = method;
        call.params = params;
        call.user = user;
        call.sessionId = "test-session";
        return Answer{testsupport::TestCallPool().Run(call).Document()};
    }

    static Answer Search(const char* method, const std::string& user,
                         Json::Value params = Json::Value(Json::objectValue))
    {
        return Call("VORNA.Vaultry.Search", method, user, std::move(params));
    }

    // The share paths of a query's items.
    static std::set<std::string> Paths(const Answer& answer)
    {
        // Items carry their paths hex-encoded, so expected paths have to go through
        // testsupport::Hex before they are compared. The set drops order and duplicates; the
        // rights tests compare the reply's total beside it.
        std::set<std::string> paths;
        for (const Json::Value& item : answer.Data()["items"]) {
            paths.insert(item["path"].asString());
        }
        return paths;
    }

    // Declared before host_ and therefore destroyed after it: the host is gone before the folder
    // that holds its database and shares.
    TempDir dir_;
    std::unique_ptr<testsupport::ModuleHost> host_;
};

// Any name other than "alice" is taken for bob, so a third user would need a column of its own in
// the fixture.
bool MayRead(const FixturePicture& picture, const std::string& user)
{
    return user == "alice" ? picture.alice : picture.bob;
}

// Runs the same comparison once for each user. The expectations come from the fixture's flags, not
// from literals, so they follow the table when it grows.
class SearchRightsTest : public SearchServiceTest,
                         public ::testing::WithParamInterface<const char*> {};

// Each answer holds exactly what the user may download, and the download
// service agrees picture by picture.
TEST_P(SearchRightsTest, EveryAnswerHoldsExactlyWhatTheUserMayDownload)
{
    const std::string user = GetParam();
    // The loop below derives each expected answer from the pictures the user may read. For bob
    // that gives three paths, one day each for harbour.jpg and lake.nef, one undated picture, two
    // placed ones and one picture for each of the two cameras.
    std::set<std::string> expected;
    std::map<std::string, int> days;
    int undated = 0;
    int placed = 0;
    std::map<std::string, int> cameras;
    std::map<int, int> years;
    for (const FixturePicture& picture : Pictures()) {
        if (!MayRead(picture, user)) {
            continue;
        }
        expected.insert(testsupport::Hex("/photo/" + std::string(picture.path)));
        if (picture.meta.taken.empty()) {
            ++undated;
        } else {
            // The day is the date as written, without conversion to UTC:
            // "2019-07-14T10:00:00+02:00" counts for 2019-07-14. Alice gets two pictures on that
            // day, harbour.jpg and alice-only.jpg.
            ++days[picture.meta.taken.substr(0, 10)];
            ++years[std::stoi(picture.meta.taken.substr(0, 4))];
        }
        // Tests whether a latitude is there, not its value, so a picture on the equator would
        // count as placed.
        placed += picture.meta.latitude ? 1 : 0;
        if (!picture.meta.camera.empty()) {
            ++cameras[picture.meta.camera];
        }
    }

    const Answer query = Search("query", user);
    ASSERT_EQ(query.Code(), 0) << query.reply;
    EXPECT_EQ(Paths(query), expected);
    // The total must leave out the forbidden pictures as well. A total of 8 for alice would betray
    // that a picture exists which she is not shown.
    EXPECT_EQ(query.Data()["total"].asUInt(), expected.size());

    const Answer timeline = Search("timeline", user);
    ASSERT_EQ(timeline.Code(), 0) << timeline.reply;
    std::map<std::string, int> answeredDays;
    for (const Json::Value& day : timeline.Data()["days"]) {
        answeredDays[day["day"].asString()] = day["count"].asInt();
    }
    EXPECT_EQ(answeredDays, days);
    EXPECT_EQ(timeline.Data()["undated"].asInt(), undated);

    Json::Value zoom;
    // Nearby pictures may share a cluster, so the test adds up the counts instead of expecting a
    // number of clusters: 4 for alice, 2 for bob. The path a cluster shows must also be one the
    // user may read, or a correct count could still give away a name.
    zoom["zoom"] = 0;
    const Answer places = Search("places", user, zoom);
    ASSERT_EQ(places.Code(), 0) << places.reply;
    int clustered = 0;
    for (const Json::Value& cluster : places.Data()["clusters"]) {
        clustered += cluster["count"].asInt();
        EXPECT_EQ(expected.count(cluster["path"].asString()), 1u) << cluster;
    }
    EXPECT_EQ(clustered, placed);

    const Answer facets = Search("facets", user);
    ASSERT_EQ(facets.Code(), 0) << facets.reply;
    std::map<std::string, int> answeredCameras;
    for (const Json::Value& camera : facets.Data()["cameras"]) {
        answeredCameras[camera["name"].asString()] = camera["count"].asInt();
    }
    EXPECT_EQ(answeredCameras, cameras);
    std::map<int, int> answeredYears;
    for (const Json::Value& year : facets.Data()["years"]) {
        answeredYears[year["year"].asInt()] = year["count"].asInt();
    }
    EXPECT_EQ(answeredYears, years);

    // The download right, asked of the download service itself. Only a
    // folder that may be entered but not read ("enter") holds pictures
    // that may be downloaded by name, yet are not answered: the search
    // would give their names away.
    for (const FixturePicture& picture : Pictures()) {
        Json::Value params;
        params["path"] = testsupport::Hex("/photo/" + std::string(picture.path));
        const Answer download = Call("VORNA.Vaultry.Download", "get", user, params);
        // rfind with position 0 matches at the start only, so this asks whether the path begins
        // with "enter/". For hidden.jpg MayRead is false for both users and the download is still
        // expected to succeed.
        const bool nameHidden = std::string(picture.path).rfind("enter/", 0) == 0;
        EXPECT_EQ(download.Code() == 0, MayRead(picture, user) || nameHidden) << picture.path;
    }

    const Answer status = Call("VORNA.Vaultry.Index", "status", user);
    ASSERT_EQ(status.Code(), 0) << status.reply;
    ASSERT_EQ(status.Data()["shares"].size(), 1u) << status.reply;  // "plain" is not indexed
    const Json::Value& photo = status.Data()["shares"][0];
    EXPECT_EQ(photo["name"].asString(), "photo");
    // The status counts are the user's own too: 7 known for alice and 3 for bob, not the 8
    // pictures in the index.
    EXPECT_EQ(photo["known"].asUInt(), expected.size());
    EXPECT_EQ(photo["read"].asUInt(), expected.size());
    EXPECT_EQ(photo["waiting"].asUInt(), 0u);
    EXPECT_EQ(photo["last_full_pass"].asString(), "2019-06-21T09:58:31Z");
    EXPECT_TRUE(photo["follows_events"].asBool());
}

INSTANTIATE_TEST_SUITE_P(Users, SearchRightsTest, ::testing::Values("alice", "bob"));

TEST_F(SearchServiceTest, AChmodAfterIndexingTakesAPictureOutAtOnce)
{
    // The index still holds the picture and its old mode, and both harbour.jpg and undated.jpg
    // match the text. Bob can lose harbour.jpg only if the file's present rights are asked during
    // the call.
    ASSERT_EQ(chmod((dir_ / "photo/open/harbour.jpg").c_str(), 0600), 0);
    Json::Value params;
    params["text"] = "harbour";
    const Answer query = Search("query", "bob", params);
    ASSERT_EQ(query.Code(), 0) << query.reply;
    EXPECT_EQ(Paths(query), std::set<std::string>{testsupport::Hex("/photo/undated.jpg")});
    EXPECT_EQ(query.Data()["total"].asInt(), 1);
}

// A change made after indexing to one picture of a folder whose other
// pictures are answered in the same call: the answer then holds exactly the
// pictures that the download service gives the user, picture by picture.
struct LateChange {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores only.
    const char* name;
    // A plain function pointer: the lambdas in the table may capture nothing and work from the
    // folder they are given.
    void (*apply)(const TempDir& dir);
};

// Six of the changes hit open/harbour.jpg, whose neighbours in the folder stay as they were, so a
// right found for the folder or for one neighbour cannot stand in for the picture's own. The last
// closes the subfolder open/deep, which belongs to root, and so takes lake.nef from both users.
const LateChange kLateChanges[] = {
    {"closed", [](const TempDir& dir) { chmod((dir / "photo/open/harbour.jpg").c_str(), 0600); }},
    {"now_a_link_inside_the_share",
     [](const TempDir& dir) {
         // The link's target is read from the folder the link lies in, so "../undated.jpg" leads
         // from open to photo/undated.jpg, a picture both users may read.
         unlink((dir / "photo/open/harbour.jpg").c_str());
         (void)symlink("../undated.jpg", (dir / "photo/open/harbour.jpg").c_str());
     }},
    {"now_a_link_out_of_the_share",
     [](const TempDir& dir) {
         dir.WriteFile("outside.jpg", "");
         unlink((dir / "photo/open/harbour.jpg").c_str());
         (void)symlink((dir / "outside.jpg").c_str(), (dir / "photo/open/harbour.jpg").c_str());
     }},
    {"now_a_folder",
     [](const TempDir& dir) {
         unlink((dir / "photo/open/harbour.jpg").c_str());
         mkdir((dir / "photo/open/harbour.jpg").c_str(), 0755);
     }},
    {"replaced_by_an_unreadable_one",
     [](const TempDir& dir) {
         // The new file is made under another name, closed and then renamed over the old one. The
         // path stays the same while the file behind it is a different one with different rights.
         const std::string file = dir.WriteFile("photo/open/new.jpg", "");
         chmod(file.c_str(), 0600);
         rename(file.c_str(), (dir / "photo/open/harbour.jpg").c_str());
     }},
    {"gone", [](const TempDir& dir) { unlink((dir / "photo/open/harbour.jpg").c_str()); }},
    {"subfolder_closed", [](const TempDir& dir) { chmod((dir / "photo/open/deep").c_str(), 0700); }},
};

class LateChangeTest : public SearchServiceTest,
                       public ::testing::WithParamInterface<LateChange> {};

// Takes its expectation from the download service after the change, so the table need not say what
// a link or a folder in a picture's place should give. The search must agree with whatever the
// download decides.
TEST_P(LateChangeTest, AnswersWhatTheDownloadGivesNow)
{
    GetParam().apply(dir_);
    for (const std::string user : {"alice", "bob"}) {
        std::set<std::string> downloadable;
        for (const FixturePicture& picture : Pictures()) {
            Json::Value params;
            params["path"] = testsupport::Hex("/photo/" + std::string(picture.path));
            // MayRead is needed beside the download because enter/hidden.jpg can be downloaded by
            // name but is not to be answered. It also limits the expectation to what the user
            // could read before the change.
            if (MayRead(picture, user) && Call("VORNA.Vaultry.Download", "get", user, params).Code() == 0) {
                downloadable.insert(params["path"].asString());
            }
        }
        const Answer query = Search("query", user);
        ASSERT_EQ(query.Code(), 0) << query.reply;
        EXPECT_EQ(Paths(query), downloadable) << user;
        // Pictures dropped because of the change must leave the total as well as the list.
        EXPECT_EQ(query.Data()["total"].asUInt(), downloadable.size()) << user;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, LateChangeTest, ::testing::ValuesIn(kLateChanges),
                         [](const ::testing::TestParamInfo<LateChange>& info) {
                             return std::string(info.param.name);
                         });

// Closing open takes harbour.jpg and also open/deep/lake.nef, although deep itself keeps mode
// 0755: rights count along the whole path. Bob is left with undated.jpg, which has neither a date
// nor a position, so his timeline has no days and his map no clusters.
TEST_F(SearchServiceTest, AFolderClosedAfterIndexingHidesAllBelowIt)
{
    ASSERT_EQ(chmod((dir_ / "photo/open").c_str(), 0700), 0);
    const Answer query = Search("query", "bob");
    ASSERT_EQ(query.Code(), 0) << query.reply;
    EXPECT_EQ(Paths(query), std::set<std::string>{testsupport::Hex("/photo/undated.jpg")});
    const Answer timeline = Search("timeline", "bob");
    ASSERT_EQ(timeline.Code(), 0);
    EXPECT_EQ(timeline.Data()["days"].size(), 0u) << timeline.reply;
    Json::Value zoom;
    zoom["zoom"] = 3;
    const Answer places = Search("places", "bob", zoom);
    ASSERT_EQ(places.Code(), 0);
    EXPECT_EQ(places.Data()["clusters"].size(), 0u) << places.reply;
}

// A folder that is missing, closed to the user or not indexed gives an empty answer with code 0,
// the same in each case, so the reply does not tell a user which of them it was. "/photo/ope"
// checks that whole folder names are compared and not the beginning of a string, and
// "/photo/../photo" that ".." is not resolved.
TEST_F(SearchServiceTest, AFolderAskedForNarrowsToItAndBelow)
{
    struct Case {
        const char* user;
        const char* folder;
        std::set<std::string> paths;
    };
    const Case cases[] = {
        {"alice", "/photo/open",
         {"/photo/open/harbour.jpg", "/photo/open/alice-only.jpg", "/photo/open/listed.jpg",
          "/photo/open/deep/lake.nef"}},
        {"bob", "/photo/open", {"/photo/open/harbour.jpg", "/photo/open/deep/lake.nef"}},
        {"alice", "/photo/open/deep", {"/photo/open/deep/lake.nef"}},
        {"alice", "/photo/ope", {}},
        {"bob", "/photo/alice", {}},    // not bob's to search
        {"alice", "/photo/enter", {}},  // nobody's to read
        {"alice", "/plain", {}},        // not indexed
        {"alice", "/nosuch", {}},
        {"alice", "/photo/../photo", {}},
    };
    for (const Case& c : cases) {
        Json::Value params;
        params["folder"] = testsupport::Hex(c.folder);
        const Answer query = Search("query", c.user, params);
        ASSERT_EQ(query.Code(), 0) << c.folder << query.reply;
        std::set<std::string> expected;
        for (const std::string& path : c.paths) {
            expected.insert(testsupport::Hex(path));
        }
        EXPECT_EQ(Paths(query), expected) << c.user << " " << c.folder;
    }
}

// With below set to false only pictures lying directly in the folder are answered: for "/photo"
// that is undated.jpg alone. A picture's own path is not a folder and matches nothing.
TEST_F(SearchServiceTest, AFolderAloneLeavesItsSubfoldersOut)
{
    struct Case {
        const char* folder;
        std::set<std::string> paths;
    };
    const Case cases[] = {
        {"/photo/open", {"/photo/open/harbour.jpg", "/photo/open/alice-only.jpg", "/photo/open/listed.jpg"}},
        {"/photo", {"/photo/undated.jpg"}},
        {"/photo/open/deep", {"/photo/open/deep/lake.nef"}},
        {"/photo/alice/mine.jpg", {}},
    };
    for (const Case& c : cases) {
        Json::Value params;
        params["folder"] = testsupport::Hex(c.folder);
        params["below"] = false;
        const Answer query = Search("query", "alice", params);
        ASSERT_EQ(query.Code(), 0) << c.folder << query.reply;
        std::set<std::string> expected;
        for (const std::string& path : c.paths) {
            expected.insert(testsupport::Hex(path));
        }
        EXPECT_EQ(Paths(query), expected) << c.folder;
    }
}

// A day's place and the places facet count only what the user may read: a
// city named by a picture of someone else's folder never shows.
TEST_F(SearchServiceTest, ADaysPlaceAndThePlacesAreTheUsersOwn)
{
    struct Case {
        const char* user;
        Json::Value place;       // of 2019-07-14
        const char* places;      // the facet, "name:count" joined by " "
    };
    // Three pictures fall on 2019-07-14: harbour.jpg without a city, alice-only.jpg in Bergen and
    // hidden.jpg in Hiddenvik. Alice's day is placed in Bergen. Bob still has the day through
    // harbour.jpg, but no place for it, hence null.
    const Case cases[] = {
        {"alice", "Bergen", "Bergen:1"},
        {"bob", Json::Value(), ""},
    };
    for (const Case& c : cases) {
        const Answer timeline = Search("timeline", c.user);
        ASSERT_EQ(timeline.Code(), 0) << timeline.reply;
        // Starts as a text that no case expects. Starting from null would let bob's case pass even
        // if the day were missing from his timeline.
        Json::Value place = "no such day";
        for (const Json::Value& day : timeline.Data()["days"]) {
            if (day["day"].asString() == "2019-07-14") {
                place = day["place"];
            }
        }
        EXPECT_EQ(place, c.place) << c.user;
        const Answer facets = Search("facets", c.user);
        ASSERT_EQ(facets.Code(), 0) << facets.reply;
        std::string places;
        for (const Json::Value& entry : facets.Data()["places"]) {
            places += (places.empty() ? "" : " ") + entry["name"].asString() + ":" + entry["count"].asString();
        }
        EXPECT_EQ(places, c.places) << c.user;
    }
}

// Each case is asked as alice, who may read seven pictures. The lists follow from the fixture's
// metadata, so a changed caption, date or position there can move a picture into or out of a case
// here.
TEST_F(SearchServiceTest, FiltersAndOrder)
{
    struct Case {
        const char* what;
        Json::Value params;
        std::vector<std::string> names;  // in answer order
    };
    // Builds the parameters from name and value pairs. Starting from an object value keeps an
    // empty list an object and not null.
    auto params = [](std::initializer_list<std::pair<const char*, Json::Value>> members) {
        Json::Value value(Json::objectValue);
        for (const auto& member : members) {
            value[member.first] = member.second;
        }
        return value;
    };
    // A "to" reaches to the end of the period it names: "2019-07" takes in July 16, while "11:59"
    // leaves out alice-only.jpg at 12:00. Times compare as written: harbour.jpg's 10:00+02:00
    // matches from 10:00, though it is 08:00 in UTC. For near, mine.jpg lies about 3 km off and is
    // found; listed.jpg, over 40 km away, is not. A rating is a minimum, so 2 finds 2 and 4. A box
    // whose west exceeds its east is accepted.
    const Case cases[] = {
        {"text", params({{"text", "harbour"}}),
         {"group.jpg", "harbour.jpg", "mine.jpg", "undated.jpg"}},
        {"text, diacritics and case", params({{"text", "HÄRBOUR"}}),
         {"group.jpg", "harbour.jpg", "mine.jpg", "undated.jpg"}},
        {"phrase", params({{"text", "\"harbour at night\""}}), {"mine.jpg"}},
        {"words anywhere", params({{"text", "night harbour"}}), {"mine.jpg"}},
        {"keyword", params({{"text", "sea"}}), {"harbour.jpg", "mine.jpg"}},
        {"camera word", params({{"text", "nikon"}}), {"alice-only.jpg", "lake.nef"}},
        {"file name", params({{"text", "lake"}}), {"lake.nef"}},
        {"camera", params({{"camera", "nikon d750"}}), {"alice-only.jpg", "lake.nef"}},
        {"from and to a day", params({{"from", "2019-07-14"}, {"to", "2019-07-14"}}),
         {"harbour.jpg", "alice-only.jpg"}},
        {"to a minute", params({{"from", "2019-07-14T10:00"}, {"to", "2019-07-14T11:59"}}),
         {"harbour.jpg"}},
        {"month", params({{"from", "2019-07"}, {"to", "2019-07"}}),
         {"harbour.jpg", "alice-only.jpg", "mine.jpg", "listed.jpg"}},
        {"text, camera and dates",
         params({{"text", "harbour"}, {"camera", "Canon EOS 5D"}, {"from", "2019"}, {"to", "2019"}}),
         {"harbour.jpg"}},
        {"near", params({{"near", "59.9,10.7,5"}}), {"harbour.jpg", "mine.jpg"}},
        {"box", params({{"box", "60,7,62,9"}}), {"lake.nef"}},
        {"box across the antimeridian", params({{"box", "50,170,70,-170"}}), {}},
        {"rating", params({{"rating", "2"}}), {"harbour.jpg", "lake.nef"}},
        {"type", params({{"type", "raw"}}), {"lake.nef"}},
        {"by name, descending", params({{"sort_by", "name"}, {"sort_direction", "desc"}}),
         {"undated.jpg", "mine.jpg", "listed.jpg", "lake.nef", "harbour.jpg", "group.jpg",
          "alice-only.jpg"}},
        {"taken, undated last", params({{"sort_direction", "DESC"}}),
         {"lake.nef", "listed.jpg", "mine.jpg", "alice-only.jpg", "harbour.jpg", "group.jpg",
          "undated.jpg"}},
        {"window", params({{"sort_by", "name"}, {"offset", 1}, {"limit", "2"}}),
         {"group.jpg", "harbour.jpg"}},
    };
    for (const Case& c : cases) {
        const Answer query = Search("query", "alice", c.params);
        ASSERT_EQ(query.Code(), 0) << c.what << query.reply;
        std::vector<std::string> names;
        for (const Json::Value& item : query.Data()["items"]) {
            names.push_back(item["name"].asString());
        }
        // Order is compared only where the case asks for one; otherwise the names are compared as
        // a multiset, which still notices a picture answered twice. The total is checked in the
        // second branch only, because a window holds fewer names than the match: two against
        // seven.
        if (c.params.isMember("sort_by") || c.params.isMember("sort_direction")) {
            EXPECT_EQ(names, c.names) << c.what;
        } else {
            std::multiset<std::string> got(names.begin(), names.end());
            EXPECT_EQ(got, std::multiset<std::string>(c.names.begin(), c.names.end())) << c.what;
            EXPECT_EQ(query.Data()["total"].asUInt(), c.names.size()) << c.what;
        }
    }
    // The window's total counts the whole match.
    Json::Value window = params({{"sort_by", "name"}, {"offset", 1}, {"limit", 2}});
    EXPECT_EQ(Search("query", "alice", window).Data()["total"].asInt(), 7);
}

TEST_F(SearchServiceTest, AWindowWithoutItsTotalAnswersTheSamePictures)
{
    // Every window of every order over the whole match, asked with and
    // without the total: the same items, and no total when not asked.
    for (const char* sortBy : {"taken", "name", "size", "mtime"}) {
        for (const char* direction : {"ASC", "DESC"}) {
            // Alice's match has seven pictures: offset 6 leaves the last one, 7 stands just past
            // the end and 8 beyond it. Offsets past the end and a limit of 0 must still succeed,
            // with no items.
            for (int offset : {0, 1, 3, 6, 7, 8}) {
                for (int limit : {0, 1, 3, 500}) {
                    Json::Value params(Json::objectValue);
                    params["sort_by"] = sortBy;
                    params["sort_direction"] = direction;
                    params["offset"] = offset;
                    params["limit"] = limit;
                    const Answer counted = Search("query", "alice", params);
                    // Even offsets send a JSON false, odd ones the text "false", so both spellings
                    // are covered without doubling the number of calls.
                    params["total"] = offset % 2 == 0 ? Json::Value(false) : Json::Value("false");
                    const Answer uncounted = Search("query", "alice", params);
                    const std::string what = std::string(sortBy) + " " + direction + " " +
                                             std::to_string(offset) + "+" + std::to_string(limit);
                    ASSERT_EQ(counted.Code(), 0) << what << counted.reply;
                    ASSERT_EQ(uncounted.Code(), 0) << what << uncounted.reply;
                    // Compares the items in order, with all their members. The fixture's files are
                    // equally empty, so an order by size has nothing to tell them apart, and both
                    // ways of asking must break the ties alike.
                    EXPECT_EQ(uncounted.Data()["items"], counted.Data()["items"]) << what;
                    EXPECT_EQ(counted.Data()["total"].asInt(), 7) << what;
                    EXPECT_FALSE(uncounted.Data().isMember("total")) << what;
                }
            }
        }
    }
    // With a filter, and asked for in so many words.
    Json::Value params(Json::objectValue);
    params["text"] = "harbour";
    params["total"] = true;
    const Answer asked = Search("query", "alice", params);
    params["total"] = "false";
    const Answer unasked = Search("query", "alice", params);
    EXPECT_EQ(asked.Data()["total"].asInt(), 4);
    EXPECT_EQ(unasked.Data()["items"], asked.Data()["items"]);
    EXPECT_EQ(unasked.Data()["items"].size(), 4u);
    EXPECT_FALSE(unasked.Data().isMember("total"));
}

TEST_F(SearchServiceTest, AnItemCarriesThePicturesFacts)
{
    Json::Value params;
    // The word stands only in the caption of open/harbour.jpg, so exactly one item comes back.
    // Width, height and orientation are not set by Meta; the values expected below come from the
    // test support's side and must follow it.
    params["text"] = "fishing";
    const Answer query = Search("query", "bob", params);
    ASSERT_EQ(query.Code(), 0);
    ASSERT_EQ(query.Data()["items"].size(), 1u);
    const Json::Value& item = query.Data()["items"][0];
    EXPECT_EQ(item["path"].asString(), testsupport::Hex("/photo/open/harbour.jpg"));
    EXPECT_EQ(item["name"].asString(), "harbour.jpg");
    EXPECT_EQ(item["taken"].asString(), "2019-07-14T10:00:00+02:00");
    EXPECT_EQ(item["size"].asInt(), 0);
    EXPECT_EQ(item["width"].asInt(), 4000);
    EXPECT_EQ(item["height"].asInt(), 3000);
    EXPECT_EQ(item["orientation"].asInt(), 1);
    EXPECT_DOUBLE_EQ(item["latitude"].asDouble(), 59.9);
    EXPECT_DOUBLE_EQ(item["longitude"].asDouble(), 10.7);
    EXPECT_EQ(item["camera"].asString(), "Canon EOS 5D");
    EXPECT_EQ(item["type"].asString(), "jpeg");
    // Holds both for a member that is null and for one that is left out, since a lookup in a const
    // value gives null for a missing name.
    EXPECT_TRUE(item["duration"].isNull());
}

// Hostile text is words to find, never query syntax: no error, and never
// more than the plain words would find.
TEST_F(SearchServiceTest, HostileTextNeverFailsNorWidensTheMatch)
{
    struct Case {
        const char* text;
        std::set<std::string> names;
    };
    // The words of a text must all be found, and the would-be operators are words too: "harbour OR
    // lake" needs "or" in the picture and finds nothing. Punctuation only separates words, so
    // "^fishing" finds harbour.jpg and "harbour*" the same four pictures as "harbour", while
    // "harb*" is the whole word "harb" and finds none. A text without a single word, such as "*",
    // finds nothing rather than everything.
    const Case cases[] = {
        {"harbour OR lake", {}},
        {"lake OR", {}},
        {"NOT harbour", {}},
        {"harbour NOT boats", {}},
        {"harbour AND", {}},
        {"NEAR(harbour boats)", {}},
        {"NEAR(harbour boats, 10)", {}},
        {"caption:lake", {}},
        {"name:lake", {}},  // the phrase "name lake"
        {"{caption title}:lake", {}},
        {"-caption:harbour", {}},
        {"^fishing", {"harbour.jpg"}},
        {"*", {}},
        {"harb*", {}},
        {"harbour*", {"group.jpg", "harbour.jpg", "mine.jpg", "undated.jpg"}},
        {"\"", {}},
        {"\"\"\"", {}},
        {"\"harbour", {"group.jpg", "harbour.jpg", "mine.jpg", "undated.jpg"}},
        {"harbour\" OR \"lake", {}},
        {"(harbour)", {"group.jpg", "harbour.jpg", "mine.jpg", "undated.jpg"}},
        {"')); DROP TABLE picture; --", {}},
        {"harbour\\", {"group.jpg", "harbour.jpg", "mine.jpg", "undated.jpg"}},
        {"+ - : ( ) { } ^ , .", {}},
        {"lake\x01", {"lake.nef"}},
    };
    for (const Case& c : cases) {
        Json::Value params;
        params["text"] = c.text;
        const Answer query = Search("query", "alice", params);
        ASSERT_EQ(query.Code(), 0) << c.text << query.reply;
        std::set<std::string> names;
        for (const Json::Value& item : query.Data()["items"]) {
            names.insert(item["name"].asString());
        }
        EXPECT_EQ(names, c.names) << c.text;
        // The timeline takes the same text, so it must accept each of these without an error too;
        // its contents are not compared here.
        EXPECT_EQ(Search("timeline", "alice", params).Code(), 0) << c.text;
    }
    Json::Value nul;
    // The length is given because the text holds a zero byte: 4 + 1 + 11 = 16 characters. Without
    // it the string would end after "lake" and the query would find lake.nef.
    nul["text"] = std::string("lake\0 OR harbour", 16);
    EXPECT_EQ(Search("query", "alice", nul).Data()["items"].size(), 0u);
}

TEST_F(SearchServiceTest, EveryBadParameterIsNamed)
{
    struct Case {
        const char* method;
        const char* name;
        Json::Value value;
    };
    // Each case breaks one parameter of an otherwise valid call, by type, by form or by range.
    // 2019-02-29 has the right form but is no day, as 2019 is not a leap year; "10,0,5,1" has its
    // south above its north. Numbers may come as text, yet "1e3" and "nan" are refused.
    const Case cases[] = {
        {"query", "text", 5},
        {"query", "text", Json::Value(std::string(1001, 'a'))},
        {"query", "camera", ""},
        {"query", "camera", true},
        {"query", "lens", Json::Value(Json::arrayValue)},
        {"query", "from", "2019-13-01"},
        {"query", "from", "2019-02-29"},
        {"query", "from", "2019-07-14T25:00"},
        {"query", "from", "2019-07-14T10"},
        {"query", "from", "2019-07-14T10:00:00+02:00"},
        {"query", "from", "yesterday"},
        {"query", "to", "2019-07-14Z"},
        {"query", "to", 2019},
        {"query", "near", "59.9,10.7"},
        {"query", "near", "91,10,5"},
        {"query", "near", "59.9,10.7,0"},
        {"query", "near", "59.9,10.7,-1"},
        {"query", "near", "59.9,10.7,1e3"},
        {"query", "near", "nan,10,5"},
        {"query", "near", "59.9,,5"},
        {"query", "box", "1,2,3"},
        {"query", "box", "10,0,5,1"},
        {"query", "box", "0,181,1,2"},
        {"query", "rating", 6},
        {"query", "rating", "high"},
        {"query", "rating", 2.5},
        {"query", "type", "RAW"},
        {"query", "type", ""},
        {"query", "type", "jp eg"},
        {"query", "folder", "2f70686f746g"},
        {"query", "folder", "70686f746f"},  // "photo" without its "/"
        {"query", "folder", 12},
        {"query", "below", "no"},
        {"query", "below", 0},
        {"query", "sort_by", "date"},
        {"query", "sort_by", 1},
        {"query", "sort_direction", "up"},
        {"query", "offset", -1},
        {"query", "offset", "1.5"},
        {"query", "limit", 5001},
        {"query", "limit", "-1"},
        {"query", "limit", "ten"},
        {"query", "total", "no"},
        {"query", "total", 0},
        {"query", "total", Json::Value(Json::arrayValue)},
        {"timeline", "from", "2019/07/14"},
        {"places", "zoom", 21},
        {"places", "zoom", -1},
        {"places", "zoom", "near"},
        {"places", "zoom", Json::Value()},
        {"places", "box", "0,0,1"},
        {"facets", "camera", 0},
    };
    for (const Case& c : cases) {
        Json::Value params(Json::objectValue);
        // A null value leaves the parameter out altogether. The case of places with a null zoom
        // therefore checks that zoom is required.
        if (!c.value.isNull()) {
            params[c.name] = c.value;
        }
        const Answer answer = Search(c.method, "alice", params);
        EXPECT_EQ(answer.Code(), 400) << c.method << " " << c.name << " " << c.value;
        // The reply must name the offending parameter; the code 400 alone would also fit a refusal
        // for some other reason.
        EXPECT_EQ(answer.reply["error"]["errors"]["name"].asString(), c.name)
            << c.method << " " << c.name << " " << c.value;
    }
    // near and box together: box is refused.
    Json::Value both;
    both["near"] = "59.9,10.7,5";
    // This box is well formed on its own, so its refusal can only come from near standing beside
    // it.
    both["box"] = "0,0,1,1";
    EXPECT_EQ(Search("query", "alice", both).reply["error"]["errors"]["name"].asString(), "box");
}

TEST_F(SearchServiceTest, AnUnknownUserIsRefused)
{
    // The name is not among the configured users. The call has to end in an error of its own and
    // not in an empty but successful answer.
    EXPECT_EQ(Search("query", "mallory").Code(), 105);
}

}  // namespace

namespace {

// Without an index that can be read, every method says so, as any user
// (no root needed).
TEST(SearchWithoutIndexTest, AMissingOrForeignDatabaseIsNoIndex)
{
    const TempDir dir;
    dir.WriteFile("not-a-database", "plain text, no SQLite file");
    {
        refhost::index::SqliteConnection other(dir / "other-version.sqlite",
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // A proper SQLite file with a share table, but with a version number that is not the
        // index's own. The block closes the connection before a host opens the file.
        other.Execute("CREATE TABLE share(id INTEGER PRIMARY KEY); PRAGMA user_version = 99");
    }
    // Four ways to have no index: none configured, a path without a file, a file that is not
    // SQLite, and a SQLite file of another version. The caller is to get the same code for each of
    // them.
    const char* const databases[] = {"", "missing.sqlite", "not-a-database", "other-version.sqlite"};
    for (const char* database : databases) {
        Json::Value access;
        access["photo"] = "ro";
        Json::Value config;
        config["shares"].append(testsupport::Share("photo", dir.MakeDir("photo"), true));
        config["users"].append(testsupport::SelfUser("alice", access));
        // The empty name leaves the setting out of the configuration. Joined to the folder, it
        // would name the folder itself, which is a different case.
        if (*database != '\0') {
            config["index"]["database"] = dir / database;
        }
        // A new host for each database, gone at the end of the round, so that no round is answered
        // from the configuration of the one before.
        const testsupport::ModuleHost host(config);
        for (const char* method : {"query", "timeline", "facets"}) {
            refhost::CallRequest call;
            call.api = "VORNA.Vaultry.Search";
            call.version = 1;
            call.method = method;
            call.user = "alice";
            const Json::Value reply = testsupport::TestCallPool().Run(call).Document();
            // Checks the code itself, so that neither an empty success nor a refusal for another
            // reason can pass as the answer for a missing index.
            EXPECT_EQ(reply["error"]["code"].asInt(), 420) << database << " " << method << reply;
        }
    }
}

}  // namespace
