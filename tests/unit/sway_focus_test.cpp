// The focused window as sway's tree describes it: which node counts, and what is read off it.
#include <gtest/gtest.h>

#include "platform/linux/focus_views.hpp"

namespace quorvane::platform::linux_focus {
namespace {

// A root, an output and a workspace around `windows`, the nodes sway puts above every window.
std::string tree(const std::string& tiled, const std::string& floating = "",
                 bool workspace_focused = false) {
    // The arguments are pasted in as the contents of JSON arrays: several windows need commas
    // between them, and an empty string leaves an empty array. The closing run ends the workspace,
    // the output and the root in turn.
    return R"({"id":1,"type":"root","focused":false,"nodes":[
        {"id":2,"type":"output","name":"HEADLESS-1","focused":false,"nodes":[
          {"id":3,"type":"workspace","name":"1","focused":)" +
           std::string(workspace_focused ? "true" : "false") + R"(,"nodes":[)" + tiled +
           R"(],"floating_nodes":[)" + floating + "]}]}]}";
}

TEST(SwayFocus, TheFocusedWindowIsFoundWhereverItSits) {
    const std::string native =
        R"({"id":4,"type":"con","focused":true,"name":"Quorvane","pid":4242,"shell":"xdg_shell",
            "app_id":"com.quorvane.desktop","nodes":[],"floating_nodes":[]})";
    // Stands before the focused window in the first case, so the search must go on past an
    // unfocused sibling.
    const std::string other =
        R"({"id":5,"type":"con","focused":false,"name":"foot","pid":7,"shell":"xdg_shell",
            "nodes":[],"floating_nodes":[]})";
    // Sits in floating_nodes, not nodes, and its shell value is what makes `xwayland` true.
    const std::string game =
        R"({"id":6,"type":"floating_con","focused":true,"name":"Counter-Strike 2","pid":99,
            "shell":"xwayland","nodes":[],"floating_nodes":[]})";
    // A null name must read as an empty title, and the absent pid as 0. The floating_nodes list is
    // left out as well.
    const std::string untitled =
        R"({"id":7,"type":"con","focused":true,"name":null,"shell":"xdg_shell","nodes":[]})";

    struct Case {
        const char* what;
        std::string json;
        bool found;
        SwayFocus expected;
    };
    // In the empty workspace the workspace node itself has the focus, yet it is no window, so
    // nothing is found. Broken JSON gives the same empty result, not an exception.
    const Case cases[] = {
        {"a native window among others",
         tree(other + "," + native),
         true,
         {false, "Quorvane", 4242}},
        {"a floating X11 window", tree(other, game), true, {true, "Counter-Strike 2", 99}},
        {"a window without a title or a process", tree(untitled), true, {false, "", 0}},
        {"an empty workspace", tree("", "", true), false, {}},
        {"nothing focused", tree(other), false, {}},
        {"not a tree", "[1,2", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto focus = focused_in_sway_tree(c.json);
        ASSERT_EQ(focus.has_value(), c.found);
        // Nothing was expected and nothing was found, so there is no value to compare.
        if (!focus)
            continue;
        EXPECT_EQ(focus->xwayland, c.expected.xwayland);
        EXPECT_EQ(focus->title, c.expected.title);
        EXPECT_EQ(focus->pid, c.expected.pid);
    }
}

}  // namespace
}  // namespace quorvane::platform::linux_focus
