// The web host's COM glue in a real window, against the fake WebView2 runtime: what it puts into
// every document before the first navigation, how a page's call reaches dispatch (the origin
// from the engine, never from the message) and how its answer goes back, large answers read by
// the asking document's fetch from a one-time address, the program's own content, new windows,
// and messages that are not calls. Every test also checks the fakes' books: no slot called that
// the ABI does not have there, no object or handler left behind.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "command_dispatch.hpp"
#include "commands.hpp"
#include "fake_webview2.hpp"
#include "match_monitor.hpp"
#include "platform/windows/win32.hpp"
#include "shell/bridge/bulk_answer.hpp"
#include "shell/windows/web_host.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "win_fixture.hpp"

#include <objbase.h>

namespace {

using nlohmann::json;
using quorvane::fakewv::FetchOptions;
using quorvane::fakewv::FetchResult;
using quorvane::fakewv::pump_until;
using quorvane::platform::win32::ComPtr;
using quorvane::shell::BULK_ANSWER_MIN_BYTES;
using quorvane::shell::InvokeRequest;
using quorvane::shell::JsonArgs;
using quorvane::shell::win32::WebHost;
using quorvane::shell::win32::WebHostConfig;

// Both origins stand without a trailing slash or path. The tests append the path themselves and
// also compare SITE directly with the origin that dispatch receives, so a slash added here would
// break both uses.
constexpr const char* SITE = "https://play.example";
constexpr const char* CONTENT = "https://quorvane.localhost";

// A top-level window of ours, as the program's main window.
class TestWindow {
  public:
    // Each test builds its own window, but the class stays registered for the life of the process.
    // From the second test on, registration fails because the name is taken, and CreateWindowExW
    // uses the class that is already there, so the result is not checked.
    TestWindow() {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"QuorvaneWebHostTest";
        RegisterClassExW(&window_class);
        handle_ =
            CreateWindowExW(0, L"QuorvaneWebHostTest", L"web host test", WS_OVERLAPPEDWINDOW, 40,
                            40, 800, 600, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ShowWindow(handle_, SW_SHOW);
    }
    ~TestWindow() { DestroyWindow(handle_); }
    // The destructor destroys the handle, so a copy would lead to a second DestroyWindow on the
    // same window.
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    HWND handle() const { return handle_; }
    // The client area leaves out the frame and caption and starts at 0,0, so right and bottom are
    // its width and height. For an outer size of 800 by 600 both come out smaller.
    RECT client() const {
        RECT area{};
        GetClientRect(handle_, &area);
        return area;
    }

  private:
    HWND handle_ = nullptr;
};

// `count` characters of the Base64 alphabet in a pseudo-random order, as an archive's text.
std::string base64_like(std::size_t count, std::uint32_t seed) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(count, '\0');
    for (char& c : text) {
        // A linear congruential step in 32-bit unsigned arithmetic, where overflow wraps by
        // definition, so one seed gives the same text on each run. Seed 7 becomes 7 * 1664525 +
        // 1013904223 = 1025555898.
        seed = seed * 1664525u + 1013904223u;
        // The top six bits give an index from 0 to 63, which covers the alphabet and cannot reach
        // its terminating zero. 1025555898 >> 26 is 15, so seed 7 starts with 'P'. The high bits
        // are used because the low bits of such a generator repeat after short periods.
        c = ALPHABET[seed >> 26];
    }
    return text;
}

// "<prefix><n>"; built by appending, which GCC 12 does not take for an overlapping copy.
std::string numbered(const char* prefix, int n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

// `text`, which needs no escapes, as a JSON string.
std::string json_string_of(std::string_view text) {
    // The buffer starts out as quotes only, and the text then overwrites everything between the
    // first and the last. The result is exactly two characters longer than the text, which the
    // tests around the bulk size count on: "abc" gives five characters.
    std::string json(text.size() + 2, '"');
    // std::string::copy writes no terminating zero, so the closing quote stays intact.
    text.copy(json.data() + 1, text.size());
    return json;
}

// Where the first difference between two long texts is, rather than both texts.
std::string first_difference(const std::string& got, const std::string& expected) {
    // With both ends given, mismatch stops at the end of the shorter text. When one text is a
    // prefix of the other, the index is the shorter length: "abc" against "abcd" reports 3, and
    // the two lengths in the message tell the rest.
    const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    const auto index = static_cast<std::size_t>(at - got.begin());
    return "length " + std::to_string(got.size()) + " (expected " +
           std::to_string(expected.size()) + "), first difference at " + std::to_string(index);
}

bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// What the bridge script posts: a document announcing itself, and a call.
std::string announce(const std::string& doc) {
    // With neither id nor name, the message can only announce: {"doc":"d1"}.
    return json{{"doc", doc}}.dump();
}
std::string call(const std::string& doc, const std::string& id, const std::string& name,
                 const std::string& args = "{}") {
    // The arguments travel as JSON text inside a string, not as a nested object, so {"x":1} is
    // sent as "args":"{\"x\":1}". Dispatch gets that text back and the tests parse it themselves.
    return json{{"doc", doc}, {"id", id}, {"name", name}, {"args", args}}.dump();
}

// Host, window and fake runtime share the test's thread, so nothing moves until a test pumps the
// queue. Commands are not run here: they collect in calls_ with their reply, and the test resolves
// or rejects them when it suits the scenario. That makes late, reordered and orphaned answers easy
// to stage.
class WebHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // SUCCEEDED also accepts S_FALSE, the result when the thread is already initialised.
        // Either result has to be balanced by the CoUninitialize in TearDown.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        environment_ = runtime_.new_environment();
    }
    void TearDown() override {
        // The order matters: the host lets go first, the queue then runs for 100 ms so that work
        // and releases still in flight can finish, and the fixture gives up its own environment
        // reference. Counting objects and handlers before that would report ones that are merely
        // on their way out.
        host_.reset();
        pump_until([] { return false; }, std::chrono::milliseconds(100));
        // The pointer is null when SetUp stopped early. Otherwise this is the fixture's own
        // reference, and keeping it would make the environment show up among the objects left
        // alive.
        if (environment_ != nullptr)
            environment_->Release();
        EXPECT_EQ(runtime_.record().unexpected, std::vector<std::string>{});
        EXPECT_EQ(runtime_.alive(), std::vector<std::string>{}) << "objects left alive";
        EXPECT_EQ(runtime_.handlers_held(), 0u) << "handlers never removed";
        EXPECT_FALSE(dispatched_in_event_) << "a command ran inside the runtime's event";
        // COM is closed last, after the references taken during the test have been released.
        CoUninitialize();
    }

