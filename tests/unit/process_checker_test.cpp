#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/linux/proc_fs.hpp"
#include "process_checker.hpp"
#include "window_focus.hpp"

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
    pid_t pid() const { return pid_; }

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

// The machine's real process table, narrowed to the processes the test started: whatever else
// runs beside it (a game, another run of this test) stays out of the answers. Each pid is kept
// once its process exits, so that only the table itself can drop it.
class OwnProcesses {
  public:
    NamedProcess& start(const fs::path& dir, const std::string& name) {
        started_.push_back(std::make_unique<NamedProcess>(dir, name));
        if (started_.back()->running())
            pids_.insert(static_cast<std::uint64_t>(started_.back()->pid()));
        return *started_.back();
    }
    ProcessMonitor monitor() const {
        return ProcessMonitor([this] {
            auto listed = platform::list_processes();
            if (listed)
                std::erase_if(*listed,
                              [this](const ProcessEntry& e) { return !pids_.contains(e.pid); });
            return listed;
        });
    }

  private:
    std::vector<std::unique_ptr<NamedProcess>> started_;
    std::set<std::uint64_t> pids_;
};

TEST(ProcessCheck, RealProcessesOnThisMachine) {
    TempDir dir;
    OwnProcesses own;
    for (const char* name : {"cs2.exe.old", "mycs2.exe", "cs2"})
        ASSERT_TRUE(own.start(dir.path(), name).running()) << name;
    ProcessMonitor kept = own.monitor();
    EXPECT_TRUE(kept.check_once().running_games.empty());

    NamedProcess& cs2_a = own.start(dir.path(), "cs2.exe");
    NamedProcess& cs2_b = own.start(dir.path(), "cs2.exe");
    NamedProcess& shouting = own.start(dir.path(), "CS2.EXE");
    NamedProcess& valorant = own.start(dir.path(), "VALORANT.exe");
    ASSERT_TRUE(cs2_a.running() && cs2_b.running() && shouting.running() && valorant.running());

    const auto both = kept.check_once();
    EXPECT_EQ(both.running_games, (Names{"VALORANT.exe", "cs2.exe"}));
    EXPECT_EQ(both.running_game_labels, (Names{"Valorant", "Counter-Strike 2"}));
    // A monitor over the machine's whole table finds ours among whatever else runs.
    const auto whole = ProcessMonitor().check_once().running_games;
    for (const auto& game : both.running_games)
        EXPECT_NE(std::find(whole.begin(), whole.end(), game), whole.end()) << game;

    valorant.stop();
    EXPECT_EQ(kept.check_once().running_games, (Names{"cs2.exe"}));
    cs2_a.stop();
    cs2_b.stop();
    EXPECT_EQ(kept.check_once().running_games, (Names{"cs2.exe"}));  // CS2.EXE still runs
    shouting.stop();
    EXPECT_FALSE(kept.check_once().any_game_running);
}

// A /proc fixture tree: each process a folder with comm, cmdline and an exe link.
class ProcTree {
  public:
    const fs::path& root() const { return dir_.path(); }
    void add(const std::string& pid, const std::string& comm, const std::string& exe,
             const std::string& cmdline) {
        const fs::path dir = root() / pid;
        fs::create_directories(dir);
        std::ofstream(dir / "comm") << comm << '\n';
        std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
        if (!exe.empty())
            fs::create_symlink(exe, dir / "exe");
    }
    std::map<std::uint64_t, std::string> listed() const {
        std::map<std::uint64_t, std::string> names;
        const auto processes = platform::linux_proc::list_processes(root());
        for (const auto& entry : processes.value())
            names[entry.pid] = entry.image_name;
        return names;
    }

  private:
    TempDir dir_;
};

