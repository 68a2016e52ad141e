/*
 * Drives a Dispatcher the way a page does, with a command name, an origin, arguments and a reply
 * callback, and checks what the reply is given. The fixture puts fake coroutine bodies behind real
 * command signatures, so origin checks and argument decoding are tested without a match running.
 * Its helpers turn the asynchronous reply into a returned Answer, and a counter in one fake body
 * shows whether a refused call got that far. The two tests at the end build their own Dispatcher,
 * one around a body that blocks and one around a body that throws.
 */
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "command_dispatch.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"
#include "match_monitor.hpp"
#include "support/file_io.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* SITE = "https://play.quorvane.gg";
constexpr const char* CONTENT = "quorvane://localhost";

// On success text is the JSON of the result, so a string comes back in quotes; on failure it is
// the bare error message.
struct Answer {
    bool ok;
    std::string text;
};

// A dispatcher over the real signatures with fake bodies that record what they were given.
class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() {
        // The indexes follow the order of the command's parameters: 0 is matchId and 3 is
        // durationMinutes. Arguments are decoded before the body starts, so a bad one leaves
        // bodies_run as it was.
        auto echo = [this](std::shared_ptr<AppState> state,
                           CommandArgs args) -> asio::awaitable<CommandOutcome> {
            ++bodies_run;
            last_state = state;
            co_return Json{{"match_id", args.text(0)}, {"minutes", args.u64(3)}};
        };
        auto constant = [](std::shared_ptr<AppState>,
                           CommandArgs) -> asio::awaitable<CommandOutcome> {
            co_return Json(true);
        };
        auto failing = [](std::shared_ptr<AppState>,
                          CommandArgs) -> asio::awaitable<CommandOutcome> {
            co_return fail("No active match monitoring");
        };
        // Members are initialised in the order they are declared, so pool and state exist by now.
        // The state is fetched through a function, which lets a test clear it after the dispatcher
        // is built and have the next call see that.
        dispatcher = std::make_unique<Dispatcher>(DispatcherConfig{
            {{START_MATCH_MONITOR, echo},
             {IS_MONITORING_SUPPORTED, constant},
             {CHECK_PROCESSES, constant},
             {STOP_MATCH_MONITOR, failing}},
            {*parse_origin(SITE), *parse_origin(CONTENT)},
            pool.get_executor(),
            [this] { return state; },
        });
    }

    // Bodies on the pool threads write to members of this fixture, and members declared after pool
    // are destroyed before it. The join lets running bodies end while last_state and the
    // dispatcher still exist.
    ~DispatchTest() override { pool.join(); }

    // Dispatches and waits for the answer; nullopt when the call was not handled.
    std::optional<Answer> call(const std::string& name,
                               shell::CallArgs args = shell::JsonArgs{"{}"},
                               const std::string& origin = SITE) {
        // The callback shares ownership because get() may return while set_value is still
        // finishing on a pool thread, so the promise must not end with this function.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answered = promise->get_future();
        const bool handled = dispatcher->dispatch(shell::InvokeRequest{
            name, origin, std::move(args), shell::Reply([promise](bool ok, std::string text) {
                promise->set_value({ok, std::move(text)});
            })});
        // A refused origin or a bad argument still counts as handled and is answered with an
        // error; false is for names the dispatcher does not serve, and then no reply is waited
        // for.
        if (!handled)
            return std::nullopt;
        EXPECT_EQ(answered.wait_for(10s), std::future_status::ready);
        return answered.get();
    }

    Answer start(const std::string& args_json) {
        auto answer = call("start_match_monitor", shell::JsonArgs{args_json});
        return answer.value_or(Answer{false, "<not handled>"});
    }

    asio::thread_pool pool{2};
    std::shared_ptr<AppState> state = make_app_state("/data");
    std::atomic<int> bodies_run{0};
    std::shared_ptr<AppState> last_state;
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(DispatchTest, NamesMatchExactly) {
    auto served = call("check_processes");
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->ok);
    EXPECT_EQ(served->text, "true");
    for (const char* name : {"CHECK_PROCESSES", "check_processes ", "nope", ""}) {
        EXPECT_FALSE(call(name)) << name;
    }
}