    // Each call builds a fresh configuration, because WebHost::create takes it by move. Its
    // callbacks capture the fixture, which outlives the host that TearDown resets.
    WebHostConfig config() {
        WebHostConfig made;
        made.content_origin = CONTENT;
        // Names here have no leading slash; this entry is served at CONTENT + "/app.js".
        made.content = {{"app.js", "console.log('ours');"}};
        made.page_scripts = {"/* page script one */", "/* page script two */"};
        made.start_url = std::string(SITE) + "/";
        made.dispatch = [this](InvokeRequest& request) {
            // The flag is sticky: one command dispatched from within a runtime event fails the
            // test in TearDown, however many later ones arrive properly from the queue.
            dispatched_in_event_ = dispatched_in_event_ || runtime_.in_event();
            // The request is moved out together with its reply, so a test can answer long after
            // dispatch has returned.
            calls_.push_back(std::move(request));
        };
        // Host work goes into the same queue that settle() posts its marker to, which is what lets
        // settle() tell that earlier work has run.
        made.post = [this](std::function<void()> work) { runtime_.post(std::move(work)); };
        made.on_failure = [this](const std::string& why) { failures_.push_back(why); };
        return made;
    }

    // The host made in our window; it is ready once the view listens for the page.
    void start(WebHostConfig with) {
        // The address is copied first because the configuration is moved into create below, and
        // the last wait still needs it.
        const std::string start_url = with.start_url;
        auto made = WebHost::create(reinterpret_cast<ICoreWebView2Environment*>(environment_),
                                    window_.handle(), std::move(with));
        ASSERT_TRUE(made) << made.error();
        host_ = std::move(*made);
        ASSERT_TRUE(pump_until([&] {
            return host_->ready() && runtime_.handlers("WebMessageReceived") > 0 &&
                   !runtime_.record().navigations.empty();
        })) << "the view never came up";
        // A recorded navigation does not yet mean that the view shows the page. Answers are
        // dropped when the view's source has another origin, so tests may begin only once the
        // source is the start address.
        ASSERT_TRUE(pump_until([&] { return runtime_.source() == start_url; }))
            << "the view never went to " << start_url;
    }

    // Runs what the host queued so far (calls are dispatched from the UI queue, after the
    // runtime's event).
    void settle() {
        // The marker is queued behind the work already waiting, so once it has run, that work has
        // run too. Work that those items queue in turn lands behind the marker and needs another
        // settle().
        bool flushed = false;
        runtime_.post([&] { flushed = true; });
        ASSERT_TRUE(pump_until([&] { return flushed; }));
    }
    // A message from the document at `source`, and what the host queued for it.
    void deliver(const std::string& source, const std::string& text) {
        runtime_.deliver_message(source, text);
        settle();
    }
    // Posts a JSON value that is not a string, as a page does when it passes an object or a number
    // to postMessage. The bridge script's own messages are strings and go through deliver().
    void deliver_json(const std::string& source, const std::string& json_text) {
        runtime_.deliver_json(source, json_text);
        settle();
    }

    // The answers posted to the page since `from`, parsed.
    std::vector<json> answers_since(std::size_t from) const {
        // Parsing runs with exceptions off: a malformed answer becomes a discarded value that
        // fails the test's own checks, instead of an exception that ends the test.
        std::vector<json> parsed;
        const auto& posted = runtime_.record().posted_json;
        for (std::size_t i = from; i < posted.size(); ++i)
            parsed.push_back(json::parse(posted[i], nullptr, false));
        return parsed;
    }
    // Tests take this count before the step they examine and then look at what was added, because
    // the record keeps growing for the whole test.
    std::size_t posted() const { return runtime_.record().posted_json.size(); }
    bool wait_posted(std::size_t count) {
        // At least `count`, so one answer too many ends the wait as well; tests that must rule out
        // extras compare the exact number afterwards.
        return pump_until([&] { return posted() >= count; });
    }

    // Members are destroyed in reverse order, so the runtime, declared first, outlives the window,
    // the collected calls and the host that use it.
    quorvane::fakewv::Runtime runtime_;
    IUnknown* environment_ = nullptr;
    TestWindow window_;
    // Requests stay here with their replies even after the host is reset, so a test can still
    // resolve one then.
    std::vector<InvokeRequest> calls_;
    std::vector<std::string> failures_;
    std::unique_ptr<WebHost> host_;
    bool dispatched_in_event_ = false;
};

// --- the view ---------------------------------------------------------------------------------

TEST_F(WebHostTest, ScriptsAreInPlaceBeforeTheFirstNavigationInOrder) {
    start(config());
    const auto& record = runtime_.record();
    // The bridge script comes first and the configured scripts follow in their given order, so
    // those can rely on the bridge being there.
    EXPECT_EQ(record.scripts,
              (std::vector<std::string>{quorvane::shell::win32::bridge_page_script(),
                                        "/* page script one */", "/* page script two */"}));
    ASSERT_FALSE(record.navigations.empty());
    const auto& first = record.navigations.front();
    EXPECT_EQ(first.uri, std::string(SITE) + "/");
    EXPECT_EQ(first.scripts_added, 3u);
    // The runtime applies a script to documents created after its completion arrived.
    EXPECT_EQ(first.scripts_ready, 3u);
    // One entry means that one controller was asked for, with our window as its parent.
    EXPECT_EQ(record.parents, std::vector<HWND>{window_.handle()});
    EXPECT_TRUE(failures_.empty());
}

TEST_F(WebHostTest, ViewFillsTheParentsClientAreaAndFollowsIt) {
    start(config());
    ASSERT_FALSE(runtime_.record().bounds.empty()) << "bounds never set";
    EXPECT_TRUE(same(runtime_.record().bounds.back(), window_.client()));

    // The window procedure is DefWindowProcW, which knows nothing of the host, so resizing alone
    // does not reach the view. The test calls fit_to_parent() itself, as the owner of a real
    // window has to.
    SetWindowPos(window_.handle(), nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER);
    host_->fit_to_parent();
    EXPECT_TRUE(same(runtime_.record().bounds.back(), window_.client()));

    host_->set_visible(false);
    ASSERT_FALSE(runtime_.record().visibility.empty());
    EXPECT_FALSE(runtime_.record().visibility.back());
    host_->set_visible(true);
    EXPECT_TRUE(runtime_.record().visibility.back());

    // Focus is put on the parent window first, so that finding it in the view afterwards can only
    // be the work of host_->focus().
    SetFocus(window_.handle());
    EXPECT_TRUE(host_->focus());
    ASSERT_NE(runtime_.view_window(), nullptr);
    EXPECT_EQ(GetFocus(), runtime_.view_window()) << "the keyboard focus is not in the page";
}

