// The script bridge against real parts: a private Xvfb + openbox session, real pages over HTTP
// on two loopback origins, and the origin the native side sees for each kind of caller, including
// pages that try to lie about it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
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

TEST(ShellBridge, CallsCarryTheEngineOriginOfEachFrame) {
    // The engine's cookies and caches go to a throwaway home, not the user's.
    xtest::TempDir home;
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    xtest::XServerOptions screen;
    screen.width = 1280;
    screen.height = 1024;
    std::unique_ptr<xtest::XServer> x;
    ASSERT_NO_THROW(x = xtest::XServer::start(screen));
    xtest::DisplayEnv display(x->display_name());
    Site top;
    Site other;
    top.page("/", replace_all(replace_all(TOP_PAGE, "OTHER", other.origin()), "TOP", top.origin()));
    other.page("/frame", replace_all(FRAME_PAGE, "TOP", top.origin()));
    top.start();
    other.start();

    AppConfig config;
    config.identifier = "com.quorvane.shelltest";
    config.content_scheme = "quorvane";
    WindowConfig window;
    window.label = "main";
    window.title = "shell bridge test";
    window.start_page = "index.html";
    config.windows.push_back(window);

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

}  // namespace
}  // namespace quorvane::shell