TEST_F(DispatchTest, OnlyTheSiteAndOwnContentAreServed) {
    // Origins are compared by scheme, host and port. The second case passes because host names
    // ignore case and 443 is the default port of https, while a longer host that merely begins
    // with the site's is refused.
    const struct {
        const char* origin;
        bool served;
    } cases[] = {
        {SITE, true},
        {"https://PLAY.quorvane.gg:443", true},
        {CONTENT, true},
        {"https://evil.example", false},
        {"https://play.quorvane.gg:8443", false},          // same host, other port
        {"http://play.quorvane.gg", false},                // http vs https
        {"https://play.quorvane.gg.evil.example", false},  // site host as a prefix
        {"https://play.quorvane.gg-evil.example", false},
        {"https://play.quorvane.gg.evil.example:443", false},
        {"https://evil.example/play.quorvane.gg", false},
        {"https://play.quorvane.g", false},
        {"quorvane://evil", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto answer = call("check_processes", shell::JsonArgs{"{}"}, c.origin);
        ASSERT_TRUE(answer) << c.origin;
        EXPECT_EQ(answer->ok, c.served) << c.origin;
        if (!c.served) {
            EXPECT_EQ(answer->text, "Command check_processes not allowed by ACL");
        }
    }
    // A refused call never reaches the body.
    call("start_match_monitor",
         shell::JsonArgs{R"({"matchId":"m","game":"g","username":"u","durationMinutes":1})"},
         "https://evil.example");
    EXPECT_EQ(bodies_run, 0);
}

TEST_F(DispatchTest, DurationMinutesDecoding) {
    // The value is pasted in as raw JSON so that its spelling is what gets tested: 90.0 and 9e1
    // are whole numbers in value, yet refused. 18446744073709551615 is 2^64 - 1, the largest u64,
    // and one more is refused.
    const auto with = [](const std::string& minutes) {
        return R"({"matchId":"m1","game":"Valorant","username":"u","durationMinutes":)" + minutes +
               "}";
    };
    const std::string prefix = "invalid args `durationMinutes` for command `start_match_monitor`: ";
    const struct {
        std::string minutes;
        bool ok;
    } cases[] = {
        {"90", true},
        {"0", true},
        {"18446744073709551615", true},
        {"90.5", false},
        {"90.0", false},
        {"9e1", false},
        {"-1", false},
        {"\"90\"", false},
        {"null", false},
        {"true", false},
        {"[90]", false},
        {"18446744073709551616", false},
        {"-9223372036854775809", false},
    };
    for (const auto& c : cases) {
        const auto answer = start(with(c.minutes));
        EXPECT_EQ(answer.ok, c.ok) << c.minutes << " -> " << answer.text;
        if (!c.ok) {
            EXPECT_TRUE(answer.text.starts_with(prefix)) << answer.text;
        }
    }
    // The largest value must come back digit for digit; a detour through a double would round it
    // up to 2^64.
    EXPECT_EQ(start(with("18446744073709551615")).text,
              R"({"match_id":"m1","minutes":18446744073709551615})");
    EXPECT_EQ(start(with("-1")).text, prefix + "invalid value: integer `-1`, expected u64");
    // The three accepted rows of the table and the repeat of the largest value just above make 4.
    EXPECT_EQ(bodies_run, 4);
}

TEST_F(DispatchTest, KeysAreDecodedInOrderAndExtrasIgnored) {
    // durationMinutes is missing here too, but decoding stops at the first key, in parameter
    // order, that fails, so only matchId is named.
    EXPECT_EQ(start(R"({"game":"g","username":"u"})").text,
              "invalid args `matchId` for command `start_match_monitor`: command "
              "start_match_monitor missing required key matchId");
    EXPECT_EQ(start(R"({"matchId":5,"game":"g","username":"u","durationMinutes":1})").text,
              "invalid args `matchId` for command `start_match_monitor`: invalid type: integer "
              "`5`, expected a string");
    EXPECT_EQ(start(R"({"matchId":"m","game":null})").text,
              "invalid args `game` for command `start_match_monitor`: invalid type: null, "
              "expected a string");
    const auto extra =
        start(R"({"matchId":"m","game":"g","username":"u","durationMinutes":3,"extra":[1,{}]})");
    EXPECT_TRUE(extra.ok) << extra.text;
    EXPECT_EQ(last_state, state);
}

TEST_F(DispatchTest, MalformedArgumentsGetAnErrorAndStartNothing) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const char* cases[] = {
        "[]",
        "null",
        "42",
        "\"text\"",
        "",
        "{",
        "{\"matchId\":}",
        "{}garbage",
        "{\"matchId\":\"\xFF\"}",     // invalid UTF-8
        "{\"matchId\":\"\\ud800\"}",  // lone surrogate
        "{\"matchId\":\"\\udc00x\"}",
    };
    // None of these inputs yields a usable matchId, the first key to be decoded, so each of them
    // is reported against that key.
    for (const char* args : cases) {
        const auto answer = start(args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_TRUE(
            answer.text.starts_with("invalid args `matchId` for command `start_match_monitor`: "))
            << answer.text.substr(0, 200);
    }
    EXPECT_EQ(bodies_run, 0);

    const auto bytes = call("start_match_monitor", shell::BytesArgs{});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->text,
              "invalid args `matchId` for command `start_match_monitor`: command "
              "start_match_monitor expected a value for key matchId but the IPC call used a bytes "
              "payload");
    // Commands without arguments ignore whatever was sent.
    for (shell::CallArgs args :
         {shell::CallArgs{shell::JsonArgs{"not json"}}, shell::CallArgs{shell::BytesArgs{}},
          shell::CallArgs{shell::JsonArgs{deep}}}) {
        EXPECT_TRUE(call("is_monitoring_supported", args)->ok);
    }
}