// Developer tools, the context menu and the browser's own keys (F12, Ctrl+Shift+I, Ctrl+P) are
// off before the first document; a runtime without the keys' setting still gets the others.
struct SettingsCase {
    int settings_version;
    // Settings that a runtime of this version must offer, with the value each must have when the
    // first navigation starts.
    std::map<std::string, bool> expected;
};

// GoogleTest finds this operator through the type's namespace and prints the parameter with it in
// failure messages, instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const SettingsCase& of) {
    return out << "settings version " << of.settings_version;
}

class WebHostSettingsTest : public WebHostTest,
                            public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(WebHostSettingsTest, BrowserFeaturesAreOffBeforeTheFirstNavigation) {
    // The version has to be set before start(), since the host configures the view while it is
    // being created.
    runtime_.set_settings_version(GetParam().settings_version);
    start(config());
    // The streamed message is evaluated only when the expectation fails, and then the list has an
    // entry, so front() is not called on an empty vector.
    EXPECT_TRUE(failures_.empty()) << failures_.front();
    ASSERT_FALSE(runtime_.record().navigations.empty());
    // These are the settings as they stood when the navigation began, not as they are now. A
    // feature switched off after that moment would still fail here, although the final state
    // looked right.
    const auto& settings = runtime_.record().navigations.front().settings;
    for (const auto& [name, value] : GetParam().expected) {
        const auto found = settings.find(name);
        ASSERT_NE(found, settings.end()) << name << " is not a setting of this runtime";
        EXPECT_EQ(found->second, value) << name;
    }
    // Compared in both directions: version 3 must have the setting, and version 1 must not, which
    // shows that the older runtime is really being imitated.
    EXPECT_EQ(settings.contains("AreBrowserAcceleratorKeysEnabled"),
              GetParam().expected.contains("AreBrowserAcceleratorKeysEnabled"));
}

INSTANTIATE_TEST_SUITE_P(Runtimes, WebHostSettingsTest,
                         ::testing::Values(SettingsCase{3,
                                                        {{"AreDevToolsEnabled", false},
                                                         {"AreDefaultContextMenusEnabled", false},
                                                         {"AreBrowserAcceleratorKeysEnabled",
                                                          false},
                                                         {"AreHostObjectsAllowed", false},
                                                         {"IsWebMessageEnabled", true}}},
                                           SettingsCase{1,
                                                        {{"AreDevToolsEnabled", false},
                                                         {"AreDefaultContextMenusEnabled", false},
                                                         {"AreHostObjectsAllowed", false},
                                                         {"IsWebMessageEnabled", true}}}),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and wants them distinct; the two rows give SettingsVersion3
                             // and SettingsVersion1.
                             return "SettingsVersion" + std::to_string(info.param.settings_version);
                         });

TEST_F(WebHostTest, NavigationAskedBeforeTheViewExistsWaitsAndTheLastWins) {
    // The host is made directly because start() would pump until the view is up, and this test
    // needs the time before that. Nothing has been pumped when navigate() is called, so the
    // controller cannot have arrived yet.
    auto made = WebHost::create(reinterpret_cast<ICoreWebView2Environment*>(environment_),
                                window_.handle(), config());
    ASSERT_TRUE(made) << made.error();
    host_ = std::move(*made);
    EXPECT_FALSE(host_->ready());
    EXPECT_TRUE(runtime_.record().navigations.empty()) << "the controller answers later";
    ASSERT_TRUE(host_->navigate(std::string(SITE) + "/first"));
    ASSERT_TRUE(host_->navigate(std::string(SITE) + "/second"));
    ASSERT_TRUE(pump_until([&] { return !runtime_.record().navigations.empty(); }));
    // Running the queue a little longer gives a stray extra navigation the chance to show up
    // before the list is read.
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    std::vector<std::string> uris;
    for (const auto& navigation : runtime_.record().navigations)
        uris.push_back(navigation.uri);
    // Whether the start address was visited on the way is left open. What must hold is that the
    // second request comes last and that the first one was not carried out at all.
    EXPECT_EQ(uris.back(), std::string(SITE) + "/second");
    EXPECT_EQ(std::count(uris.begin(), uris.end(), std::string(SITE) + "/first"), 0);
}

TEST_F(WebHostTest, ControllerFailureIsReportedOnce) {
    runtime_.fail_controllers_with(E_FAIL);
    auto made = WebHost::create(reinterpret_cast<ICoreWebView2Environment*>(environment_),
                                window_.handle(), config());
    // create() succeeds even though the controller will fail, because the controller is delivered
    // later. The failure arrives through on_failure, which is why the test waits for it below.
    ASSERT_TRUE(made) << made.error();
    host_ = std::move(*made);
    ASSERT_TRUE(pump_until([&] { return !failures_.empty(); }));
    // A second report would arrive in this extra time, so the count of one below covers more than
    // the moment of the first report.
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(failures_.size(), 1u);
    EXPECT_FALSE(host_->ready());
    EXPECT_TRUE(runtime_.record().navigations.empty());
}

