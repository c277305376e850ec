// The program's getpwuid: a process that runs as one user for good answers
// look-ups of its own user id from one look-up, found or not; everything
// else is the C library's answer.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// The C library's own answer for uid: the account's name, or "" for none.
std::string NameOf(uid_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    char strings[4096];
    if (getpwuid_r(uid, &entry, strings, sizeof strings, &found) != 0 || found == nullptr) {
        return "";
    }
    return found->pw_name;
}

// A user id no account has.
uid_t UnknownUid()
{
    uid_t uid = 54321;
    while (!NameOf(uid).empty()) {
        ++uid;
    }
    return uid;
}

// Runs check in a child that has become uid for good; its exit status: 0
// when check held, 1 when it did not, 2 when the child could not switch.
int AsUserForGood(uid_t uid, const std::function<bool()>& check)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        _exit(check() ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(OwnAccountEntryTest, RootGetsTheLibrarysAnswer)
{
    const passwd* entry = getpwuid(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->pw_name), NameOf(0));
}

TEST(OwnAccountEntryTest, AUserForGoodLooksItselfUpOnce)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    const uid_t nobody = 65534;
    const std::string name = NameOf(nobody);
    if (name.empty()) {
        GTEST_SKIP() << "no account of uid 65534 on this machine";
    }
    EXPECT_EQ(AsUserForGood(nobody,
                            [&] {
                                // Its own entry is not the C library's
                                // storage, which the look-up of root
                                // overwrites.
                                const passwd* own = getpwuid(nobody);
                                const passwd* root = getpwuid(0);
                                return own != nullptr && root != nullptr &&
                                       NameOf(0) == root->pw_name && name == own->pw_name &&
                                       own->pw_uid == nobody && getpwuid(nobody) == own;
                            }),
              0);
}

TEST(OwnAccountEntryTest, AUserNoAccountHasIsFoundMissingEveryTime)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    const uid_t unknown = UnknownUid();
    EXPECT_EQ(AsUserForGood(unknown,
                            [&] {
                                return getpwuid(unknown) == nullptr &&
                                       getpwuid(unknown) == nullptr &&
                                       getpwuid(0) != nullptr;
                            }),
              0);
}

}  // namespace
