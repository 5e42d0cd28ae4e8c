// The host's identity file: one per room, kept across restarts, locked while a host runs.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../engine/wait.hpp"
#include "net/host_identity.hpp"

namespace {

namespace fs = std::filesystem;

// Each test works in a folder of its own, named from the process id and the test's name, so tests
// run side by side never meet each other's files or locks.
class HostIdentityFiles : public testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("pellwick-identity-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name()) /
                 "pellwick";
        // What an earlier process with the same id left behind goes first. The folder is not made
        // here: the tests need to begin without it, either to have a claim make it or to put
        // something else at its path.
        fs::remove_all(folder.parent_path());
    }
    void TearDown() override { fs::remove_all(folder.parent_path()); }

    // A file that cannot be opened reads as an empty string, just as an empty file does.
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Makes the missing parent folders and overwrites what the file held. The stream is a
    // temporary, closed at the end of its statement, so the text is in the file before a claim
    // looks at it.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // The nine permission bits without the file type: 0100600 gives 0600. If stat fails, the
    // zeroed struct gives 0, which matches no mode expected here. It follows links, unlike the
    // lstat used where the kind of file matters.
    static unsigned mode_of(const fs::path& file) {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path folder;
};

// The length has to be checked as well, because a search for a character outside the set finds
// none in an empty or short string either.
bool is_secret(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(HostIdentityFiles, ARestartedHostIsTheSamePeerAndASecondHostIsTurnedAway) {
    std::string secret;
    {
        // This claim is held until the inner block ends, and its destruction stands for the host
        // stopping. The claims on both rooms below are therefore made while it is still held.
        auto first = net::claim_host_identity(folder, "meadow");
        ASSERT_TRUE(first.identity.has_value()) << first.note;
        EXPECT_EQ(first.note, "");
        EXPECT_TRUE(first.changes.empty());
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
        // Made while the first room is still claimed, so it also shows that the lock is on one
        // room and not on the whole folder.
        ASSERT_TRUE(other.identity.has_value());
        EXPECT_NE(other.identity->secret(), secret);
    }
    // Once the first host has stopped, the next one is the same peer again.
    auto again = net::claim_host_identity(folder, "meadow");
    ASSERT_TRUE(again.identity.has_value()) << again.note;
    EXPECT_EQ(again.identity->secret(), secret);
    EXPECT_EQ(again.note, "");
    EXPECT_TRUE(again.changes.empty()) << "nothing to change in a file it wrote itself";
}

TEST_F(HostIdentityFiles, WhatIsNotAnIdentityOfTheRoomIsSetAsideAndReplaced) {
    // It has the form of a valid secret, so a claim that returns it took it from the file, and one
    // that returns another made its own.
    const std::string kept = std::string(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        bool taken_up;
    };
    // The refused JSON texts each differ from the accepted one in a single respect: the room, the
    // case of the letters, or the length (3 characters, not 64).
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
        // Clears the copy set aside by the case before; with it still there, the next copy would
        // get a numbered name instead of plain .broken. The claim of that case has already ended
        // with its pass of the loop.
        fs::remove_all(folder);
        const fs::path file = net::host_identity_file(folder, "meadow");
        write(file, c.text);
        ::chmod(file.c_str(), 0644);
        auto claim = net::claim_host_identity(folder, "meadow");
        ASSERT_TRUE(claim.identity.has_value()) << claim.note;
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(claim.note, "");
        // The file is open to others (0644) in the refused cases too, yet only its replacement is
        // reported there, not its mode as a second change.
        ASSERT_EQ(claim.changes.size(), 1u) << "each change said in one line";
        const std::string& said = claim.changes[0];
        if (c.taken_up) {
            EXPECT_EQ(claim.identity->secret(), kept);
            EXPECT_EQ(said, file.string() + " was open to other users (mode 0644): now to its owner only (mode 0600)");
            EXPECT_FALSE(fs::exists(file.string() + ".broken"));
        } else {
            EXPECT_TRUE(is_secret(claim.identity->secret()));
            EXPECT_NE(claim.identity->secret(), kept);
            EXPECT_EQ(read(file.string() + ".broken"), c.text) << "kept for the operator";
            EXPECT_EQ(said, file.string() + " held no identity of room meadow: kept as " + file.string() +
                                ".broken, and a new identity made");
            EXPECT_NE(read(file).find(claim.identity->secret()), std::string::npos);
        }
    }
}

TEST_F(HostIdentityFiles, AFolderThatCannotBeMadeLeavesAnIdentityForThisRunOnly) {
    // A regular file at the folder's path makes creating the folder fail for every user, whereas
    // permission bits would not stop a test run as root.
    write(folder, "a file where the folder should be");
    auto claim = net::claim_host_identity(folder, "meadow");
    ASSERT_TRUE(claim.identity.has_value());
    EXPECT_TRUE(is_secret(claim.identity->secret()));
    // An empty path is how an identity says that it is not kept on disk.
    EXPECT_TRUE(claim.identity->file().empty());
    EXPECT_NE(claim.note.find("this run only"), std::string::npos) << claim.note;

    auto nowhere = net::claim_host_identity({}, "meadow");
    ASSERT_TRUE(nowhere.identity.has_value());
    EXPECT_TRUE(nowhere.identity->file().empty());
    EXPECT_NE(nowhere.note.find("this run only"), std::string::npos) << nowhere.note;
}

// Whatever sits in the file's place and is not a regular file is never read nor waited on: it is
// set aside as it is, and a new identity is kept in its place.
TEST_F(HostIdentityFiles, OnlyARegularFileIsRead) {
    // It lies beside the folder, not in it, so emptying the folder before each case leaves it
    // alone and it can still be compared after the loop.
    const fs::path elsewhere = folder.parent_path() / "elsewhere.json";
    // A valid identity of the very room claimed: if the link were followed, it would be taken up,
    // and the checks for a copy set aside would fail.
    const std::string kept = R"({"room":"meadow","secret":")" + std::string(64, 'a') + R"("})";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* kind;
        // The file type bits expected of the copy set aside, which show that the thing itself was
        // moved and not a regular file made from it.
        mode_t type;
        const char* inside;  // a file in the folder set aside, which stays as it was
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& file) { write(file / "inside", "the operator's"); }, "a folder", S_IFDIR,
         "inside"},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "a FIFO", S_IFIFO,
         nullptr},
        {"a link to an identity",
         [&](const fs::path& file) {
             write(elsewhere, kept);
             fs::create_symlink(elsewhere, file);
         },
         "a symbolic link", S_IFLNK, nullptr},
        {"a link to nothing", [&](const fs::path& file) { fs::create_symlink(folder / "nothing", file); },
         "a symbolic link", S_IFLNK, nullptr},
        {"a socket",
         [](const fs::path& file) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Strictly less, so that the terminating zero fits too when strcpy copies the path.
             ASSERT_LT(file.string().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, file.c_str());
             // Binding is what creates the socket's entry in the folder; the entry stays after the
             // descriptor is closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "a socket", S_IFSOCK, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        // Needed because mkfifo, create_symlink and bind do not make missing parent folders.
        fs::create_directories(folder);
        const fs::path file = net::host_identity_file(folder, "meadow");
        c.make(file);

        // A claim that waits on what it opens is let go once the test's patience is out (a FIFO
        // opened for writing and closed again ends its wait), so that it fails rather than hangs.
        std::optional<net::HostIdentityClaim> claim;
        // Lets the test thread ask whether the claim has returned without touching the claim
        // itself, which the other thread may still be writing.
        std::atomic<bool> done = false;
        std::thread claiming([&] {
            claim = net::claim_host_identity(folder, "meadow");
            done = true;
        });
        if (!test_support::poll_until(test_support::PATIENCE, [&] { return done.load(); })) {
            ADD_FAILURE() << "the claim waited on " << c.name;
            ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
        }
        // The claim may be read only from here on. Nothing between the thread's start and this
        // join may return early, as a fatal assertion would: destroying a thread that is still
        // joinable ends the whole process.
        claiming.join();

        ASSERT_TRUE(claim->identity.has_value()) << claim->note;
        EXPECT_EQ(claim->identity->file(), file);
        EXPECT_EQ(claim->note, "");
        ASSERT_EQ(claim->changes.size(), 1u);
        EXPECT_EQ(claim->changes[0], file.string() + " is " + c.kind + ", not a regular file: kept as " +
                                         file.string() + ".broken, and a new identity made");
        struct stat aside {};
        // With lstat a link is seen as itself; stat would report the type of its target, and would
        // fail for the link to nothing.
        ASSERT_EQ(::lstat((file.string() + ".broken").c_str(), &aside), 0);
        EXPECT_EQ(aside.st_mode & S_IFMT, c.type) << "set aside as it was";
        if (c.inside) {
            EXPECT_EQ(read(file.string() + ".broken/" + c.inside), "the operator's");
        }
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_NE(read(file).find(claim->identity->secret()), std::string::npos);
    }
    EXPECT_EQ(read(elsewhere), kept) << "what a link led to is left as it was";
}