// The runtime's advice: ask again (from a new environment where one can be made), unless the
// profile is in use with other options, which no retry mends.
TEST_F(WebHostTest, ControllerCreationIsRetriedABoundedNumberOfTimes) {
    struct Case {
        const char* name;
        HRESULT error;
        int failures;  // -1: every time
        bool comes_up;
        // Counts attempts at a controller, the first one included, so two failures followed by a
        // success make 3.
        int creations;
        std::string says;
    };
    // The rows fix the bound at three attempts: E_FAIL twice still ends with a view, while E_FAIL
    // every time stops after the third attempt and reports its code, 0x80004005.
    // ERROR_INVALID_STATE stops after the first attempt, without any retry.
    const Case cases[] = {
        {"two failures, then a view", E_FAIL, 2, true, 3, ""},
        {"failing every time", E_FAIL, -1, false, 3, "HRESULT 0x80004005"},
        {"profile in use with other options", HRESULT_FROM_WIN32(ERROR_INVALID_STATE), -1, false, 1,
         "in use by another process"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        failures_.clear();
        // The runtime is shared by all rows and its record is not cleared, so each row counts from
        // here. Failed attempts are recorded too, which is how the second row gets to 3.
        const auto before = runtime_.record().parents.size();
        runtime_.fail_controllers_with(row.error, row.failures);
        // The callback below holds a reference to this counter, so the host must be gone before
        // the iteration ends; the reset at the bottom of the loop sees to that.
        int environments = 0;
        auto with = config();
        with.user_data_dir = "C:\\profile";
        with.new_environment = [&]() -> quorvane::Expected<ComPtr<ICoreWebView2Environment>> {
            ++environments;
            // The pointer takes over the reference that new_environment() returns and passes it on
            // to the host. A reference dropped on the way would show in TearDown as an object left
            // alive.
            ComPtr<ICoreWebView2Environment> made;
            *made.put() = reinterpret_cast<ICoreWebView2Environment*>(runtime_.new_environment());
            return made;
        };
        auto made = WebHost::create(reinterpret_cast<ICoreWebView2Environment*>(environment_),
                                    window_.handle(), std::move(with));
        ASSERT_TRUE(made) << made.error();
        host_ = std::move(*made);
        // Waits for either outcome, so a row that goes the wrong way fails in the checks below
        // instead of running into the timeout.
        ASSERT_TRUE(pump_until([&] { return host_->ready() || !failures_.empty(); }));
        pump_until([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(host_->ready(), row.comes_up);
        EXPECT_EQ(static_cast<int>(runtime_.record().parents.size() - before), row.creations);
        // The first attempt uses the environment handed to create(), so there is one environment
        // fewer than attempts: 3 attempts make 2, and the row that is not retried makes 0.
        EXPECT_EQ(environments, row.creations - 1) << "each retry starts from a new environment";
        if (row.comes_up) {
            EXPECT_TRUE(failures_.empty());
        } else {
            ASSERT_EQ(failures_.size(), 1u);
            EXPECT_NE(failures_[0].find(row.says), std::string::npos) << failures_[0];
        }
        host_.reset();
        // Clears the injected failure, which otherwise stays set for whatever creates a controller
        // next.
        runtime_.fail_controllers_with(S_OK, 0);
    }
}

// A minimised window's view stops rendering; the runtime places pop-ups from the window's place.
TEST_F(WebHostTest, MinimisedViewIsHiddenAndMovesAreReported) {
    start(config());
    const auto& visibility = runtime_.record().visibility;
    // `visibility` refers to the live record, so this marks where the test's own changes begin,
    // after those made while the view came up.
    const auto seen = visibility.size();
    host_->set_minimised(true);
    host_->set_minimised(false);
    host_->set_visible(false);  // the window hidden (to the tray) ...
    host_->set_minimised(true);
    host_->set_minimised(false);  // ... stays hidden when restored from minimised
    // One entry for each of the five calls: minimised gives false, restored true, hidden false,
    // minimised again false. The last restore gives false as well, because the view is visible
    // only when the window is neither hidden nor minimised.
    EXPECT_EQ(std::vector<bool>(visibility.begin() + static_cast<long>(seen), visibility.end()),
              (std::vector<bool>{false, true, false, false, false}));
    host_->parent_moved();
    const auto& events = runtime_.record().events;
    EXPECT_EQ(std::count(events.begin(), events.end(), "parent-moved"), 1);
}

TEST_F(WebHostTest, NewWindowRequestsAreHandledAndGoNowhere) {
    start(config());
    const auto navigations = runtime_.record().navigations.size();
    EXPECT_TRUE(runtime_.new_window_requested("https://elsewhere.example/popup"));
    // An address on the site itself is treated no differently: the request is marked as handled,
    // and the page gets neither a second view nor a navigation in the first.
    EXPECT_TRUE(runtime_.new_window_requested(std::string(SITE) + "/help"));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(runtime_.record().navigations.size(), navigations);
    EXPECT_EQ(runtime_.record().parents.size(), 1u) << "no second view";
}

TEST_F(WebHostTest, BuiltInContentIsServedAndEverythingElseThereIs404) {
    start(config());
    struct Case {
        std::string uri;
        int status;
        std::string body;
    };
    // Only the exact names in the configured content are served. There is no index page, so the
    // bare root is a 404 like any unknown name.
    const Case cases[] = {
        {std::string(CONTENT) + "/app.js", 200, "console.log('ours');"},
        {std::string(CONTENT) + "/index.html", 404, ""},
        {std::string(CONTENT) + "/", 404, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.uri);
        const auto answer = runtime_.request_resource(row.uri);
        // `filtered` says that a resource filter of the host covers the address; `answered` says
        // that the host then supplied a response. Without the filter the runtime would not ask the
        // host at all.
        ASSERT_TRUE(answer.filtered) << "no filter covers the program's content";
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(answer.status, row.status);
        if (row.status == 200) {
            EXPECT_EQ(answer.body, row.body);
        }
    }
    // The site itself is left to the runtime.
    EXPECT_FALSE(runtime_.request_resource(std::string(SITE) + "/index.html").answered);
}

// --- the bridge -------------------------------------------------------------------------------

TEST_F(WebHostTest, CallFromTheSiteIsDispatchedAndItsAnswerKeepsItsKeyOrder) {
    start(config());
    const std::string page = std::string(SITE) + "/matches/7";
    deliver(page, announce("d1"));
    deliver(page, call("d1", "c1", "get_monitor_status", R"({"x":1})"));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].command, "get_monitor_status");
    EXPECT_EQ(calls_[0].origin, SITE);
    ASSERT_TRUE(std::holds_alternative<JsonArgs>(calls_[0].args));
    EXPECT_EQ(json::parse(std::get<JsonArgs>(calls_[0].args).text), json::parse(R"({"x":1})"));

    const auto before = posted();
    calls_[0].reply.resolve(R"({"b":1,"a":2})");
    ASSERT_TRUE(wait_posted(before + 1));
    const std::string answer = runtime_.record().posted_json.back();
    // Key order has to be checked on the raw text. nlohmann::json sorts object keys when it
    // parses, so b before a would be lost and a reordered answer would pass unnoticed.
    EXPECT_NE(answer.find(R"("value":{"b":1,"a":2})"), std::string::npos) << answer;
    const json parsed = json::parse(answer, nullptr, false);
    EXPECT_EQ(parsed.value("id", ""), "c1") << answer;
    // The fallback is the opposite of the expected value, so a missing key fails the check instead
    // of passing as the default. The other lookups with a default work the same way.
    EXPECT_EQ(parsed.value("ok", false), true) << answer;

    calls_.clear();
    deliver(page, call("d1", "c2", "get_monitor_status"));
    ASSERT_EQ(calls_.size(), 1u);
    calls_[0].reply.reject("No active match monitoring");
    ASSERT_TRUE(wait_posted(before + 2));
    const json rejected = json::parse(runtime_.record().posted_json.back(), nullptr, false);
    EXPECT_EQ(rejected.value("id", ""), "c2");
    EXPECT_EQ(rejected.value("ok", true), false);
    EXPECT_EQ(rejected.value("error", ""), "No active match monitoring");
}

// --- large answers ----------------------------------------------------------------------------

// A document of the site that announced itself; its large answers come as one-time addresses.
class BulkAnswerTest : public WebHostTest {
  protected:
    // Every test of this fixture starts with document d1 announced at PAGE, which is why ask()
    // uses these two as its defaults.
    void SetUp() override {
        WebHostTest::SetUp();
        start(config());
        deliver(PAGE, announce("d1"));
    }

    // The answer posted for call `id` of document `doc`, resolved with `json_text`.
    json ask(const std::string& id, std::string json_text, const std::string& doc = "d1",
             const std::string& page = PAGE) {
        // Both counts are taken before the message goes out. One shows that this call was
        // dispatched, the other tells its answer from earlier ones.
        const auto before = posted();
        const auto asked = calls_.size();
        deliver(page, call(doc, id, "read_audit_zip"));
        EXPECT_EQ(calls_.size(), asked + 1) << "not dispatched";
        // A failed step returns JSON null after it has been recorded, so the caller's is_object()
        // assertion stops the test before it reads fields that are not there.
        if (calls_.size() != asked + 1)
            return nullptr;
        calls_.back().reply.resolve(std::move(json_text));
        if (!wait_posted(before + 1))
            return nullptr;
        return answers_since(before).front();
    }
    // The one-time address a bulk answer names, checked for its shape.
    static std::string address_of(const json& answer) {
        // These checks record failures but do not stop, so a caller always gets a string back,
        // which is empty when the answer named no address.
        EXPECT_EQ(answer.value("ok", false), true) << answer;
        EXPECT_FALSE(answer.contains("value")) << "posted whole";
        const std::string address = answer.value("bulk", "");
        const std::string prefix = std::string(CONTENT) + "/answer/";
        EXPECT_TRUE(address.starts_with(prefix)) << answer;
        EXPECT_GE(address.size(), prefix.size() + 32) << "a guessable token: " << address;
        return address;
    }
    // `document` is the address of the page doing the fetch. The engine derives the request's
    // origin from it, so one address can be tried from different pages.
    FetchResult fetch_from(const std::string& document, const std::string& address,
                           const std::string& method = "GET") {
        return runtime_.fetch(address, FetchOptions{method, document});
    }

    static constexpr const char* PAGE = "https://play.example/matches/7";
};

TEST_F(BulkAnswerTest, LargeAnswersReachTheAskingDocumentWhole) {
    // The quote, the backslash and the line break need escapes in JSON, so this text cannot be
    // served by merely cutting off the outer quotes. It has to arrive as full JSON text for the
    // page to parse.
    const std::string escaped_text = std::string(BULK_ANSWER_MIN_BYTES, 'q') + "\"\\\n\u00e9";
    json mixed = json::object();
    for (int i = 0; i < 40000; ++i)
        mixed[numbered("k", i)] = {i, "\u00fc\u00e9\u4e2d\U0001F600", nullptr, true};
    struct Case {
        const char* name;
        std::string text;  // the answer's JSON text
        // Whether the answer is announced by address rather than posted in the message itself.
        bool bulk;
        bool string;  // ... a JSON string served as its contents
    };
    // The last two rows pin the limit. It counts the JSON text with its quotes and is inclusive:
    // MIN - 3 characters plus 2 quotes is one short and is posted whole, MIN - 2 plus 2 is exactly
    // the limit and goes by address.
    const Case cases[] = {
        {"a JSON string of 40 MB, as an archive's read-back",
         json_string_of(base64_like(std::size_t{40} << 20, 7)), true, true},
        {"a JSON string with escapes", json(escaped_text).dump(), true, false},
        {"an object with text in many scripts", mixed.dump(), true, false},
        {"one byte short of the bulk size",
         json_string_of(std::string(BULK_ANSWER_MIN_BYTES - 3, 'x')), false, false},
        {"exactly the bulk size", json_string_of(std::string(BULK_ANSWER_MIN_BYTES - 2, 'y')), true,
         true},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string id = numbered("c", ++n);
        const json answer = ask(id, row.text);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.value("id", ""), id);
        if (!row.bulk) {
            EXPECT_EQ(answer.value("ok", false), true);
            EXPECT_EQ(answer.value("value", json()), json::parse(row.text));
            EXPECT_FALSE(answer.contains("bulk"));
            continue;
        }
        // The fallback is the opposite of what the row expects, so a missing flag fails for both
        // kinds of answer.
        EXPECT_EQ(answer.value("string", !row.string), row.string) << answer;
        const FetchResult read = fetch_from(PAGE, address_of(answer));
        ASSERT_EQ(read.error, "") << "status " << read.status;
        EXPECT_EQ(read.status, 200);
        // at() throws when the header is absent, so the count is asked first and a missing header
        // is compared as an empty string.
        EXPECT_EQ(read.headers.count("content-type") ? read.headers.at("content-type") : "",
                  "text/plain; charset=utf-8");
        EXPECT_EQ(read.headers.count("cache-control") ? read.headers.at("cache-control") : "",
                  "no-store");
        // An escape-free string is served as its contents, without the two quotes, so the page can
        // use the text directly. Anything else is served as the complete JSON text.
        const std::string expected =
            row.string ? row.text.substr(1, row.text.size() - 2) : row.text;
        // EXPECT_EQ would print both texts in full on failure, here up to 40 MB each, so the
        // comparison is made outside the macro and only the first difference is reported.
        EXPECT_TRUE(read.text == expected) << first_difference(read.text, expected);
    }
}

