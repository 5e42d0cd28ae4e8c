// The host's identity file: one per room, kept across restarts, locked while a host runs.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/host_identity.hpp"

namespace {

namespace fs = std::filesystem;

class HostIdentityFiles : public testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("pellwick-identity-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name()) /
                 "pellwick";
        fs::remove_all(folder.parent_path());
    }
    void TearDown() override { fs::remove_all(folder.parent_path()); }

    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    static unsigned mode_of(const fs::path& file) {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path folder;
};

bool is_secret(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(HostIdentityFiles, ARestartedHostIsTheSamePeerAndASecondHostIsTurnedAway) {
    std::string secret;
    {
        auto first = net::claim_host_identity(folder, "meadow");
        ASSERT_TRUE(first.identity.has_value()) << first.note;
        EXPECT_EQ(first.note, "");
        secret = first.identity->secret();
        EXPECT_TRUE(is_secret(secret)) << secret;
        EXPECT_EQ(first.identity->file(), folder / "host-meadow.json");
        EXPECT_EQ(mode_of(first.identity->file()), 0600u) << "only its owner may read it";
        EXPECT_NE(read(first.identity->file()).find(secret), std::string::npos);

        // While it runs, a second host of the room on this machine gets nothing, and is told why.
        auto second = net::claim_host_identity(folder, "meadow");
        EXPECT_FALSE(second.identity.has_value());
        EXPECT_NE(second.note.find("Another host of room meadow is running on this machine"), std::string::npos)
            << second.note;
        // Another room is another identity.
        auto other = net::claim_host_identity(folder, "pond");
        ASSERT_TRUE(other.identity.has_value());
        EXPECT_NE(other.identity->secret(), secret);
    }
    // Once the first host has stopped, the next one is the same peer again.
    auto again = net::claim_host_identity(folder, "meadow");
    ASSERT_TRUE(again.identity.has_value()) << again.note;
    EXPECT_EQ(again.identity->secret(), secret);
    EXPECT_EQ(again.note, "");
}

TEST_F(HostIdentityFiles, WhatIsNotAnIdentityOfTheRoomIsSetAsideAndReplaced) {
    const std::string kept = std::string(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        bool taken_up;
    };
    const Case cases[] = {
        {"an identity of the room", R"({"room":"meadow","secret":")" + kept + R"("})", true},
        {"not JSON", "secret=" + kept, false},
        {"empty", "", false},
        {"another room's", R"({"room":"pond","secret":")" + kept + R"("})", false},
        {"a secret in capitals", R"({"room":"meadow","secret":")" + std::string(64, 'A') + R"("})", false},
        {"a short secret", R"({"room":"meadow","secret":"abc"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        const fs::path file = net::host_identity_file(folder, "meadow");
        write(file, c.text);
        ::chmod(file.c_str(), 0644);
        auto claim = net::claim_host_identity(folder, "meadow");
        ASSERT_TRUE(claim.identity.has_value()) << claim.note;
        EXPECT_EQ(mode_of(file), 0600u);
        if (c.taken_up) {
            EXPECT_EQ(claim.identity->secret(), kept);
            EXPECT_EQ(claim.note, "");
            EXPECT_FALSE(fs::exists(file.string() + ".broken"));
        } else {
            EXPECT_TRUE(is_secret(claim.identity->secret()));
            EXPECT_NE(claim.identity->secret(), kept);
            EXPECT_EQ(read(file.string() + ".broken"), c.text) << "kept for the operator";
            EXPECT_NE(claim.note.find(".broken"), std::string::npos) << claim.note;
            EXPECT_NE(read(file).find(claim.identity->secret()), std::string::npos);
        }
    }
}

TEST_F(HostIdentityFiles, AFolderThatCannotBeMadeLeavesAnIdentityForThisRunOnly) {
    write(folder, "a file where the folder should be");
    auto claim = net::claim_host_identity(folder, "meadow");
    ASSERT_TRUE(claim.identity.has_value());
    EXPECT_TRUE(is_secret(claim.identity->secret()));
    EXPECT_TRUE(claim.identity->file().empty());
    EXPECT_NE(claim.note.find("this run only"), std::string::npos) << claim.note;

    auto nowhere = net::claim_host_identity({}, "meadow");
    ASSERT_TRUE(nowhere.identity.has_value());
    EXPECT_TRUE(nowhere.identity->file().empty());
    EXPECT_NE(nowhere.note.find("this run only"), std::string::npos) << nowhere.note;
}

TEST(HostIdentityFileName, EveryRoomIdIsOneFileOfTheFolder) {
    const fs::path folder = "/state/pellwick";
    struct Case {
        std::string room;
        std::string name;
    };
    const Case cases[] = {
        {"3f2b7c1e-0a4d-4e5f-8a9b-1c2d3e4f5a6b", "host-3f2b7c1e-0a4d-4e5f-8a9b-1c2d3e4f5a6b.json"},
        {"a/b c", "host-a%2Fb%20c.json"},
        {"..", "host-...json"},
        {"../../etc/passwd", "host-..%2F..%2Fetc%2Fpasswd.json"},
        {"caf\xC3\xA9", "host-caf%C3%A9.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(net::host_identity_file(folder, c.room), folder / c.name);
    }
    // An id too long for a file name is named by a hash of it, the same each time.
    const std::string long_id(100, ' ');  // 300 bytes once encoded
    const fs::path file = net::host_identity_file(folder, long_id);
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_LT(file.filename().string().size(), 64u);
    EXPECT_EQ(file, net::host_identity_file(folder, long_id));
    EXPECT_NE(file, net::host_identity_file(folder, std::string(100, '/')));
}
