// The host's archive service: the contained call that checks every file,
// and the ZIP the asking process writes from the download calls it makes,
// read back with libarchive.
#include "support/test_host.h"

#include "refhost/contain/call_pool.h"
#include "refhost/services/archive_service.h"
#include "refhost/services/archive_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// Tests the archive service in its two halves: a contained call that checks a list of share paths
// and answers with the archive's name or a refusal, and a stream that opens each file through a
// contained call of its own and hands ZIP bytes to a sink. The fixture builds a temporary share,
// users with different rights and a host serving them; Check drives the first half, Stream and Zip
// the second, and Unzip reads the result back. The halves do not depend on each other, so a test
// may stream without checking first. Entry naming is tested apart, as a plain function that needs
// no host.
Json::Value HexList(const std::vector<std::string>& sharePaths)
{
    Json::Value list(Json::arrayValue);
    for (const std::string& path : sharePaths) {
        list.append(testsupport::Hex(path));
    }
    return list;
}

// The count takes in "." and ".." and the descriptor that opendir itself holds, so it means
// something only when compared with another count from this function. It is 0 if the folder cannot
// be opened.
int OpenDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// Lists one level only, in the order readdir gives, with "." and ".." among the names. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> FolderEntries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    while (dir != nullptr) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        names.emplace_back(entry->d_name);
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return names;
}

// Entry name -> bytes of a whole ZIP; a ZIP libarchive cannot read to its
// end gives an empty map and a failure.
std::map<std::string, std::string> Unzip(const std::string& zip)
{
    std::map<std::string, std::string> entries;
    std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(),
                                                                      archive_read_free);
    // The seekable reader works from the central directory at the end of the ZIP, so an archive
    // cut off before that directory is refused instead of yielding the entries that came first.
    archive_read_support_format_zip_seekable(reader.get());
    EXPECT_EQ(archive_read_open_memory(reader.get(), zip.data(), zip.size()), ARCHIVE_OK);
    struct archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        std::string bytes;
        char buffer[65536];
        la_ssize_t got = 0;
        // archive_read_data returns 0 at the end of an entry and a negative status on an error;
        // both end the loop, and the check after it tells them apart.
        while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(got, 0) << archive_error_string(reader.get());
        // Two entries of the same name would leave one element here, the later one, so a
        // comparison with an expected map does not show duplicates.
        entries[archive_entry_pathname(entry)] = bytes;
    }
    EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader.get());
    return entries;
}

class ArchiveServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ten bytes: three of JPEG signature, six of " first" and the literal's closing zero, so
        // the byte-for-byte comparison covers a NUL too.
        dir.WriteFile("photo/a/IMG_1.jpg", std::string("\xFF\xD8\xFF first", 10));
        // 300,006 bytes: far more than the other files, so that a sink can stop in the middle of
        // it.
        dir.WriteFile("photo/a/IMG_2.jpg", std::string(300000, 'x') + "second");
        dir.WriteFile("photo/a/sub/IMG_1.jpg", "nested");
        dir.WriteFile("photo/a/secret.jpg", "root's own");
        // Mode 0600 leaves the file readable by its owner alone, whatever right the share grants.
        chmod((dir / "photo/a/secret.jpg").c_str(), 0600);
        Json::Value rw;
        rw["photo"] = "rw";
        Json::Value listOnly;
        listOnly["photo"] = "list";
        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", dir / "photo"));
        config["users"].append(testsupport::SelfUser("alice", rw));
        config["users"].append(testsupport::SelfUser("bob", listOnly));
        // Only root can serve a user with other ids, so "nemo" exists only in a run as root; tests
        // that use this user must skip otherwise.
        if (geteuid() == 0) {
            config["users"].append(testsupport::UserWithIds("nemo", 65534, 65534, rw));
        }
        host = std::make_unique<testsupport::ModuleHost>(config);
    }

    // Runs only the checking call and returns its reply; no archive bytes are made here. The paths
    // are passed on as given, so a test can send values that are no list at all.
    Json::Value Check(const Json::Value& paths, const char* user = "alice")
    {
        refhost::CallRequest call;
        call.api = refhost::kArchiveApi;
        call.version = 1;
        call.method = "get";
        call.params["paths"] = paths;
        call.params["name"] = "trip";
        call.user = user;
        call.sessionId = "test-session";
        return testsupport::TestCallPool().Run(call).Document();
    }

    // The archive as the web server writes it: each file opened by a
    // contained download call of the user.
    bool Stream(const std::vector<std::string>& sharePaths, const refhost::ArchiveSink& sink,
                const char* user = "alice")
    {
        // The name is copied into a string that the opener captures by value, so the opener does
        // not hang on the caller's pointer.
        const std::string name = user;
        refhost::ArchiveStream stream(sharePaths, [name](const std::string& sharePath) {
            refhost::UniqueFd file;
            const Json::Value reply =
                testsupport::TestCallPool().Run(refhost::ArchiveFileCall(sharePath, name, "test-session"), &file).Document();
            // A refused download must reach the stream as an invalid descriptor; that is how the
            // opener reports that a file cannot be had.
            if (!reply["success"].asBool()) {
                file.Reset();
            }
            return file;
        }, 5.0);
        return stream.WriteTo(sink);
    }

    // Gathers the whole archive in memory through a sink that accepts everything, so a false
    // result in whole comes from the files and not from the sink. The bytes written before a
    // failure are still returned.
    std::string Zip(const std::vector<std::string>& sharePaths, bool* whole = nullptr)
    {
        std::string zip;
        const bool done = Stream(sharePaths, [&zip](const char* data, std::size_t size) {
            zip.append(data, size);
            return true;
        });
        if (whole != nullptr) {
            *whole = done;
        }
        return zip;
    }

    // Declared before host, so it is destroyed after it: the folder outlives the host that serves
    // it.
    TempDir dir;
    std::unique_ptr<testsupport::ModuleHost> host;
};