// A cap broken in one argument names that argument, or no key at all where none is to blame;
// never another.
TEST_F(DispatchTest, ArgumentsOverTheCapsNameTheKeyAtFault) {
    const std::string mib = std::string(1 << 20, 'x');
    const auto nest = [](int levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    const std::string prefix = "invalid args `";
    const std::string rest = "` for command `start_match_monitor`: ";
    const std::string no_key = "invalid args for command `start_match_monitor`: ";
    const std::string large = "arguments larger than 1 MiB", deep = "arguments nested too deeply";
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {R"({"matchId":")" + mib + R"("})", prefix + "matchId" + rest + large},
        {R"({"matchId":"m","game":"g","username":")" + mib + R"(","durationMinutes":1})",
         prefix + "username" + rest + large},
        {R"({"matchId":"m","padding":[")" + mib + R"("],"game":"g"})",
         prefix + "padding" + rest + large},
        {R"({"matchId":"m","username":)" + nest(100, "1") + "}", prefix + "username" + rest + deep},
        {R"({"matchId":"m","extra":{"a":)" + nest(70, "{}") + "}}", prefix + "extra" + rest + deep},
        {R"({"user\u006eame":)" + nest(70, "1") + "}", prefix + "username" + rest + deep},
        // Nothing to name: not an object, or a name no page would give.
        {nest(100000, ""), no_key + deep},
        {"[\"" + mib + "\"]", no_key + large},
        {"{\"" + std::string(100, 'k') + "\":" + nest(70, "1") + "}", no_key + deep},
    };
    for (const auto& c : cases) {
        const auto answer = start(c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error) << c.args.substr(0, 80);
    }
    EXPECT_EQ(bodies_run, 0);
}

TEST_F(DispatchTest, BodyErrorsPassThroughAndMissingStateIsAnError) {
    EXPECT_EQ(call("stop_match_monitor")->text, "No active match monitoring");
    // With a state in place this command's fake would answer as it did above, so the different
    // error shows that the call ended before the body.
    state.reset();
    const auto answer = call("stop_match_monitor");
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->text.find("state not managed"), std::string::npos);
}

TEST(Dispatch, NeverWaitsForTheBody) {
    asio::thread_pool pool(2);
    std::promise<void> release;
    auto released = release.get_future().share();
    // wait() blocks the pool thread itself instead of suspending the coroutine. Were the body run
    // inside dispatch, the call below would hang, because release is set only after it returns.
    auto blocking = [released](std::shared_ptr<AppState>,
                               CommandArgs) -> asio::awaitable<CommandOutcome> {
        released.wait();
        co_return Json("done");
    };
    // The empty last field leaves out the state function. The body still runs then, unlike when a
    // function is there but returns null.
    Dispatcher dispatcher(DispatcherConfig{
        {{CHECK_PROCESSES, blocking}}, {*parse_origin(SITE)}, pool.get_executor(), {}});
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    ASSERT_TRUE(dispatcher.dispatch(shell::InvokeRequest{
        "check_processes", SITE, shell::JsonArgs{"{}"},
        shell::Reply([&](bool, std::string text) { answered.set_value(text); })}));
    // dispatch returned while the body is still blocked.
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(answer.get(), "\"done\"");
    // The callback holds answered by reference, and get() can return while set_value is still
    // finishing, so the pool is joined before the promise goes out of scope.
    pool.join();
}

// A body that throws is answered with the exception's text, and that line goes to the program's
// own log, here in a folder of the test's.
TEST(Dispatch, AThrowingBodyIsAnsweredAndLogged) {
    const auto data = std::filesystem::temp_directory_path() /
                      ("quorvane-dispatch-log-" +
                       std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(data);
    diagnostics().open(data);
    asio::thread_pool pool(1);
    auto throwing = [](std::shared_ptr<AppState>, CommandArgs) -> asio::awaitable<CommandOutcome> {
        throw std::runtime_error("process table unreadable");
        // This line is never reached, but it makes the lambda a coroutine, so the exception comes
        // out when the body is awaited and not when it is called.
        co_return Json(true);
    };
    Dispatcher dispatcher(DispatcherConfig{
        {{CHECK_PROCESSES, throwing}}, {*parse_origin(SITE)}, pool.get_executor(), {}});
    std::promise<Answer> answered;
    ASSERT_TRUE(
        dispatcher.dispatch(shell::InvokeRequest{"check_processes", SITE, shell::JsonArgs{"{}"},
                                                 shell::Reply([&](bool ok, std::string text) {
                                                     answered.set_value({ok, std::move(text)});
                                                 })}));
    const Answer answer = answered.get_future().get();
    // Ends the pool's work before the log is read and before answered, which the callback holds by
    // reference, goes out of scope.
    pool.join();
    const std::string text = "Command check_processes failed: process table unreadable";
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, text);
    const auto log = read_file(data / "logs" / "quorvane.log");
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE(log->starts_with("[") && log->ends_with("] " + text + "\n")) << *log;
    std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace quorvane