TEST_F(BulkAnswerTest, AddressServesOnlyTheFirstReadOfTheAskingDocument) {
    using Read = std::function<int(const std::string&)>;
    // Builds a read from a document and a method. The returned status is negated when the page saw
    // an error, so -404 means that the host answered 404 and the page's fetch failed.
    const auto fetched = [this](const char* document, const char* method) -> Read {
        return [=, this](const std::string& address) {
            const auto read = fetch_from(document, address, method);
            return read.error.empty() ? read.status : -read.status;
        };
    };
    struct Case {
        const char* name;
        Read first;
        int first_status;  // negative: the engine got it, the page saw only a failure
    };
    // Only a GET from the asking origin gets the text; another host, another port, an opaque
    // origin and a POST get 404. The last row goes through request_resource() instead of fetch(),
    // so its 404 stays positive, and 0 would mean that the host did not answer.
    const Case cases[] = {
        {"the asking document itself", fetched(PAGE, "GET"), 200},
        {"a document of another origin", fetched("https://evil.example/", "GET"), -404},
        {"the site on another port", fetched("https://play.example:8443/", "GET"), -404},
        {"a document with an opaque origin", fetched("about:blank", "GET"), -404},
        {"a POST from the asking document", fetched(PAGE, "POST"), -404},
        {"a load that sends no Origin, as a navigation does",
         [this](const std::string& address) {
             const auto answer = runtime_.request_resource(address);
             return answer.answered ? answer.status : 0;
         },
         404},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string id = numbered("c", ++n);
        // The row number seeds the text, so each answer differs and a text left over from an
        // earlier row could not be mistaken for this one.
        const json answer = ask(id, json_string_of(base64_like(BULK_ANSWER_MIN_BYTES, n)));
        ASSERT_TRUE(answer.is_object());
        const std::string address = address_of(answer);
        EXPECT_EQ(row.first(address), row.first_status);
        // Spent either way: the asking document's own read now finds nothing.
        const auto again = fetch_from(PAGE, address);
        // After a successful first read this shows that the address works once. After a refused
        // one it shows that the refused attempt used the address up as well.
        EXPECT_EQ(again.status, 404);
        EXPECT_NE(again.error, "");
        EXPECT_EQ(again.text, "");
    }
}