// Each copy set aside keeps a name of its own: a later one never replaces an earlier one.
TEST_F(HostIdentityFiles, NoCopySetAsideIsEverReplaced) {
    const fs::path file = net::host_identity_file(folder, "meadow");
    const auto copy = [&](const std::string& suffix) { return fs::path(file.string() + suffix); };
    const std::string texts[] = {"the first", "the second", "the third"};
    // Each pass puts unusable text where the last claim wrote its identity. That claim ends with
    // its pass, so the room is free again for the next one.
    for (const auto& text : texts) {
        write(file, text);
        const auto claim = net::claim_host_identity(folder, "meadow");
        ASSERT_TRUE(claim.identity.has_value()) << claim.note;
    }
    EXPECT_EQ(read(copy(".broken")), "the first");
    EXPECT_EQ(read(copy(".broken-2")), "the second");
    EXPECT_EQ(read(copy(".broken-3")), "the third");

    // A name taken by anything, the operator's own files included, is passed over.
    fs::remove(copy(".broken-2"));
    // Now .broken-2 is free while .broken-3 and .broken-4 are taken, so the copy must go to the
    // first gap and not after the highest number.
    write(copy(".broken-4"), "the operator's");
    write(file, "the fourth");
    auto claim = net::claim_host_identity(folder, "meadow");
    ASSERT_TRUE(claim.identity.has_value()) << claim.note;
    ASSERT_EQ(claim.changes.size(), 1u);
    // The comma ends the name, so that .broken-20, for one, would not pass for .broken-2.
    EXPECT_NE(claim.changes[0].find("kept as " + copy(".broken-2").string() + ","), std::string::npos)
        << claim.changes[0];
    EXPECT_EQ(read(copy(".broken-2")), "the fourth");
    EXPECT_EQ(read(copy(".broken-4")), "the operator's");

    // With every name taken, nothing is replaced nor moved: the identity lasts this run only.
    claim = {};
    // With .broken and the numbers 2 to 4 already there, this fills the last of the 100 names: the
    // plain one and 2 to 100.
    for (int n = 5; n <= 100; ++n) write(copy(".broken-" + std::to_string(n)), "taken");
    write(file, "the last");
    // The previous claim had to be emptied before this, since a room still held gives a second
    // claim no identity at all, not one for this run.
    claim = net::claim_host_identity(folder, "meadow");
    ASSERT_TRUE(claim.identity.has_value());
    EXPECT_TRUE(claim.identity->file().empty());
    EXPECT_NE(claim.note.find("this run only"), std::string::npos) << claim.note;
    EXPECT_EQ(read(file), "the last");
    EXPECT_EQ(read(copy(".broken-100")), "taken");
}

TEST(HostIdentityFileName, EveryRoomIdIsOneFileOfTheFolder) {
    const fs::path folder = "/state/pellwick";
    struct Case {
        std::string room;
        std::string name;
    };
    // Bytes that could not stand in a plain file name become % and two hex digits, one byte at a
    // time, so the two UTF-8 bytes of é give %C3%A9. Dots stay as they are: ".." between "host-"
    // and ".json" gives "host-...json". With each slash written as %2F, "../../etc/passwd" remains
    // a single name inside the folder.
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
    // A hundred slashes also come to 300 bytes once encoded, so it is the content of the id, not
    // its length, that must tell the two names apart.
    EXPECT_NE(file, net::host_identity_file(folder, std::string(100, '/')));
}
