// The script bridge against real parts: a private Xvfb + openbox session, real pages over HTTP
// on two loopback origins, and the origin the native side sees for each kind of caller, including
// pages that try to lie about it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "command_dispatch.hpp"
#include "commands.hpp"
#include "shell/opener.hpp"
#include "shell/shell.hpp"
#include "support/url.hpp"
#include "x_server.hpp"

namespace quorvane::shell {
namespace {

class Site {
  public:
    Site() : port_(server_.bind_to_any_port("127.0.0.1")) {}
    ~Site() {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void page(const std::string& path, std::string html) {
        server_.Get(path, [html](const httplib::Request&, httplib::Response& response) {
            response.set_content(html, "text/html; charset=utf-8");
        });
    }
    // Bodies POSTed to `path` go to `take` on the server's thread.
    void inbox(const std::string& path, std::function<void(const std::string&)> take) {
        server_.Post(path, [take](const httplib::Request& request, httplib::Response& response) {
            take(request.body);
            response.status = 204;
        });
    }
    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    int port_;
    std::thread thread_;
};

// Each frame claims the top page's origin through window.origin before it calls.
constexpr const char* FRAME_PAGE = R"html(<!doctype html><script>
const kind = new URLSearchParams(location.search).get('kind');
try { window.origin = 'TOP'; } catch (e) {}
quorvane.invoke('echo', {kind}).then(() => parent.postMessage(kind, '*'),
                                     (e) => parent.postMessage(kind + ':' + e, '*'));
</script>)html";

// TOP and OTHER are replaced with the two origins.
constexpr const char* TOP_PAGE = R"html(<!doctype html><body>
<iframe src="OTHER/frame?kind=cross"></iframe>
<iframe sandbox="allow-scripts" src="OTHER/frame?kind=sandboxed"></iframe>
<script>
const R = {};
const framesDone = new Promise((resolve) => {
  const seen = new Set();
  addEventListener('message', (event) => {
    seen.add(event.data);
    if (seen.has('cross') && seen.has('sandboxed')) resolve();
  });
});
(async () => {
  const api = Object.getOwnPropertyDescriptor(window, 'quorvane');
  R.api = {writable: api.writable, configurable: api.configurable, webkit: typeof window.webkit};
  await quorvane.invoke('echo', {kind: 'top'});
  try { await quorvane.invoke('fail'); } catch (e) { R.failed = {type: typeof e, value: e}; }
  try { await quorvane.invoke('missing'); } catch (e) { R.missing = e; }
  await quorvane.invoke('bytes', new Uint8Array([9, 1, 2, 3, 255, 9]).subarray(1, 5));

  // A hand-made request event that names its own origin.
  const forged = new Promise((resolve) => document.addEventListener('quorvane-invoke-response',
      (event) => { if (String(event.detail).includes('"forged"')) resolve(); }));
  document.dispatchEvent(new CustomEvent('quorvane-invoke-request', {detail: JSON.stringify(
      {id: 'forged', name: 'echo', args: '{"kind":"forged"}', origin: 'http://evil.example'})}));
  await forged;

  // Everything the page can reach in its own world, turned against the bridge.
  window.origin = 'http://evil.example';
  Object.defineProperty(Object.prototype, 'origin',
      {get() { return 'http://evil.example'; }, set(v) {}, configurable: true});
  const stringify = JSON.stringify;
  JSON.stringify = (v) => stringify(Object.assign({origin: 'http://evil.example'}, v));
  window.CustomEvent = class extends Event {
    constructor(type) { super(type); this.detail = '{"origin":"http://evil.example"}'; }
  };
  history.pushState({}, '', '/evil.example/');
  await quorvane.invoke('echo', {kind: 'tampered'});

  await framesDone;
  await quorvane.invoke('done', R);
})().catch((e) => quorvane.invoke('done', {error: String(e)}));
</script></body>)html";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct Seen {
    std::map<std::string, std::string> origin_of;  // echo "kind" -> origin the shell reported
    std::vector<std::uint8_t> bytes;
    nlohmann::json report;
};