// The names are relative to /photo/a, the deepest folder common to the three paths, which is why
// the two files called IMG_1.jpg do not collide: one becomes "sub/IMG_1.jpg".
TEST_F(ArchiveServiceTest, EntriesAreTheFilesByteForByte)
{
    const std::vector<std::string> paths = {"/photo/a/IMG_1.jpg", "/photo/a/IMG_2.jpg",
                                            "/photo/a/sub/IMG_1.jpg"};
    const Json::Value checked = Check(HexList(paths));
    ASSERT_TRUE(checked["success"].asBool()) << checked.toStyledString();
    EXPECT_EQ(checked["data"]["file_name"].asString(), "trip.zip");
    EXPECT_EQ(checked["data"]["files"].asInt(), 3);

    bool whole = false;
    const std::string zip = Zip(paths, &whole);
    ASSERT_TRUE(whole);
    const std::map<std::string, std::string> entries = Unzip(zip);
    const std::map<std::string, std::string> expected = {
        {"IMG_1.jpg", std::string("\xFF\xD8\xFF first", 10)},
        {"IMG_2.jpg", std::string(300000, 'x') + "second"},
        {"sub/IMG_1.jpg", "nested"},
    };
    EXPECT_EQ(entries, expected);
    // Stored, not compressed: the archive is longer than the bytes in it.
    EXPECT_GT(zip.size(), 300000u + 16u);
}

// Here the parameter is one string holding JSON, such as ["2f70..."], instead of a JSON array; the
// service has to parse it before it decodes the hex.
TEST_F(ArchiveServiceTest, PathsMayComeAsTheTextAFormSends)
{
    const Json::Value checked = Check(Json::Value("[\"" + testsupport::Hex("/photo/a/IMG_1.jpg") + "\"]"));
    EXPECT_TRUE(checked["success"].asBool()) << checked.toStyledString();
}

struct RefusalCase {
    const char* what;
    std::vector<std::string> paths;
    const char* user;
    int code;
    const char* named;  // the path the error names
};

// gtest prints a parameter with this operator, so a failing case is reported by its description.
std::ostream& operator<<(std::ostream& out, const RefusalCase& c)
{
    return out << c.what;
}

class ArchiveRefusalTest : public ArchiveServiceTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each row fails for one reason. The dot-dot path would resolve to a file that exists and that
// alice may read, so its refusal is for the form of the path. In the first row the good file comes
// first, and the error must still name the second.
const RefusalCase kRefusals[] = {
    {"a missing file among others", {"/photo/a/IMG_1.jpg", "/photo/a/gone.jpg"}, "alice", 105,
     "/photo/a/gone.jpg"},
    {"list right only", {"/photo/a/IMG_1.jpg"}, "bob", 105, "/photo/a/IMG_1.jpg"},
    {"a folder", {"/photo/a/sub"}, "alice", 410, "/photo/a/sub"},
    {"a dot-dot path", {"/photo/a/../a/IMG_1.jpg"}, "alice", 105, "/photo/a/../a/IMG_1.jpg"},
};

TEST_P(ArchiveRefusalTest, RefusesBeforeAnyByteAndNamesTheFile)
{
    const RefusalCase& c = GetParam();
    const Json::Value reply = Check(HexList(c.paths), c.user);
    EXPECT_FALSE(reply["success"].asBool());
    EXPECT_EQ(reply["error"]["code"].asInt(), c.code) << reply.toStyledString();
    EXPECT_EQ(reply["error"]["errors"]["path"].asString(), c.named);
}