TEST_F(BulkAnswerTest, NavigationForgetsUnreadAnswersAndTheNextDocumentGetsNone) {
    const std::string big = json_string_of(base64_like(BULK_ANSWER_MIN_BYTES * 2, 3));
    const std::string unread = address_of(ask("unread", big));
    // Two calls are asked before the navigation and left open. ask() has already put its own
    // request at index 0, so "during" is calls_[1] and "after" is calls_[2].
    deliver(PAGE, call("d1", "during", "read_audit_zip"));
    deliver(PAGE, call("d1", "after", "read_audit_zip"));
    ASSERT_EQ(calls_.size(), 3u);

    EXPECT_FALSE(runtime_.navigation_starting(std::string(SITE) + "/next")) << "cancelled";
    // Read from the original page, which was entitled to the text. The 404 can therefore come only
    // from the navigation, not from the wrong origin or an earlier read.
    EXPECT_EQ(fetch_from(PAGE, unread).status, 404) << "kept past the navigation";

    // Answered while the navigation is under way, or once the next document is there: the
    // old document is on its way out, so nothing is posted, nor kept for anyone to read.
    const auto before = posted();
    calls_[1].reply.resolve(big);
    // No answer is expected, so there is nothing to wait for; settle() gives the host its chance
    // to post one by mistake.
    settle();
    const std::string next = std::string(SITE) + "/next";
    deliver(next, announce("d2"));
    calls_[2].reply.resolve(big);
    settle();
    EXPECT_EQ(posted(), before);

    // The next document's own large answers work.
    const FetchResult own = fetch_from(next, address_of(ask("own", big, "d2", next)));
    EXPECT_EQ(own.error, "");
    EXPECT_TRUE(own.text == big.substr(1, big.size() - 2)) << first_difference(own.text, big);
}

TEST_F(BulkAnswerTest, AnswerPastThePagesLongestStringFailsInThePage) {
    // V8 makes no string longer than 2^29 - 24 characters: one more fails, as in Chromium.
    constexpr std::size_t PAGE_STRING_CHARS = (std::size_t{1} << 29) - 24;
    // Two quotes and one character past the limit: the contents are 536870888 + 1 = 536870889
    // characters long.
    std::string huge(PAGE_STRING_CHARS + 3, 'A');
    // The quotes are written over the ends in place, which avoids a second buffer of half a
    // gigabyte.
    huge.front() = huge.back() = '"';
    const json answer = ask("huge", std::move(huge));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.value("string", false), true);
    const FetchResult read = fetch_from(PAGE, address_of(answer));
    // The host delivers the answer normally; the failure arises when the page turns the body into
    // a string, so status 200 and an error stand side by side.
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.error, "RangeError: Invalid string length");
    EXPECT_TRUE(read.text.empty());
}

// The program's own rule behind dispatch: the real command table and origin check.
class WebHostDispatchTest : public WebHostTest {
  protected:
    void SetUp() override {
        WebHostTest::SetUp();
        std::vector<quorvane::Origin> allowed;
        for (const char* origin : {SITE, CONTENT})
            allowed.push_back(*quorvane::parse_origin(origin));
        state_ = quorvane::make_app_state(data_.path());
        // Commands run on io_'s executor and therefore on the worker thread, while the host lives
        // on the test's thread. Their answers have to cross back through the queue, which is why
        // these tests wait for them by pumping.
        dispatcher_ = std::make_shared<quorvane::Dispatcher>(quorvane::DispatcherConfig{
            quorvane::command_table(quorvane::machine_monitor_services(),
                                    quorvane::shell::page_string_limit()),
            std::move(allowed), io_.get_executor(), [state = state_] { return state; }});
        // The worker starts last, once the state and the dispatcher exist.
        worker_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // Without the work guard, run() returns as soon as the outstanding commands are done, and
        // join() can finish. The base TearDown comes afterwards, so no command is still running
        // while the host is taken down.
        work_.reset();
        worker_.join();
        WebHostTest::TearDown();
    }

    // As the program adapts a bridge call; also notes the origin dispatch was given.
    WebHostConfig dispatching_config() {
        auto made = config();
        made.dispatch = [this](InvokeRequest& request) {
            // Noted before dispatch gets hold of the request, and also for calls that the origin
            // check then refuses.
            origins_.push_back(request.origin);
            // False means that the command table does not know the name. The reply is then still
            // unanswered and has to be rejected here, or the page would wait for good.
            if (!dispatcher_->dispatch(request))
                request.reply.reject("Command " + request.command + " not found");
        };
        return made;
    }

    // The archive the monitor last wrote, as a finished match records it.
    void record_archive(const std::filesystem::path& path) {
        // The monitor is changed on the worker thread and under its lock, as a command would do
        // it. get() blocks the test until that is done, so a read asked for afterwards finds the
        // path.
        asio::co_spawn(
            io_,
            [state = state_, path]() -> asio::awaitable<void> {
                auto monitor = co_await state->monitor->lock();
                monitor->last_zip_path = quorvane::path_text(path);
            },
            asio::use_future)
            .get();
    }

    quorvane::wintest::TempDir data_;
    std::shared_ptr<quorvane::AppState> state_;
    asio::io_context io_;
    // Keeps io_.run() from returning while no command is pending; without it the worker could end
    // before the first call.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::thread worker_;
    std::shared_ptr<quorvane::Dispatcher> dispatcher_;
    std::vector<std::string> origins_;
};

