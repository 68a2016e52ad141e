// The script bridge's WebKitGTK transport: `window.quorvane.invoke(name, args)` in every frame
// of a web view, answered by native commands. The rules of a call and of its answer, and the
// scripts, are the bridge's own (shell/bridge/); this is how a message arrives and leaves.
//
// The page's own world only carries JSON text in DOM events. A relay script in an isolated world
// (which page script cannot reach or patch) adds the caller's origin as the engine reports it and
// posts the call to a reply-capable message handler that exists only in that world.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/bridge/bulk_answer.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/shell.hpp"
#include "support/expected.hpp"

namespace quorvane::shell::gtk {

inline constexpr const char* BRIDGE_WORLD = "quorvane-bridge";
inline constexpr const char* BRIDGE_HANDLER = "quorvaneBridge";
inline constexpr const char* BRIDGE_REQUEST_EVENT = "quorvane-invoke-request";
inline constexpr const char* BRIDGE_RESPONSE_EVENT = "quorvane-invoke-response";
inline constexpr const char* BRIDGE_BULK_EVENT = "quorvane-invoke-bulk";

// Called on the UI thread for every call; it owns the request's reply from then on.
using BridgeDispatch = std::function<void(InvokeRequest&)>;

// Where the bridge leaves answers too large for one script message, and the view they belong
// to. Without a store every answer is one message.
struct BulkSettings {
    std::shared_ptr<BulkAnswers> answers;
    std::string view;
};

class Bridge {
  public:
    // Adds the page API and the relay to every page loaded through `manager` afterwards.
    static Expected<std::unique_ptr<Bridge>> install(WebKitUserContentManager* manager,
                                                     BridgeDispatch dispatch,
                                                     BulkSettings bulk = {});

    // Stops routing calls. Answers already on their way still reach their pages.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

  private:
    Bridge(WebKitUserContentManager* manager, BridgeDispatch dispatch, BulkSettings bulk);
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
    // The relay reads a large answer piece by piece.
    void answer_pull(JSCValue* message, const std::string& token, WebKitScriptMessageReply* reply);

    GObjectPtr<WebKitUserContentManager> manager_;
    BridgeDispatch dispatch_;
    BulkSettings bulk_;
    // Where each piece of a large answer is written before the engine copies it: one buffer
    // of a piece's size, reused, rather than fresh memory for every piece.
    std::string piece_text_;
    gulong signal_id_ = 0;
};

}  // namespace quorvane::shell::gtk