INSTANTIATE_TEST_SUITE_P(Files, ArchiveRefusalTest, ::testing::ValuesIn(kRefusals));

// Two layers of rights are told apart here: the share grants nemo "rw", yet the file's mode shuts
// the user out. The last call asks for the readable file alone and succeeds, which shows that the
// refusal was about secret.jpg and not about the user.
TEST_F(ArchiveServiceTest, AFileTheUserMayNotReadUnderPosixRightsIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve another user";
    }
    const Json::Value reply = Check(HexList({"/photo/a/IMG_1.jpg", "/photo/a/secret.jpg"}), "nemo");
    EXPECT_EQ(reply["error"]["code"].asInt(), 105) << reply.toStyledString();
    EXPECT_EQ(reply["error"]["errors"]["path"].asString(), "/photo/a/secret.jpg");
    EXPECT_TRUE(Check(HexList({"/photo/a/IMG_1.jpg"}), "nemo")["success"].asBool());
}

// The reason is compared word for word with the reply, so a change of the service's wording has to
// be made here as well.
struct BadPathsCase {
    const char* what;
    Json::Value paths;
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const BadPathsCase& c)
{
    return out << c.what;
}

// A function, because several values have to be built up step by step before they can stand in the
// list.
std::vector<BadPathsCase> BadPathsCases()
{
    Json::Value tooMany(Json::arrayValue);
    // The bound is inclusive, which makes 10,001 paths, one more than the limit. They are all the
    // same path, so repeats count towards it.
    for (int i = 0; i <= 10000; ++i) {
        tooMany.append(testsupport::Hex("/photo/a/IMG_1.jpg"));
    }
    Json::Value number(Json::arrayValue);
    number.append(7);
    Json::Value badHex(Json::arrayValue);
    // Three digits: the last byte is only half there, so the text cannot be decoded.
    badHex.append("2f7");
    Json::Value empty(Json::arrayValue);
    empty.append("");
    return {
        {"missing", Json::Value(), "missing"},
        {"an object", Json::Value(Json::objectValue), "not a JSON array"},
        {"a text that is no JSON", Json::Value("[2f"), "not a JSON array"},
        {"an empty array", Json::Value(Json::arrayValue), "empty"},
        {"more than 10,000", tooMany, "more than 10000 paths"},
        {"a number in the array", number, "not a hex share path"},
        {"odd hex", badHex, "not a hex share path"},
        {"an empty text", empty, "not a hex share path"},
    };
}

class ArchiveBadPathsTest : public ArchiveServiceTest,
                            public ::testing::WithParamInterface<BadPathsCase> {};