TEST_F(WebHostDispatchTest, OriginComesFromTheDocumentThatPostedNotFromTheMessage) {
    start(dispatching_config());
    struct Case {
        const char* source;                // the document the engine says posted
        // A list, because for one address more than one result is acceptable; any other origin
        // fails the row.
        std::vector<std::string> origins;  // what dispatch may be given
        bool served;
        bool top_level = true;  // the view shows that document (else the site's page)
    };
    // The https default port is dropped, so :443 counts as the site, while :8443, plain http and a
    // host that merely begins with the site's name are different origins.
    const Case cases[] = {
        {"https://play.example/matches/7", {"https://play.example"}, true},
        {"https://play.example:443/", {"https://play.example"}, true},
        {"https://quorvane.localhost/index.html", {"https://quorvane.localhost"}, true},
        {"https://play.example.evil.test/", {"https://play.example.evil.test"}, false},
        // The host is evil.test; an address with user information may also be refused whole.
        {"https://play.example@evil.test/", {"https://evil.test", "null"}, false},
        {"http://play.example/", {"http://play.example"}, false},
        {"https://play.example:8443/", {"https://play.example:8443"}, false},
        // An iframe's document on the site's page posts with its own source.
        {"https://ads.example/frame.html", {"https://ads.example"}, false, false},
        {"about:blank", {"null"}, false},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.source);
        const std::string doc = "doc" + std::to_string(++n);
        const std::string id = "call" + std::to_string(n);
        // The message names the site as its origin: a page may write anything there.
        json message = json::parse(call(doc, id, "read_audit_zip"));
        message["origin"] = SITE;
        const auto before = posted();
        origins_.clear();
        // In the frame's row the view keeps showing the site while the message comes from another
        // source, which separates the document that posted from the one on display.
        runtime_.set_source(row.top_level ? row.source : std::string(SITE) + "/");
        deliver(row.source, announce(doc));
        deliver(row.source, message.dump());
        // Refused origins reach dispatch too: the host passes on what the engine reported, and the
        // decision is made behind it, by the dispatcher.
        ASSERT_EQ(origins_.size(), 1u);
        EXPECT_NE(std::find(row.origins.begin(), row.origins.end(), origins_[0]), row.origins.end())
            << "dispatched with " << origins_[0];
        if (!row.top_level) {
            // Its answer is for a document the view does not show: never posted (the other
            // rows' answers come within this time).
            EXPECT_FALSE(pump_until([&] { return posted() > before; }, std::chrono::seconds(2)));
            continue;
        }
        ASSERT_TRUE(wait_posted(before + 1)) << "no answer";
        const json answer = answers_since(before).front();
        EXPECT_EQ(answer.value("id", ""), id);
        if (row.served) {
            EXPECT_EQ(answer.value("ok", false), true) << answer;
            EXPECT_EQ(answer["value"], nullptr) << answer;  // no archive yet
        } else {
            EXPECT_EQ(answer.value("ok", true), false) << answer;
            // The refusal names the command but not the origin, and the text is the same for every
            // refused row.
            EXPECT_EQ(answer.value("error", ""), "Command read_audit_zip not allowed by ACL");
        }
    }
}

TEST_F(WebHostTest, AnswerForADocumentThatHasGoneIsNotPosted) {
    start(config());
    const std::string page = std::string(SITE) + "/";
    deliver(page, announce("old"));
    deliver(page, call("old", "slow", "stop_match_monitor"));
    ASSERT_EQ(calls_.size(), 1u);
    // The page navigated: a new document announced itself before the answer was ready.
    deliver(page, announce("new"));
    const auto before = posted();
    calls_[0].reply.resolve(R"("C:\\audits\\m.zip")");
    // Nothing marks the absence of an answer, so the test gives a wrong one 200 ms to appear.
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(posted(), before) << runtime_.record().posted_json.back();

    // The new document's own calls are answered.
    deliver(page, call("new", "fresh", "get_monitor_status"));
    ASSERT_EQ(calls_.size(), 2u);
    calls_[1].reply.resolve("true");
    ASSERT_TRUE(wait_posted(before + 1));
    EXPECT_EQ(answers_since(before).front().value("id", ""), "fresh");

    // An answer that comes after the host is gone goes nowhere, without a crash.
    deliver(page, call("new", "late", "get_monitor_status"));
    ASSERT_EQ(calls_.size(), 3u);
    // calls_ keeps the third request alive beyond the host, so its reply is resolved with no host
    // left to post it.
    host_.reset();
    calls_[2].reply.resolve("true");
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(posted(), before + 1);
}

// An answer goes to the document that asked only while the view still shows it: a navigation
// that starts, new content that loads, or a source of another origin drop it.
TEST_F(WebHostTest, AnswerReachesOnlyTheDocumentTheViewStillShows) {
    struct Case {
        const char* name;
        // What happens between the call and its answer. It acts on the runtime alone, so the host
        // learns of it only through the runtime's events and source.
        std::function<void(quorvane::fakewv::Runtime&)> meanwhile;
        bool posted;
    };
    const std::string page = std::string(SITE) + "/";
    // A changed fragment keeps the same document, so its answer still goes out. In the last row no
    // event announces the change, so the host has to compare the view's current origin when the
    // answer is ready.
    const Case cases[] = {
        {"nothing happened", [](auto&) {}, true},
        {"a fragment navigation (the same document)",
         [&](auto& runtime) { runtime.set_source(page + "#results"); }, true},
        {"a navigation started", [&](auto& runtime) { runtime.navigation_starting(page + "next"); },
         false},
        {"new content is loading", [](auto& runtime) { runtime.content_loading(); }, false},
        {"the view shows another origin, unannounced",
         [](auto& runtime) { runtime.set_source("https://elsewhere.example/"); }, false},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        start(config());
        const std::string doc = "doc" + std::to_string(++n);
        deliver(page, announce(doc));
        deliver(page, call(doc, "c", "get_monitor_status"));
        ASSERT_EQ(calls_.size(), 1u);
        row.meanwhile(runtime_);
        const auto before = posted();
        calls_[0].reply.resolve("true");
        settle();
        EXPECT_EQ(posted(), before + (row.posted ? 1 : 0));
        // Each row starts its own host, so open requests and the old host are cleared away and the
        // queue is run before the next start().
        calls_.clear();
        host_.reset();
        settle();
    }
}

// A page restored from the back/forward cache announces itself again (pageshow): it gets its
// own answers from then on, never those of the page it replaced.
TEST_F(WebHostTest, PageRestoredByBackOrForwardGetsOnlyItsOwnAnswers) {
    start(config());
    const std::string one = std::string(SITE) + "/one";
    const std::string two = std::string(SITE) + "/two";
    deliver(one, announce("first"));
    deliver(one, call("first", "early", "get_monitor_status"));
    ASSERT_TRUE(runtime_.navigation_starting(two) == false);
    deliver(two, announce("second"));
    deliver(two, call("second", "asked-on-two", "get_monitor_status"));
    ASSERT_EQ(calls_.size(), 2u);
    // Back to the first page, restored as it was; it says so.
    runtime_.navigation_starting(one);
    // The announcement makes "first" the current document again. Its call was still open when the
    // page was left, so the answer has a receiver once more.
    deliver(one, announce("first"));
    const auto before = posted();
    // The other page's answer is resolved first. Were it posted by mistake, it would come before
    // the right one and both the count and the id would show it.
    calls_[1].reply.resolve("\"for two\"");
    calls_[0].reply.resolve("\"for one\"");
    settle();
    ASSERT_EQ(posted(), before + 1);
    EXPECT_EQ(answers_since(before).front().value("id", ""), "early");
    EXPECT_NE(std::string(quorvane::shell::win32::bridge_page_script()).find("event.persisted"),
              std::string::npos)
        << "the page side must announce a restored document";
}

