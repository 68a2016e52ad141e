// Where the program keeps its data on Windows: the roaming application-data known folder of
// this user (inside the Wine prefix here), the match folders under it, and an archive written
// there and read back, with names that are not ASCII all the way.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "audit_zip.hpp"
#include "match_monitor.hpp"
#include "platform/windows/known_folders.hpp"
#include "platform/windows/win32.hpp"
#include "support/file_io.hpp"
#include "support/text.hpp"
#include "win_fixture.hpp"
#include "zip_reader.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace wintest;

constexpr const char* IDENTIFIER = "com.quorvane.desktop";

// The folder as the user's environment names it, which the known-folder service does not read.
TEST(DataFolder, IsTheRoamingAppDataFolderAndTheIdentifier) {
    const std::string appdata = environment("APPDATA");
    ASSERT_FALSE(appdata.empty());
    const auto dir = platform::app_data_dir_of(IDENTIFIER);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(path_text(*dir), appdata + "\\" + IDENTIFIER);
    if (running_under_wine()) {
        // Inside the prefix: Wine names the Unix file behind a Windows path.
        using UnixName = char*(CDECL*)(LPCWSTR);
        const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        ASSERT_NE(unix_name, nullptr);
        char* found = unix_name(dir->c_str());
        ASSERT_NE(found, nullptr);
        const std::string unix_path = found;
        HeapFree(GetProcessHeap(), 0, found);
        const std::string prefix = environment("WINEPREFIX");
        ASSERT_FALSE(prefix.empty());
        // (Through the prefix's dosdevices/c: link to drive_c.)
        EXPECT_TRUE(unix_path.starts_with(prefix + "/")) << unix_path << " is not in " << prefix;
        EXPECT_TRUE(unix_path.ends_with("/AppData/Roaming/" + std::string(IDENTIFIER)))
            << unix_path;
    }

    // It can be made and written to.
    ASSERT_TRUE(fs::create_directories(*dir) || fs::is_directory(*dir));
    const fs::path probe = *dir / "probe.txt";
    std::ofstream(probe) << "x";
    EXPECT_EQ(read_file(probe).value_or(""), "x");
    fs::remove(probe);

    for (const char* refused : {"", ".", "..", "a/b", "a\\b", "C:x"})
        EXPECT_FALSE(platform::app_data_dir_of(refused).has_value()) << refused;
}

class MatchData : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto dir = platform::app_data_dir_of(std::string(IDENTIFIER) + ".test-" +
                                                   std::to_string(GetCurrentProcessId()));
        ASSERT_TRUE(dir.has_value());
        root = *dir;
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // The folder at `root` + `tail`, judged by the system's own wide calls.
    bool is_folder(const std::wstring& tail) const {
        const DWORD attributes = GetFileAttributesW((root.native() + tail).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }

    fs::path root;
};

