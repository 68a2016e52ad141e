#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/proc_fs.hpp"
#include "process_checker.hpp"

extern char** environ;

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using platform::ProcessEntry;
using Names = std::vector<std::string>;

// A process table the test controls.
struct FakeTable {
    std::optional<std::vector<ProcessEntry>> processes = std::vector<ProcessEntry>{};
    ProcessMonitor monitor() {
        return ProcessMonitor([this] { return processes; });
    }
};

TEST(ProcessCheck, CatalogueOrderOneEntryPerGameAsciiCaseOnly) {
    FakeTable table;
    table.processes = std::vector<ProcessEntry>{
        {1, "cs2.exe"},     {2, "cs2.exe"},           {3, "CS2.EXE"}, {4, "valorant.exe"},
        {5, "cs2.exe.old"}, {6, "mycs2.exe"},         {7, "cs2"},     {8, "Rainbow6.ex"},
        {9, "bash"},        {10, "RAINBOW6.EXE\xFF"},
    };
    auto monitor = table.monitor();
    const auto result = monitor.check_once();
    EXPECT_EQ(result.running_games, (Names{"VALORANT.exe", "cs2.exe"}));
    EXPECT_EQ(result.running_game_labels, (Names{"Valorant", "Counter-Strike 2"}));
    EXPECT_TRUE(result.any_game_running);

    const auto json = to_json(result).dump();
    EXPECT_EQ(json,
              R"({"running_games":["VALORANT.exe","cs2.exe"],"running_game_labels":["Valorant",)"
              R"("Counter-Strike 2"],"any_game_running":true,"checked_at":")" +
                  result.checked_at + "\"}");
}

TEST(ProcessCheck, KeptMonitorFollowsExitsAndSurvivesUnreadableTable) {
    FakeTable table;
    auto monitor = table.monitor();
    EXPECT_TRUE(to_json(monitor.check_once())
                    .dump()
                    .starts_with(R"({"running_games":[],"running_game_labels":[],)"
                                 R"("any_game_running":false,"checked_at":")"));

    table.processes =
        std::vector<ProcessEntry>{{1, "cs2.exe"}, {2, "Rainbow6.exe"}, {3, "VALORANT.exe"}};
    EXPECT_EQ(monitor.check_once().running_games,
              (Names{"Rainbow6.exe", "VALORANT.exe", "cs2.exe"}));

    table.processes = std::nullopt;  // the table cannot be read: the last list stands
    EXPECT_EQ(monitor.check_once().running_games.size(), 3u);

    table.processes = std::vector<ProcessEntry>{{3, "VALORANT.exe"}};
    EXPECT_EQ(monitor.check_once().running_games, (Names{"VALORANT.exe"}));
}

// Runs a copy of /bin/sleep under a chosen executable name until the test ends.
class NamedProcess {
  public:
    NamedProcess(const fs::path& dir, const std::string& name) {
        const fs::path exe = dir / name;
        if (!fs::exists(exe))
            fs::copy_file("/bin/sleep", exe);
        const std::string path = exe.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("300"), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    ~NamedProcess() { stop(); }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(ProcessCheck, RealProcessesOnThisMachine) {
    TempDir dir;
    std::vector<std::unique_ptr<NamedProcess>> others;
    for (const char* name : {"cs2.exe.old", "mycs2.exe", "cs2"}) {
        others.push_back(std::make_unique<NamedProcess>(dir.path(), name));
    }
    ProcessMonitor kept;
    EXPECT_TRUE(kept.check_once().running_games.empty());

    auto cs2_a = std::make_unique<NamedProcess>(dir.path(), "cs2.exe");
    auto cs2_b = std::make_unique<NamedProcess>(dir.path(), "cs2.exe");
    NamedProcess shouting(dir.path(), "CS2.EXE");
    NamedProcess valorant(dir.path(), "VALORANT.exe");
    ASSERT_TRUE(cs2_a->running() && cs2_b->running() && shouting.running() && valorant.running());

    const auto both = kept.check_once();
    EXPECT_EQ(both.running_games, (Names{"VALORANT.exe", "cs2.exe"}));
    EXPECT_EQ(both.running_game_labels, (Names{"Valorant", "Counter-Strike 2"}));
    EXPECT_EQ(ProcessMonitor().check_once().running_games, both.running_games);

    valorant.stop();
    EXPECT_EQ(kept.check_once().running_games, (Names{"cs2.exe"}));
    cs2_a.reset();
    cs2_b.reset();
    EXPECT_EQ(kept.check_once().running_games, (Names{"cs2.exe"}));  // CS2.EXE still runs
    shouting.stop();
    EXPECT_FALSE(kept.check_once().any_game_running);
}

// /proc fixture trees: what comm cuts off is completed from the executable or argv[0].
TEST(ProcFs, ImageNamesFromAFixtureTree) {
    TempDir root;
    const auto add = [&](const std::string& pid, const std::string& comm, const std::string& exe,
                         const std::string& cmdline) {
        const fs::path dir = root.path() / pid;
        fs::create_directories(dir);
        std::ofstream(dir / "comm") << comm << '\n';
        std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
        if (!exe.empty())
            fs::create_symlink(exe, dir / "exe");
    };
    add("1", "cs2.exe", "/usr/bin/wine64-preloader", "C:\\Games\\cs2.exe");
    add("22", "AVeryLongGameNa", "/opt/games/AVeryLongGameName.exe (deleted)", "x");
    add("333", "LongWineProgram", "/usr/bin/wine64-preloader",
        std::string("C:\\Games\\LongWineProgramName.exe\0--flag", 40));
    add("4444", "UnrelatedLongNa", "/usr/bin/something", "/usr/bin/other");
    fs::create_directories(root.path() / "self");
    fs::create_directories(root.path() / "sys");

    auto listed = platform::linux_proc::list_processes(root.path());
    ASSERT_TRUE(listed);
    std::map<std::uint64_t, std::string> names;
    for (const auto& entry : *listed)
        names[entry.pid] = entry.image_name;
    EXPECT_EQ(names, (std::map<std::uint64_t, std::string>{{1, "cs2.exe"},
                                                           {22, "AVeryLongGameName.exe"},
                                                           {333, "LongWineProgramName.exe"},
                                                           {4444, "UnrelatedLongNa"}}));

    EXPECT_FALSE(platform::linux_proc::list_processes(root.path() / "missing"));
}

}  // namespace
}  // namespace quorvane
