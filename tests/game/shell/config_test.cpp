/*
 * Pins down how the game's settings travel between an AppConfig record, its TOML text and the file
 * on disk. The text tests run format_config and parse_config against each other with exact
 * expected strings, so a change in number, string or key-order formatting shows up at once. The
 * file tests share the ConfigFiles fixture, which points XDG_CONFIG_HOME at a private folder
 * before load_config or save_config runs; they check the bytes on disk, leftovers in the folder
 * and what is printed on stderr. The last test covers turning the two hat ids into enum values and
 * network numbers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/config.hpp"

namespace fs = std::filesystem;

namespace {

// The long fraction is 0.003f widened to double and written with the fewest digits that give that
// double back; the float's own shortest form would be just 0.003. Unset hat ids have no line at
// all.
const std::string DEFAULT_TEXT =
    "quality = \"Medium\"\n"
    "player_name = \"\"\n"
    "avatar_index = 0\n"
    "signaling_url = \"ws://127.0.0.1:3536\"\n"
    "volume = 1.0\n"
    "mouse_sensitivity = 0.003000000026077032\n"
    "\n"
    "[window]\n"
    "width = 1280.0\n"
    "height = 720.0\n"
    "mode = \"Windowed\"\n";

// A valid window table to append to test texts. It goes last because in TOML the keys after a
// [window] header belong to that table. Its 800 by 600 differs from the default 1280 by 720, so a
// comparison with the defaults shows whether anything was taken from the file.
const std::string WINDOW = "[window]\nwidth = 800\nheight = 600\nmode = \"Windowed\"\n";

// Gives each test an empty config root and the paths inside it. The pellwick folder below the root
// is not created here, so tests can check who creates it.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder.
        root_ = fs::temp_directory_path() / ("pellwick-config-" + std::to_string(getpid()));
        // A run that ended early may have left files under the same process id, and they would
        // spoil the tests that expect no file.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The path is worked out from the environment at each call, which the loop in
        // FollowsTheXdgRules relies on too, so this redirects the loads and saves that follow.
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        // Only the root gets its permissions back here. A test that locks a folder further down
        // has to unlock it itself, or remove_all may fail on the files inside.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }
    fs::path file() const { return root_ / "pellwick" / "config.toml"; }
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the next load sees the whole text. Binary mode keeps the bytes exactly as given.
        std::ofstream(file(), std::ios::binary) << text;
    }
    fs::path broken() const { return root_ / "pellwick" / "config.toml.broken"; }
    // Returns the raw bytes. A file that cannot be opened gives an empty string, the same as an
    // empty file, so a test that must tell them apart needs fs::exists.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string read() const { return read_file(file()); }
    fs::path root_;
};

}  // namespace

// XDG_CONFIG_HOME counts only when it holds an absolute path; unset, empty or relative, it gives
// way to .config under HOME. With neither variable known the path starts at the current folder.
TEST(ConfigPath, FollowsTheXdgRules) {
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"xdg set", "/x/cfg", "/home/u", "/x/cfg/pellwick/config.toml"},
        {"xdg empty", "", "/home/u", "/home/u/.config/pellwick/config.toml"},
        {"xdg relative is ignored", "rel", "/home/u", "/home/u/.config/pellwick/config.toml"},
        {"xdg unset", nullptr, "/home/u", "/home/u/.config/pellwick/config.toml"},
        {"nothing known", nullptr, nullptr, "./pellwick/config.toml"},
    };
    // Copied into a string before the loop, because setenv and unsetenv may invalidate the pointer
    // that getenv returned.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null entry stands for a variable that is absent, which is a different case from one
        // set to the empty string.
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(config_path(), fs::path(c.expected));
    }
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(ConfigText, DefaultRecordIsWrittenAsTheElevenLines) {
    EXPECT_EQ(format_config(AppConfig{}), DEFAULT_TEXT);
}

// Numbers are written without an exponent and with at least one digit after the point, so TOML
// reads them back as floats: 1.0f gives 1.0 and 1e-5f gives 0.000009999999747378752. The digits
// are those of the float widened to double, which is why 1e20f does not end in zeros only.
TEST(ConfigText, FloatsAreShortestPositionalDecimals) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1280.0f, "1280.0"},
        {1.0f, "1.0"},
        {0.003f, "0.003000000026077032"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-2.5f, "-2.5"},
        {1e20f, "100000002004087730000.0"},
        {1e-5f, "0.000009999999747378752"},
        {3.4028234663852886e38f, "340282346638528860000000000000000000000.0"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {NAN, "nan"},
        {-NAN, "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppConfig config;
        config.volume = c.value;
        std::string text = format_config(config);
        // The key in front and the line feed behind tie the match to the whole value; without the
        // line feed, 1.0 would also match the start of a longer number.
        EXPECT_NE(text.find(std::string("volume = ") + c.text + "\n"), std::string::npos) << text;
        auto back = parse_config(text);
        ASSERT_TRUE(back.has_value());
        // NaN compares unequal to itself, so it needs its own check. Its sign is not kept: both
        // NAN and -NAN are written as nan.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(back->volume));
        } else {
            // 0.0 and -0.0 compare equal, so the value check alone would miss a lost minus sign.
            EXPECT_EQ(std::signbit(back->volume), std::signbit(c.value));
            EXPECT_EQ(back->volume, c.value);
        }
    }
}

// Plain text goes in double quotes. A double quote or backslash switches to single quotes, where
// TOML has no escapes. If the text holds a single quote as well, as in it's "both", it goes back
// to double quotes with escapes. Control characters are escaped, while other UTF-8 text stays as
// it is.
TEST(ConfigText, StringsUseTheSimplestFormThatReadsBack) {
    struct Case {
        std::string name;
        std::string line;
    };
    // The name with a zero byte is given its length, 3 + 1 + 4 = 8, because a string built from a
    // plain literal would stop at the zero.
    const Case cases[] = {
        {"Pip", "player_name = \"Pip\""},
        {"say \"hi\"", "player_name = 'say \"hi\"'"},
        {"back\\slash", "player_name = 'back\\slash'"},
        {"it's \"both\"", "player_name = \"it's \\\"both\\\"\""},
        {"tab\there", "player_name = \"tab\\there\""},
        {"two\nlines", "player_name = \"two\\nlines\""},
        {std::string("nul\0byte", 8), "player_name = \"nul\\u0000byte\""},
        {"\x7f", "player_name = \"\\u007F\""},
        {"Blümchen 🌸", "player_name = \"Blümchen 🌸\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AppConfig config;
        config.player_name = c.name;
        std::string text = format_config(config);
        EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
        auto back = parse_config(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->player_name, c.name);
    }
}

// Each field gets a value other than its default, so a field that is forgotten by the writer or
// the reader makes the comparison fail. The negative height and the volume above 1 also show that
// sizes and volume are not clamped on the way.
TEST(ConfigText, EveryFieldSurvivesARoundTrip) {
    AppConfig c;
    c.window = {1920.5f, -3.0f, AppWindowMode::BorderlessFullscreen};
    c.quality = QualityPreset::High;
    c.player_name = "Clover";
    c.avatar_index = 255;
    c.signaling_url = "ws://example.test:1/";
    c.volume = 1.75f;
    c.mouse_sensitivity = 0.0125f;
    c.hat_kind = "beanie";
    c.hat_color = "mint";
    std::string text = format_config(c);
    // The hat lines have to stand before the [window] header; after it they would be read as
    // members of the window table.
    EXPECT_NE(text.find("mouse_sensitivity = 0.012500000186264515\nhat_kind = \"beanie\"\nhat_color = \"mint\"\n\n[window]\n"),
              std::string::npos)
        << text;
    auto back = parse_config(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
    // Writing the parsed record again must give the same text, so repeated saves do not drift.
    EXPECT_EQ(format_config(*back), text);
}

TEST(ConfigText, AcceptedForms) {
    struct Case {
        const char* name;
        std::string text;
        // Builds the expected record from a default AppConfig, so a case spells out only what its
        // text changes and the keys it leaves out are checked against the defaults.
        AppConfig (*expect)();
    };
    // The window may be a table or an array in the order width, height, mode. An enum may be a
    // string or a table with one key whose value is empty, as in { Medium = [] }. Numbers beyond
    // the float range, such as 1e300, become infinity instead of an error.
    const Case cases[] = {
        {"integer size, unknown keys anywhere", "quality = \"Low\"\nextra = [1, {a = 2}]\n[window]\nwidth = 1024\nheight = 768\nmode = \"Fullscreen\"\nbogus = true\n",
         [] { AppConfig c; c.quality = QualityPreset::Low; c.window = {1024, 768, AppWindowMode::Fullscreen}; return c; }},
        {"window as an array, extra elements ignored", "window = [640, 480.5, \"Windowed\", \"x\"]\nquality = \"High\"\n",
         [] { AppConfig c; c.quality = QualityPreset::High; c.window = {640, 480.5f, AppWindowMode::Windowed}; return c; }},
        {"inline table and enum tables", "window = { width = 1.0, height = 2.0, mode = { BorderlessFullscreen = {} } }\nquality = { Medium = [] }\n",
         [] { AppConfig c; c.window = {1, 2, AppWindowMode::BorderlessFullscreen}; return c; }},
        {"avatar 255, literal strings, hat without colour", "quality = \"Medium\"\navatar_index = 255\nplayer_name = 'a\\b'\nhat_kind = \"beanie\"\n" + WINDOW,
         [] { AppConfig c; c.window = {800, 600, AppWindowMode::Windowed}; c.avatar_index = 255; c.player_name = "a\\b"; c.hat_kind = "beanie"; return c; }},
        {"byte-order mark", "\xEF\xBB\xBF" "quality = \"Medium\"\n" + WINDOW,
         [] { AppConfig c; c.window = {800, 600, AppWindowMode::Windowed}; return c; }},
        {"huge float becomes infinity", "quality = \"Medium\"\nvolume = 1e300\nmouse_sensitivity = -inf\n" + WINDOW,
         [] { AppConfig c; c.window = {800, 600, AppWindowMode::Windowed}; c.volume = INFINITY; c.mouse_sensitivity = -INFINITY; return c; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_config(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expect());
    }
}

// Parsing is all or nothing: one bad value discards the whole text instead of falling back to a
// default for that key. Only quality and window are required; the other keys may be absent but
// must be valid when present.
TEST(ConfigText, BrokenFilesGiveNothing) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The avatar index has to be a TOML integer from 0 to 255, so 256, -1 and the float 2.0 all
    // fail. The last case puts its bad bytes in a TOML comment, which shows that the encoding of
    // the whole text is checked and not just that of the values.
    const Case cases[] = {
        {"empty", ""},
        {"only a name", "player_name = \"Pip\"\n"},
        {"no window", "quality = \"Medium\"\n"},
        {"window misses mode", "quality = \"Medium\"\n[window]\nwidth = 1\nheight = 2\n"},
        {"syntax error", "quality = \"Medium\n" + WINDOW},
        {"key given twice", "quality = \"Medium\"\nquality = \"Low\"\n" + WINDOW},
        {"table given twice", "quality = \"Medium\"\n" + WINDOW + WINDOW},
        {"wrong type", "quality = \"Medium\"\nvolume = \"loud\"\n" + WINDOW},
        {"quality in lower case", "quality = \"medium\"\n" + WINDOW},
        {"avatar 256", "quality = \"Medium\"\navatar_index = 256\n" + WINDOW},
        {"avatar -1", "quality = \"Medium\"\navatar_index = -1\n" + WINDOW},
        {"avatar 2.0", "quality = \"Medium\"\navatar_index = 2.0\n" + WINDOW},
        {"name not a string", "quality = \"Medium\"\nplayer_name = 3\n" + WINDOW},
        {"window array too short", "quality = \"Medium\"\nwindow = [1, 2]\n"},
        {"enum table with two keys", "quality = { Low = {}, High = {} }\n" + WINDOW},
        {"enum table with a value", "quality = { Low = 1 }\n" + WINDOW},
        {"invalid UTF-8", "quality = \"Medium\"\nplayer_name = \"\xC3\x28\"\n" + WINDOW},
        {"overlong UTF-8", "quality = \"Medium\"\n# \xC0\xAF\n" + WINDOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_config(c.text).has_value());
    }
}

// Loading must not even create the folder, so starting the game without saving leaves no trace.
TEST_F(ConfigFiles, MissingFileGivesDefaultsAndCreatesNothing) {
    EXPECT_EQ(load_config(), AppConfig{});
    EXPECT_FALSE(fs::exists(root_ / "pellwick"));
}

TEST_F(ConfigFiles, FirstSaveCreatesTheFolderAndFileAndSavingTwiceIsStable) {
    save_config(AppConfig{});
    EXPECT_EQ(read(), DEFAULT_TEXT);
    save_config(load_config());
    EXPECT_EQ(read(), DEFAULT_TEXT);
    // Nothing but the file is left behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

// The key given twice makes the file broken as a whole, so the 800 by 600 window in it is not used
// either.
TEST_F(ConfigFiles, BrokenFileLoadsDefaultsAndStaysUntouched) {
    write("quality = \"Medium\"\nquality = \"Low\"\n" + WINDOW);
    EXPECT_EQ(load_config(), AppConfig{});
    EXPECT_EQ(read(), "quality = \"Medium\"\nquality = \"Low\"\n" + WINDOW);
}

// Covers the life of a broken file: loading gives defaults and touches nothing, the first save
// moves its content to the .broken name and prints one line, and later saves are ordinary ones.
TEST_F(ConfigFiles, ABrokenFileIsKeptBesideBeforeTheFirstSaveAndSaidOnce) {
    struct Case {
        const char* name;
        std::string text;
        const char* reason;  // part of what the player is told
    };
    // Valid settings a player would be sorry to lose. They stand before WINDOW in the texts so
    // that they stay top-level keys.
    const std::string settings = "player_name = \"Pip\"\navatar_index = 3\nvolume = 0.4\nhat_kind = \"beanie\"\n";
    const Case cases[] = {
        {"quality in lower case", "quality = \"high\"\n" + settings + WINDOW, "quality"},
        {"a typo in a key", "qualty = \"High\"\n" + settings + WINDOW, "quality"},
        {"a wrong type", "quality = \"High\"\nvolume = \"loud\"\n" + WINDOW, "volume"},
        {"a window without its mode", "quality = \"High\"\n" + settings + "[window]\nwidth = 800\nheight = 600\n",
         "window.mode"},
        {"a syntax error", "quality = \"High\n" + settings + WINDOW, "line 1"},
        {"not UTF-8", "quality = \"High\"\nplayer_name = \"\xC3\x28\"\n" + WINDOW, "UTF-8"},
        {"empty", "", "window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the .broken copy of the case before, which would otherwise fail the check that
        // loading creates none.
        fs::remove_all(root_ / "pellwick");
        write(c.text);
        EXPECT_EQ(load_config(), AppConfig{});
        EXPECT_FALSE(fs::exists(broken())) << "loading never writes";

        AppConfig changed;
        changed.player_name = "New";
        // gtest allows one stderr capture at a time, so each capture has to be collected before
        // the next one starts.
        testing::internal::CaptureStderr();
        save_config(changed);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(broken()), c.text);
        EXPECT_EQ(load_config(), changed);
        // One line feed means one line of output, which has to name the file, the copy and the
        // reason.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(file().string()), std::string::npos) << said;
        EXPECT_NE(said.find(broken().string()), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;

        // The file is readable now: later saves keep nothing more and say nothing.
        testing::internal::CaptureStderr();
        save_config(AppConfig{});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_file(broken()), c.text);
    }
}

// There is a single .broken name, so the copy is that of the latest broken file. Nothing is loaded
// between the steps, so the save itself has to look at the file it is about to replace.
TEST_F(ConfigFiles, ANewerBrokenFileReplacesTheOlderCopy) {
    write("quality = \"low\"\n" + WINDOW);
    testing::internal::CaptureStderr();
    save_config(AppConfig{});
    write("quality = \"medium\"\n" + WINDOW);
    save_config(AppConfig{});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(broken()), "quality = \"medium\"\n" + WINDOW);
    EXPECT_EQ(read(), DEFAULT_TEXT);
}

TEST_F(ConfigFiles, ABrokenFileThatCannotBeKeptIsNotReplaced) {
    write("quality = \"high\"\n" + WINDOW);
    // A folder with something in it cannot be replaced by renaming or copying a file onto it, so
    // keeping the copy fails. The save then has to give up, since going on would destroy the only
    // copy of the player's text.
    fs::create_directories(broken() / "in the way");
    testing::internal::CaptureStderr();
    save_config(AppConfig{});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(), "quality = \"high\"\n" + WINDOW);
}

TEST_F(ConfigFiles, AReadableFileIsKeptNowhere) {
    write("quality = \"High\"\n" + WINDOW);
    testing::internal::CaptureStderr();
    save_config(load_config());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(broken()));
}

// A save writes the record and not an edited copy of the old text, so keys the record has no field
// for are lost, both at top level and inside the window table.
TEST_F(ConfigFiles, UnknownKeysAreGoneAfterTheNextSave) {
    write("quality = \"High\"\nmystery = 1\n[window]\nwidth = 1024\nheight = 768\nmode = \"Windowed\"\nshade = 2\n");
    AppConfig c = load_config();
    // High is not the default, so this proves the file was really read despite its unknown keys.
    EXPECT_EQ(c.quality, QualityPreset::High);
    save_config(c);
    EXPECT_EQ(read().find("mystery"), std::string::npos);
    EXPECT_EQ(read().find("shade"), std::string::npos);
    EXPECT_NE(read().find("width = 1024.0\n"), std::string::npos);
}

TEST_F(ConfigFiles, FolderInPlaceOfTheFileIsHandledQuietly) {
    fs::create_directories(file());
    EXPECT_EQ(load_config(), AppConfig{});
    save_config(AppConfig{});  // cannot replace a folder: dropped
    EXPECT_TRUE(fs::is_directory(file()));
    // One entry, the folder itself: neither a temporary file nor a .broken copy may stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, ReadOnlyFileIsNeverReplaced) {
    write(DEFAULT_TEXT);
    // Renaming a new file over this one would need write permission on the folder only, so the
    // save has to respect the file's own missing write permission.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read);
    AppConfig changed;
    changed.player_name = "New";
    save_config(changed);
    EXPECT_EQ(load_config(), AppConfig{});
}

// A rename onto the config path would turn the link into a plain file and leave its target stale,
// and a newly created file would get default permissions. The save has to reach the target and
// carry its permissions over.
TEST_F(ConfigFiles, SaveKeepsTheFilesPermissionsAndSymlink) {
    fs::create_directories(root_ / "dotfiles");
    fs::path target = root_ / "dotfiles" / "pellwick.toml";
    std::ofstream(target) << DEFAULT_TEXT;
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(file().parent_path());
    fs::create_symlink(target, file());

    AppConfig c;
    c.player_name = "Linked";
    save_config(c);
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(load_config().player_name, "Linked");
    // fs::status follows links and the file is asked for directly, so this is the mode of the real
    // file; owner read and write only must not widen.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigFiles, UnwritableFolderDropsTheSaveQuietly) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes through folder permissions";
    fs::create_directories(file().parent_path());
    // Without write permission the folder can still be entered and listed, but no file can be
    // created in it.
    fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    save_config(AppConfig{});
    EXPECT_FALSE(fs::exists(file()));
    // TearDown unlocks only the root, so this folder has to be made writable again here.
    fs::permissions(file().parent_path(), fs::perms::owner_all);
}

// A hat exists only when both ids are known; one missing or unknown id gives no hat at all.
// Matching is exact, so a capital letter or a leading space is enough to fail. The network pair
// holds the numbers of kind and colour: beanie with mint is 1 and 2.
TEST(ConfigHat, BothIdsMustBeKnownExactly) {
    struct Case {
        std::optional<std::string> kind, color;
        std::optional<std::pair<std::uint8_t, std::uint8_t>> net;
    };
    const Case cases[] = {
        {"top_hat", "pink", std::pair{0, 0}},
        {"beanie", "mint", std::pair{1, 2}},
        {"baseball_cap", "sky_blue", std::pair{2, 4}},
        {"beanie", std::nullopt, std::nullopt},
        {std::nullopt, "pink", std::nullopt},
        {"Beanie", "pink", std::nullopt},
        {"beanie", "Pink", std::nullopt},
        {"beanie", " pink", std::nullopt},
        {"beanie", "", std::nullopt},
        {"", "peach", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.value_or("-") + "/" + c.color.value_or("-"));
        AppConfig config;
        config.hat_kind = c.kind;
        config.hat_color = c.color;
        EXPECT_EQ(config_hat_for_net(config), c.net);
        EXPECT_EQ(config_hat(config).has_value(), c.net.has_value());
        if (c.net) {
            // The enum values themselves have to equal the network numbers, so reordering the
            // enumerators would change what other players receive.
            EXPECT_EQ(std::uint8_t(config_hat(config)->first), c.net->first);
            EXPECT_EQ(std::uint8_t(config_hat(config)->second), c.net->second);
        }
    }
    // These two colours are not part of a successful pair above, so they are checked on their own.
    EXPECT_EQ(parse_hat_color("lavender"), HatColor::Lavender);
    EXPECT_EQ(parse_hat_color("peach"), HatColor::Peach);
    EXPECT_FALSE(parse_hat_color("sky blue").has_value());
}