// What comm cuts off is completed from the executable or argv[0].
TEST(ProcFs, ImageNamesFromAFixtureTree) {
    ProcTree tree;
    tree.add("1", "cs2.exe", "/usr/bin/wine64-preloader", "C:\\Games\\cs2.exe");
    tree.add("22", "AVeryLongGameNa", "/opt/games/AVeryLongGameName.exe (deleted)", "x");
    tree.add("333", "LongWineProgram", "/usr/bin/wine64-preloader",
             std::string("C:\\Games\\LongWineProgramName.exe\0--flag", 40));
    tree.add("4444", "UnrelatedLongNa", "/usr/bin/something", "/usr/bin/other");
    fs::create_directories(tree.root() / "self");
    fs::create_directories(tree.root() / "sys");

    EXPECT_EQ(tree.listed(), (std::map<std::uint64_t, std::string>{{1, "cs2.exe"},
                                                                   {22, "AVeryLongGameName.exe"},
                                                                   {333, "LongWineProgramName.exe"},
                                                                   {4444, "UnrelatedLongNa"}}));

    EXPECT_FALSE(platform::linux_proc::list_processes(tree.root() / "missing"));
}

// The focus check names the window's owner as the process list names that process: a game run
// by Wine or Proton, whose executable is the loader, is focused while the process log lists it.
TEST(ProcFs, FocusedOwnerIsNamedAsTheProcessListNamesIt) {
    using namespace std::string_literals;
    const std::string steam = "/home/player/.local/share/Steam/steamapps/common/";
    const std::string proton = steam + "Proton 9.0 (Beta)/files/bin/wine64-preloader";
    const std::string cs2_windows = "Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe";
    struct Row {
        const char* name;
        std::string comm, exe, cmdline;
        std::string exe_name;
        std::optional<std::string> label;
    };
    const Row rows[] = {
        {"native Linux build", "cs2",
         steam + "Counter-Strike Global Offensive/game/bin/linuxsteamrt64/cs2",
         steam + "Counter-Strike Global Offensive/game/bin/linuxsteamrt64/cs2\0-steam\0"s, "cs2",
         std::nullopt},
        {"Proton, C: path", "cs2.exe", proton,
         "C:\\Program Files (x86)\\Steam\\steamapps\\common\\" + cs2_windows + "\0-steam\0"s,
         "cs2.exe", "Counter-Strike 2"},
        {"Wine, Z: path", "cs2.exe", "/usr/lib/wine/wine64-preloader",
         "Z:\\home\\player\\Games\\" + cs2_windows + "\0"s, "cs2.exe", "Counter-Strike 2"},
        {"comm cut at 15 bytes", "VALORANT-Win64-", proton,
         "C:\\Riot Games\\VALORANT\\live\\ShooterGame\\Binaries\\Win64\\"
         "VALORANT-Win64-Shipping.exe\0"s,
         "VALORANT-Win64-Shipping.exe", std::nullopt},
        {"renamed loader", "Rainbow6.exe", "/opt/runners/ge-proton-9/bin/game-loader",
         "Z:\\home\\player\\Games\\Rainbow Six Siege\\Rainbow6.exe\0/belaunch\0"s, "Rainbow6.exe",
         "Rainbow Six Siege"},
    };
    ProcTree tree;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        tree.add(std::to_string(100 + i), rows[i].comm, rows[i].exe, rows[i].cmdline);
    const auto listed = tree.listed();

    const auto focus_on = [&](std::uint64_t pid) {
        return check_foreground_window_using([&] {
            return platform::ForegroundWindow{"In game",
                                              platform::linux_proc::image_name(tree.root(), pid)};
        });
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto result = focus_on(100 + i);
        EXPECT_EQ(result.exe_name, row.exe_name);
        EXPECT_EQ(result.is_game_focused, row.label.has_value());
        EXPECT_EQ(result.game_label, row.label);
        EXPECT_EQ(listed.at(100 + i), result.exe_name);
    }

    const auto gone = focus_on(99);  // exited since the window system named it
    EXPECT_EQ(gone.window_title, "In game");
    EXPECT_EQ(gone.exe_name, "");
    EXPECT_FALSE(gone.is_game_focused);
}

}  // namespace
}  // namespace quorvane
