// Share "photo" for two users with real, distinct ids (so only as root), with
// the folders that tell the system's rights from the configuration's levels:
// alice ("rw") owns photo/alice (private.jpg) behind 0700, photo/rootonly
// (root.jpg) is root's behind 0700, and bob has "list".
#pragma once

#include "support/test_host.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes the two folders under root and sets config to the host
// configuration (code page 42); call through ASSERT_NO_FATAL_FAILURE.
inline void WriteTwoUserShare(const testsupport::TempDir& root, uid_t alice, uid_t bob,
                              Json::Value* config)
{
    root.WriteFile("photo/alice/private.jpg", "secret");
    ASSERT_EQ(chown((root / "photo/alice").c_str(), alice, alice), 0);
    ASSERT_EQ(chmod((root / "photo/alice").c_str(), 0700), 0);
    root.WriteFile("photo/rootonly/root.jpg", "root");
    ASSERT_EQ(chmod((root / "photo/rootonly").c_str(), 0700), 0);

    Json::Value rw;
    rw["photo"] = "rw";
    Json::Value list;
    list["photo"] = "list";
    *config = Json::Value();
    (*config)["codepage"] = 42;
    (*config)["shares"].append(testsupport::Share("photo", root / "photo"));
    (*config)["users"].append(testsupport::UserWithIds("alice", alice, alice, rw));
    (*config)["users"].append(testsupport::UserWithIds("bob", bob, bob, list));
}