// The runtime's browser process ended: a new environment, controller and view, the scripts
// again, back on the site; a renderer that ended or hangs is reloaded; others are the runtime's.
TEST_F(WebHostTest, ViewSurvivesTheRuntimesProcessFailures) {
    struct Case {
        const char* name;
        int kind;
        bool new_view;
        bool reloads;
    };
    const Case cases[] = {
        {"browser process exited", 0, true, false},  {"renderer exited", 1, false, true},
        {"renderer unresponsive", 2, false, true},   {"a frame's renderer exited", 3, false, false},
        {"the GPU process exited", 6, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The callback counts into this variable by reference; the host is reset before the
        // iteration ends.
        int environments = 0;
        auto with = config();
        with.new_environment = [&]() -> quorvane::Expected<ComPtr<ICoreWebView2Environment>> {
            ++environments;
            ComPtr<ICoreWebView2Environment> made;
            *made.put() = reinterpret_cast<ICoreWebView2Environment*>(runtime_.new_environment());
            return made;
        };
        start(std::move(with));
        const auto& record = runtime_.record();
        // The runtime's record runs on across the rows, so the counts so far are noted and only
        // the changes are compared.
        const auto scripts = record.scripts.size();
        // One bridge script plus the two configured ones, so 3 for each view.
        const auto per_view = 1 + config().page_scripts.size();
        const auto closed = record.controllers_closed;
        const auto controllers = record.parents.size();
        const auto navigations = record.navigations.size();
        const auto reloads = std::count(record.events.begin(), record.events.end(), "reload");
        runtime_.process_failed(row.kind);
        // The first settle() runs what the failure event queued, the second what that work queued
        // in turn.
        settle();
        settle();
        if (row.new_view) {
            // ready() alone could still describe the view that failed, so the wait also asks for a
            // navigation beyond those already recorded.
            ASSERT_TRUE(pump_until(
                [&] { return host_->ready() && record.navigations.size() > navigations; }));
            EXPECT_EQ(environments, 1);
            EXPECT_EQ(record.parents.size(), controllers + 1);
            EXPECT_EQ(record.controllers_closed, closed + 1) << "the dead view let go";
            EXPECT_EQ(record.scripts.size(), scripts + per_view) << "every script added again";
            EXPECT_EQ(record.navigations.back().uri, std::string(SITE) + "/");
            EXPECT_EQ(record.navigations.back().scripts_ready, per_view);
            // The new view's page is served as the old one was.
            const std::string page = std::string(SITE) + "/";
            deliver(page, announce("after"));
            deliver(page, call("after", "c", "get_monitor_status"));
            ASSERT_EQ(calls_.size(), 1u);
            calls_[0].reply.resolve("true");
            // Taken after resolve() and still correct: the answer is posted from the queue, so the
            // count does not move until settle().
            const auto before = posted();
            settle();
            EXPECT_EQ(posted(), before + 1);
        } else {
            EXPECT_EQ(environments, 0);
            EXPECT_EQ(record.parents.size(), controllers);
        }
        EXPECT_EQ(std::count(record.events.begin(), record.events.end(), "reload") - reloads,
                  row.reloads ? 1 : 0);
        EXPECT_TRUE(failures_.empty());
        calls_.clear();
        host_.reset();
        settle();
    }
}

TEST_F(WebHostTest, MessagesThatAreNotCallsAreIgnored) {
    start(config());
    const std::string page = std::string(SITE) + "/";
    deliver(page, announce("d"));
    const auto before = posted();
    struct Case {
        const char* name;
        std::optional<std::string> text;  // a string message, or...
        // Read only when `text` is absent; in the other rows it stays empty.
        std::string json;                 // ... any other JSON value
    };
    // The first row has every field of a call but is posted as an object, and the bridge accepts
    // only strings. The rest are strings that are not JSON, not an object, or lack a field that a
    // call needs.
    const Case cases[] = {
        {"not a string", std::nullopt, R"({"doc":"d","id":"1","name":"get_monitor_status"})"},
        {"a number", std::nullopt, "42"},
        {"not JSON", std::string("get_monitor_status("), ""},
        {"empty", std::string(), ""},
        {"JSON but not an object", std::string(R"(["d","1","get_monitor_status"])"), ""},
        {"no id", std::string(R"({"doc":"d","name":"get_monitor_status"})"), ""},
        {"no name", std::string(R"({"doc":"d","id":"1"})"), ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Tests whether there is a string, not whether it has characters, so the "empty" row
        // really posts an empty string message.
        if (row.text)
            deliver(page, *row.text);
        else
            deliver_json(page, row.json);
        EXPECT_TRUE(calls_.empty());
    }
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(posted(), before);
    // Still listening afterwards.
    deliver(page, call("d", "ok", "get_monitor_status"));
    // A valid call after all these rows shows that none of them made the host stop listening.
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(WebHostDispatchTest, RecordedArchiveIsReadBackByTheAskingDocument) {
    start(dispatching_config());
    const std::string page = std::string(SITE) + "/matches/7";
    deliver(page, announce("d"));
    const auto archive = data_.path() / "audit.zip";
    // 24 MiB is 25165824 bytes, divisible by 3, so the encoded answer has 33554432 characters and
    // no padding.
    const std::string bytes = base64_like(std::size_t{24} << 20, 11);  // stands for any bytes
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is recorded.
    std::ofstream(archive, std::ios::binary) << bytes;
    record_archive(archive);

    const auto before = posted();
    deliver(page, call("d", "read", "read_audit_zip"));
    ASSERT_TRUE(wait_posted(before + 1));
    const json answer = answers_since(before).front();
    EXPECT_EQ(answer.value("ok", false), true) << answer;
    // Base64 text needs no escapes in JSON, so it is served as the string's contents, and the body
    // can be compared with the encoding directly.
    EXPECT_EQ(answer.value("string", false), true) << answer;
    const FetchResult read = runtime_.fetch(answer.value("bulk", ""), FetchOptions{"GET", page});
    ASSERT_EQ(read.error, "") << answer;
    const std::string expected = quorvane::base64_encode(bytes);
    EXPECT_TRUE(read.text == expected) << first_difference(read.text, expected);
}

}  // namespace