// One X session for all tests of this file: GTK opens its display once per process.
class ShellBridge : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The engine's cookies and caches go to a throwaway home, not the user's.
        home_ = std::make_unique<xtest::TempDir>();
        setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
        xtest::XServerOptions screen;
        screen.width = 1280;
        screen.height = 1024;
        try {
            x_ = xtest::XServer::start(screen);
        } catch (const std::exception& error) {
            x_failure_ = error.what();
            return;
        }
        display_ = std::make_unique<xtest::DisplayEnv>(x_->display_name());
    }
    static void TearDownTestSuite() {
        display_.reset();
        x_.reset();
        home_.reset();
    }

    // One window, "main"; each test its own identifier, so each its own engine profile.
    static AppConfig app_config(const std::string& identifier) {
        AppConfig config;
        config.identifier = identifier;
        config.content_scheme = "quorvane";
        WindowConfig window;
        window.label = "main";
        window.title = "shell bridge test";
        window.start_page = "index.html";
        config.windows.push_back(window);
        return config;
    }

    void SetUp() override { ASSERT_TRUE(x_) << "no X server: " << x_failure_; }

    Site top;
    Site other;

  private:
    static inline std::string x_failure_;
    static inline std::unique_ptr<xtest::TempDir> home_;
    static inline std::unique_ptr<xtest::XServer> x_;
    static inline std::unique_ptr<xtest::DisplayEnv> display_;
};

TEST_F(ShellBridge, CallsCarryTheEngineOriginOfEachFrame) {
    top.page("/", replace_all(replace_all(TOP_PAGE, "OTHER", other.origin()), "TOP", top.origin()));
    other.page("/frame", replace_all(FRAME_PAGE, "TOP", top.origin()));
    top.start();
    other.start();
    AppConfig config = app_config("com.quorvane.shelltest");

    Seen seen;
    App* running = nullptr;
    Builder builder;
    builder.setup([&](App& app) -> Expected<void> {
        running = &app;
        return app.window("main")->navigate(top.origin() + "/");
    });
    builder.invoke_handler([&](InvokeRequest& request) {
        if (request.command == "echo") {
            auto args = nlohmann::json::parse(std::get<JsonArgs>(request.args).text);
            seen.origin_of[args.value("kind", "?")] = request.origin;
            request.reply.resolve("null");
        } else if (request.command == "bytes") {
            seen.bytes = std::get<BytesArgs>(request.args).bytes;
            request.reply.resolve("null");
        } else if (request.command == "fail") {
            request.reply.reject("refused: \"no\"");
        } else if (request.command == "done") {
            seen.report = nlohmann::json::parse(std::get<JsonArgs>(request.args).text);
            request.reply.resolve("null");
            running->exit(0);
        } else {
            return false;
        }
        return true;
    });
    auto code = builder.run(std::move(config));
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);

    const auto& report = seen.report;
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(seen.origin_of["top"], top.origin());
    EXPECT_EQ(seen.origin_of["forged"], top.origin());
    EXPECT_EQ(seen.origin_of["tampered"], top.origin());
    EXPECT_EQ(seen.origin_of["cross"], other.origin());
    EXPECT_EQ(seen.origin_of["sandboxed"], "null");

    EXPECT_EQ(report["failed"]["type"], "string");
    EXPECT_EQ(report["failed"]["value"], "refused: \"no\"");
    EXPECT_EQ(report["missing"], "Command missing not found");
    EXPECT_EQ(seen.bytes, (std::vector<std::uint8_t>{1, 2, 3, 255}));
    EXPECT_EQ(report["api"]["writable"], false);
    EXPECT_EQ(report["api"]["configurable"], false);
    EXPECT_EQ(report["api"]["webkit"], "undefined");
}

// --- documents that rewrite themselves ------------------------------------------------------
//
// document.open(), and document.write() after load which opens implicitly, drop every listener
// of the document and its window in every script world. Each document below rewrites itself
// after load with a call still in flight, then calls from inside the new markup while it is
// being written and again after it, and clicks links as the link opener's rule sees them.