TEST_P(ArchiveBadPathsTest, IsRefusedWithTheReason)
{
    const Json::Value reply = Check(GetParam().paths);
    EXPECT_EQ(reply["error"]["code"].asInt(), 400) << reply.toStyledString();
    EXPECT_EQ(reply["error"]["errors"]["name"].asString(), "paths");
    EXPECT_EQ(reply["error"]["errors"]["reason"].asString(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Values, ArchiveBadPathsTest, ::testing::ValuesIn(BadPathsCases()));

TEST_F(ArchiveServiceTest, AFileGoneWhileStreamingEndsTheArchiveWithoutItsDirectory)
{
    const std::vector<std::string> paths = {"/photo/a/IMG_1.jpg", "/photo/a/IMG_2.jpg"};
    ASSERT_TRUE(Check(HexList(paths))["success"].asBool());
    // Removed after the check has passed, so the failure can only show up when the stream comes to
    // open its second file.
    unlink((dir / "photo/a/IMG_2.jpg").c_str());
    bool whole = true;
    const std::string zip = Zip(paths, &whole);
    EXPECT_FALSE(whole);
    // No end-of-central-directory record: no reader takes it for whole.
    EXPECT_EQ(zip.find(std::string("PK\x05\x06", 4)), std::string::npos);
}

// Descriptors and folder entries are counted before and after a broken-off stream; equal figures
// mean that neither a file nor a temporary was left.
TEST_F(ArchiveServiceTest, ASinkThatFailsEndsTheArchiveAndLeavesNothingOpenOrBehind)
{
    // The first calls set up what stays (the kept call process, its watch).
    (void)Zip({"/photo/a/IMG_1.jpg"});
    const int before = OpenDescriptors();
    const std::vector<std::string> tmpBefore = FolderEntries(dir.Path());
    std::size_t delivered = 0;
    // The large file comes first, so the sink refuses in the middle of an entry: it returns false
    // from the chunk that brings the total to 100,000 bytes or more.
    const bool whole = Stream({"/photo/a/IMG_2.jpg", "/photo/a/IMG_1.jpg"},
                              [&delivered](const char*, std::size_t size) {
                                  delivered += size;
                                  return delivered < 100000;
                              });
    EXPECT_FALSE(whole);
    EXPECT_LT(delivered, 400000u);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(FolderEntries(dir.Path()), tmpBefore);
}

TEST_F(ArchiveServiceTest, AnArchivePastFourGibibytesIsZip64)
{
    // A sparse file: 4 GiB and a few bytes that take no room on disk.
    const std::string big = dir / "photo/a/big.raw";
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 4,294,971,392 bytes, just past the 4,294,967,295 that a 32-bit ZIP field can hold. The cast
    // comes before the shift because 4 << 30 does not fit an int.
    const off_t size = (off_t(4) << 30) + 4096;
    ASSERT_EQ(ftruncate(fd, size), 0);
    // Written over the last three bytes, so the size stays as set and the file ends in real data.
    ASSERT_EQ(pwrite(fd, "end", 3, size - 3), 3);
    close(fd);

    long long total = 0;
    std::string tail;
    const bool whole = Stream({"/photo/a/IMG_1.jpg", "/photo/a/big.raw"},
                              [&](const char* data, std::size_t n) {
                                  total += static_cast<long long>(n);
                                  tail.append(data, n);
                                  // Keeps memory bounded while more than 4 GiB pass by: beyond 1
                                  // MiB the buffer is cut to its last 65,536 bytes. The closing
                                  // records of a two-entry archive are far shorter than that, so
                                  // they are never lost to the cut.
                                  if (tail.size() > (1u << 20)) {
                                      tail.erase(0, tail.size() - 65536);
                                  }
                                  return true;
                              });
    ASSERT_TRUE(whole);
    EXPECT_GT(total, static_cast<long long>(size));
    // The ZIP64 end of central directory record and its locator.
    EXPECT_NE(tail.find(std::string("PK\x06\x06", 4)), std::string::npos);
    EXPECT_NE(tail.find(std::string("PK\x06\x07", 4)), std::string::npos);
    // ZIP64 adds its records in front of the classic end record and does not replace it, so all
    // three signatures must be there.
    EXPECT_NE(tail.find(std::string("PK\x05\x06", 4)), std::string::npos);
}

struct NamesCase {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> names;
};

std::ostream& operator<<(std::ostream& out, const NamesCase& c)
{
    return out << c.what;
}

class ArchiveNamesTest : public ::testing::TestWithParam<NamesCase> {};

// The common folder is dropped, but paths from two shares keep the share's name. Repeats are
// numbered before the extension. Each invalid byte becomes one underscore, while the two-byte
// control character U+0085 becomes a single one. Its literal is split because "\x85b" would be
// read as one longer hex escape.
const NamesCase kNames[] = {
    {"one folder", {"/photo/a/x.jpg", "/photo/a/y.jpg"}, {"x.jpg", "y.jpg"}},
    {"below the common folder", {"/photo/a/x.jpg", "/photo/a/b/x.jpg"}, {"x.jpg", "b/x.jpg"}},
    {"two shares", {"/photo/x.jpg", "/home/x.jpg"}, {"photo/x.jpg", "home/x.jpg"}},
    {"a name twice", {"/photo/x.jpg", "/photo/x.jpg", "/photo/x.jpg"},
     {"x.jpg", "x (2).jpg", "x (3).jpg"}},
    {"control characters", {"/photo/a\nb\x1b.jpg"}, {"a_b_.jpg"}},
    {"a backslash and dot-dots", {"/photo/..\\x.jpg", "/photo/../y"}, {"..\\x.jpg", "_/y"}},
    {"not UTF-8", {std::string("/photo/\xff\xfe.jpg")}, {"__.jpg"}},
    {"a second-set control", {"/photo/a\xc2\x85" "b.jpg"}, {"a_b.jpg"}},
};

TEST_P(ArchiveNamesTest, AreSafeRelativeAndUnique)
{
    std::vector<std::string> expected = GetParam().names;
    // A backslash never stands in a name.
    for (std::string& name : expected) {
        // The table keeps the backslash as the input has it; after this loop "..\x.jpg" is
        // expected as ".._x.jpg".
        for (char& c : name) {
            c = c == '\\' ? '_' : c;
        }
    }
    EXPECT_EQ(refhost::ArchiveEntryNames(GetParam().paths), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, ArchiveNamesTest, ::testing::ValuesIn(kNames));

}  // namespace