TEST_F(MatchData, FoldersAndArchiveKeepTheirNamesAndReadBack) {
    const std::string match_id =
        "m-\xC3\xBC"
        "1 \xF0\x9F\x8E\xAE";  // "m-ü1 🎮"
    const auto shots = create_match_dirs(root, match_id);
    ASSERT_TRUE(shots.has_value()) << shots.error();
    EXPECT_TRUE(is_folder(L"\\matches\\m-\u00fc1 \U0001F3AE\\screenshots"));
    EXPECT_EQ(path_text(*shots), path_text(root) + "\\matches\\" + match_id + "\\screenshots");
    // A second start of the same match finds its folders there.
    EXPECT_TRUE(create_match_dirs(root, match_id).has_value());

    struct Shot {
        std::wstring file;
        std::string entry;
    };
    std::vector<Shot> written = {
        {L"screenshot_20250314_092653589.png", "screenshots/screenshot_20250314_092653589.png"},
        {L"Schnappschuss-\u00e9.png", "screenshots/Schnappschuss-\xC3\xA9.png"},
        // A name Windows allows and Unicode does not: an unpaired surrogate.
        {std::wstring(L"odd") + wchar_t(0xD800) + L".png", "screenshots/odd\xEF\xBF\xBD.png"},
    };
    std::vector<std::string> expected_names;
    for (const auto& shot : written) {
        std::ofstream(*shots / shot.file, std::ios::binary) << "png bytes of " << shot.entry;
        if (!fs::exists(*shots / shot.file)) {
            // Wine stores names as UTF-8 on disk and cannot keep an unpaired surrogate.
            EXPECT_TRUE(running_under_wine()) << shot.entry;
            continue;
        }
    }
    for (const auto& item : fs::directory_iterator(*shots)) {
        for (const auto& shot : written) {
            if (item.path().filename().native() == shot.file)
                expected_names.push_back(shot.entry);
        }
    }
    ASSERT_GE(expected_names.size(), 2u);
    expected_names.insert(expected_names.end(),
                          {"process_log.txt", "focus_log.txt", "metadata.txt"});

    const std::vector<std::string> process_log{
        "[2026-12-15T10:00:05+00:00] Games running: Counter-Strike 2 | Any: true"};
    const std::vector<std::string> focus_log{
        "[2026-12-15T10:00:05+00:00] Window: 'Caf\xC3\xA9 \xE2\x80\x94 1' | Exe: cs2.exe | Game "
        "focused: true",
        "[2026-12-15T10:00:10+00:00] Window: '' | Exe:  | Game focused: false"};
    const std::string user = "Zo\xC3\xAB";
    const auto archive =
        generate_audit_zip(match_id, user, *shots, root / "audits", process_log, focus_log);
    ASSERT_TRUE(archive.success) << archive.error.value_or("");
    ASSERT_TRUE(archive.zip_path.has_value());
    EXPECT_TRUE(std::regex_match(
        *archive.zip_path, std::regex(R"(.*\\audits\\\d\d-\d\d-\d{4}-\(Zo\xC3\xAB\)-\d{6}\.zip)")))
        << *archive.zip_path;
    EXPECT_EQ(archive.zip_path->substr(0, path_text(root).size()), path_text(root));
    EXPECT_TRUE(is_folder(L"\\audits"));

    // Read back as read_audit_zip reads it: the recorded text made a path again.
    const auto bytes = read_file(path_from_utf8(*archive.zip_path));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->size(), archive.file_size.value_or(0));
    const auto entries = read_zip(*bytes);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& entry : *entries)
        names.push_back(entry.name);
    EXPECT_EQ(names, expected_names);
    for (const auto& entry : *entries) {
        if (entry.name.starts_with("screenshots/")) {
            EXPECT_TRUE(entry.data.starts_with("png bytes of screenshots/")) << entry.name;
        }
    }
    const auto text_of = [&](const std::string& name) {
        for (const auto& entry : *entries) {
            if (entry.name == name)
                return entry.data;
        }
        return std::string("(missing)");
    };
    EXPECT_EQ(text_of("process_log.txt"), process_log[0]);
    EXPECT_EQ(text_of("focus_log.txt"), focus_log[0] + "\n" + focus_log[1]);
    EXPECT_TRUE(text_of("metadata.txt").starts_with("Match ID: " + match_id + "\nGenerated: "))
        << text_of("metadata.txt");
}

TEST_F(MatchData, RefusedIdsAndBlockedFoldersCreateNothing) {
    for (const char* id : {"..", "a\\b", "a/b", "C:evil"}) {
        const auto refused = create_match_dirs(root, id);
        ASSERT_FALSE(refused.has_value()) << id;
        EXPECT_TRUE(refused.error().starts_with("Failed to create match directory: ")) << id;
    }
    EXPECT_FALSE(fs::exists(root / "matches"));

    // A file where the matches folder belongs: the system's own words after the prefix.
    fs::create_directories(root);
    std::ofstream(root / "matches") << "in the way";
    const auto blocked = create_match_dirs(root, "m1");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("Failed to create match directory: "))
        << blocked.error();
    EXPECT_GT(blocked.error().size(), std::string("Failed to create match directory: ").size());
}

// Paths the system hands over may hold unpaired surrogates; as text they never fail.
TEST(DataFolder, PathsThatAreNotUnicodeStillBecomeText) {
    const fs::path odd(std::wstring(L"C:\\data\\m") + wchar_t(0xDC00) + L"\\x");
    EXPECT_EQ(path_text(odd), "C:\\data\\m\xEF\xBF\xBD\\x");
}

}  // namespace
}  // namespace quorvane