// Shared by the old and the new markup; function declarations, so writing them twice is fine.
constexpr const char* PROBE_HELPERS = R"js(
function settle(promise) {
  return Promise.race([
    promise.then((value) => ({answer: 'ok', value}),
                 (error) => ({answer: 'refused', error: String(error)})),
    new Promise((resolve) => setTimeout(() => resolve({answer: 'lost'}), 4000))]);
}
function ask(kind) {
  return settle(quorvane.invoke('is_monitoring_supported', {kind}));
}
function click(id, modifiers) {
  const event = new MouseEvent('click',
      Object.assign({bubbles: true, cancelable: true, button: 0, view: window}, modifiers));
  document.getElementById(id).dispatchEvent(event);
  return event.defaultPrevented;
}
)js";

// DOC names the document; FRAMES is more markup (the top document holds the other two).
constexpr const char* REWRITTEN = R"html(<!doctype html><title>rewritten</title><body>
<a id="blank" target="_blank" href="https://example.invalid/DOC">new window</a>
<a id="ctrl" target="sink" href="https://example.invalid/DOC-ctrl">with ctrl</a>
<a id="ftp" target="_blank" href="ftp://example.invalid/DOC">other scheme</a>
<iframe name="sink" hidden></iframe>
FRAMES
<script>HELPERS
window.during = ask('DOC:during');
</script>
<script>
setTimeout(async () => {
  const calls = {
    inflight: await window.inflight,
    between: await (window.between || {answer: 'no call between open and write'}),
    during: await window.during,
    after: await ask('DOC:after'),
  };
  const clicks = {blank: click('blank'), ctrl: click('ctrl', {ctrlKey: true}), ftp: click('ftp')};
  fetch('REPORT', {method: 'POST', mode: 'no-cors', body: JSON.stringify({doc: 'DOC', calls, clicks})});
}, 0);
</script></body>)html";

// REWRITE is the statement that replaces the document with MARKUP.
constexpr const char* ORIGINAL = R"html(<!doctype html><p>original</p><script>HELPERS
const MARKUP = MARKUP_TEXT;
addEventListener('load', () => setTimeout(() => {
  window.inflight = ask('DOC:inflight');
  REWRITE;
}, 0));
</script>)html";

constexpr const char* OPEN_WRITE_CLOSE =
    "document.open(); document.write(MARKUP); document.close()";
// Also calls while the document is open and still empty: the engine runs no script again
// before the markup comes, a task later.
constexpr const char* OPEN_CALL_WRITE_CLOSE =
    "document.open(); window.between = ask('DOC:between'); "
    "setTimeout(() => { document.write(MARKUP); document.close(); }, 0)";
constexpr const char* LATE_WRITE = "document.write(MARKUP)";

std::string rewriting_page(const std::string& doc, const char* rewrite, const std::string& frames,
                           const std::string& report) {
    std::string markup = replace_all(REWRITTEN, "FRAMES", frames);
    markup = replace_all(replace_all(markup, "HELPERS", PROBE_HELPERS), "REPORT", report);
    // A JS string inside an inline script: "</" would end that script.
    const std::string literal = replace_all(nlohmann::json(markup).dump(), "</", "<\\/");
    std::string page = replace_all(ORIGINAL, "HELPERS", PROBE_HELPERS);
    page = replace_all(replace_all(page, "REWRITE", rewrite), "MARKUP_TEXT", literal);
    return replace_all(page, "DOC", doc);
}

// The program's command table and origin rule behind the shell's handler, as the application
// wires them, serving the given site only.
class SiteCommands {
  public:
    explicit SiteCommands(const std::string& site)
        : dispatcher_(
              DispatcherConfig{command_table(), {*parse_origin(site)}, pool_.get_executor(), [] {
                                   return std::shared_ptr<AppState>();
                               }}) {}
    ~SiteCommands() { pool_.join(); }

    bool handle(InvokeRequest& request) { return dispatcher_.dispatch(request); }

  private:
    asio::thread_pool pool_{1};
    Dispatcher dispatcher_;
};

TEST_F(ShellBridge, RewrittenDocumentsKeepTheBridgeAndTheClickRule) {
    const std::string report = top.origin() + "/report";
    const std::string frames = "<iframe src=\"" + top.origin() + "/late\"></iframe><iframe src=\"" +
                               other.origin() + "/foreign\"></iframe>";
    top.page("/", rewriting_page("open", OPEN_CALL_WRITE_CLOSE, frames, report));
    top.page("/late", rewriting_page("late", LATE_WRITE, "", report));
    other.page("/foreign", rewriting_page("foreign", OPEN_WRITE_CLOSE, "", report));

    std::mutex lock;
    std::map<std::string, nlohmann::json> reports;  // doc -> what its rewritten markup saw
    std::atomic<App*> running{nullptr};
    top.inbox("/report", [&](const std::string& body) {
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_object() || !parsed["doc"].is_string()) {
            return;
        }
        std::lock_guard hold(lock);
        const bool added = reports.emplace(parsed["doc"], parsed).second;
        if (added && reports.size() == 3) {
            App* app = running.load();
            app->post([app] { app->exit(0); });
        }
    });
    top.start();
    other.start();

    // The opener's own page script, with a stand-in for its function that only takes note, and
    // a permission set that lets both sites reach it, so every request shows up here.
    std::map<std::string, std::string> opened;  // url -> origin of the page that asked
    Facility spy;
    spy.name = "opener stand-in";
    spy.functions.emplace_back(OPEN_URL_FUNCTION, [&](App&, InvokeRequest& request) {
        auto args = nlohmann::json::parse(std::get<JsonArgs>(request.args).text);
        opened[args.value("url", "?")] = request.origin;
        request.reply.resolve("null");
    });
    AppConfig config = app_config("com.quorvane.shelltest.rewrite");
    config.permissions.windows = {"main"};
    config.permissions.remote_urls = {top.origin(), other.origin()};
    config.permissions.groups = {{"opener", {OPEN_URL_FUNCTION}}};

    // "doc:call" -> the origin the shell reported, once per time the call reached it
    std::map<std::string, std::vector<std::string>> origins_of;
    SiteCommands commands(top.origin());
    Builder builder;
    builder.register_facility(opener_facility(OpenerSettings{}));
    builder.register_facility(std::move(spy));
    builder.setup([&](App& app) -> Expected<void> {
        running = &app;
        return app.window("main")->navigate(top.origin() + "/");
    });
    builder.invoke_handler([&](InvokeRequest& request) {
        if (const auto* json = std::get_if<JsonArgs>(&request.args)) {
            auto args = nlohmann::json::parse(json->text, nullptr, false);
            if (args.is_object()) {
                origins_of[args.value("kind", "?")].push_back(request.origin);
            }
        }
        return commands.handle(request);
    });
    auto code = builder.run(std::move(config));
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);

    const nlohmann::json served = {{"answer", "ok"}, {"value", true}};
    const nlohmann::json refused = {
        {"answer", "refused"}, {"error", "Command is_monitoring_supported not allowed by ACL"}};
    struct Doc {
        std::string name;
        std::string origin;
        nlohmann::json answer;
        std::vector<std::string> calls;
    };
    const std::vector<Doc> docs = {
        // the top document: open, a call, write, close
        {"open", top.origin(), served, {"inflight", "between", "during", "after"}},
        // a frame of the site: document.write after load
        {"late", top.origin(), served, {"inflight", "during", "after"}},
        // a frame of another port: open, write, close
        {"foreign", other.origin(), refused, {"inflight", "during", "after"}},
    };
    std::lock_guard hold(lock);
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        ASSERT_TRUE(reports.count(doc.name)) << "no report";
        nlohmann::json seen = reports[doc.name];
        for (const auto& call : doc.calls) {
            SCOPED_TRACE(call);
            EXPECT_EQ(seen["calls"][call], doc.answer) << seen.dump();
            EXPECT_EQ(origins_of[doc.name + ":" + call], std::vector<std::string>{doc.origin});
        }
        // A new-window link and a Ctrl-click are taken from the page and handed to the opener;
        // a scheme the opener does not know is left to the page.
        EXPECT_EQ(seen["clicks"], nlohmann::json({{"blank", true}, {"ctrl", true}, {"ftp", false}}))
            << seen.dump();
        EXPECT_EQ(opened["https://example.invalid/" + doc.name], doc.origin);
        EXPECT_EQ(opened["https://example.invalid/" + doc.name + "-ctrl"], doc.origin);
        EXPECT_FALSE(opened.count("ftp://example.invalid/" + doc.name));
    }
}

}  // namespace
}  // namespace quorvane::shell
