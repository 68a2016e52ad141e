#include "shell/windows/web_host.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/windows/win32.hpp"

#include <objbase.h>
#include <shlwapi.h>

#include "shell/bridge/answer.hpp"
#include "shell/bridge/bulk_answer.hpp"
#include "shell/bridge/navigation.hpp"
#include "shell/bridge/request.hpp"
#include "shell/bridge/webview2_page.js.hpp"
#include "shell/windows/com_callback.hpp"
#include "shell/windows/webview2_loader.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace quorvane::shell::win32 {

using platform::win32::ComPtr;
using platform::win32::utf8_of;
using platform::win32::wide_of;

namespace {

// A string the runtime allocated for us.
class CoTaskString {
  public:
    CoTaskString() = default;
    CoTaskString(const CoTaskString&) = delete;
    CoTaskString& operator=(const CoTaskString&) = delete;
    ~CoTaskString() { CoTaskMemFree(text_); }
    LPWSTR* put() {
        CoTaskMemFree(text_);
        text_ = nullptr;
        return &text_;
    }
    bool empty() const { return text_ == nullptr; }
    std::string utf8() const { return text_ ? utf8_of(text_, wcslen(text_)) : std::string(); }

  private:
    LPWSTR text_ = nullptr;
};

std::string hresult_text(HRESULT code) {
    return platform::win32::error_text(static_cast<DWORD>(code));
}

// The string `key` of a message; nullopt when it has none, or something else there.
std::optional<std::string> string_field(const Json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// One store per host, so its answers need no view name of their own.
constexpr std::string_view BULK_VIEW = "view";

// The value of request header `name`, as the engine set it; nullopt when there is none.
std::optional<std::string> request_header(ICoreWebView2WebResourceRequest* request,
                                          const wchar_t* name) {
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    if (FAILED(request->get_Headers(headers.put())) || !headers)
        return std::nullopt;
    BOOL contains = FALSE;
    if (FAILED(headers->Contains(name, &contains)) || !contains)
        return std::nullopt;
    CoTaskString value;
    if (FAILED(headers->GetHeader(name, value.put())) || value.empty())
        return std::nullopt;
    return value.utf8();
}

// The body of a large answer: a read-only window onto the stored text, handed out piece by
// piece as the runtime reads it, never copied whole. The runtime reads it on a thread of its
// own, so it is free-threaded (the free-threaded marshaler answers for IMarshal) and keeps its
// place under a lock.
class AnswerStream final : public IStream {
  public:
    static ComPtr<IStream> make(std::shared_ptr<const std::string> text, std::size_t offset,
                                std::size_t length, std::size_t position = 0) {
        ComPtr<IStream> stream;
        auto* made = new AnswerStream(std::move(text), offset, length, position);
        *stream.put() = made;
        // Without it the stream still works, only through COM's proxy to this thread.
        CoCreateFreeThreadedMarshaler(static_cast<IStream*>(made), made->marshaler_.put());
        return stream;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(ISequentialStream)) ||
            IsEqualIID(iid, __uuidof(IStream)) || IsEqualIID(iid, __uuidof(IAgileObject))) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        if (IsEqualIID(iid, __uuidof(IMarshal)) && marshaler_)
            return marshaler_->QueryInterface(iid, out);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&references_);
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void* into, ULONG wanted, ULONG* got) override {
        if (into == nullptr && wanted > 0)
            return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        const std::size_t left = position_ < length_ ? length_ - position_ : 0;
        const auto count = static_cast<ULONG>(std::min<std::size_t>(wanted, left));
        if (count > 0)
            std::memcpy(into, text_->data() + offset_ + position_, count);
        position_ += count;
        if (got != nullptr)
            *got = count;
        return count == wanted ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
        if (written != nullptr)
            *written = 0;
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
        std::lock_guard lock(mutex_);
        long long base = 0;
        if (origin == STREAM_SEEK_CUR)
            base = static_cast<long long>(position_);
        else if (origin == STREAM_SEEK_END)
            base = static_cast<long long>(length_);
        else if (origin != STREAM_SEEK_SET)
            return STG_E_INVALIDFUNCTION;
        if (move.QuadPart < -base)
            return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::size_t>(base + move.QuadPart);
        if (now != nullptr)
            now->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER wanted, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        if (target == nullptr)
            return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        std::uint64_t done_read = 0, done_written = 0;
        HRESULT result = S_OK;
        while (done_read < wanted.QuadPart && position_ < length_) {
            const auto count = static_cast<ULONG>(std::min<std::uint64_t>(
                {wanted.QuadPart - done_read, length_ - position_, std::uint64_t{1} << 30}));
            ULONG put = 0;
            result = target->Write(text_->data() + offset_ + position_, count, &put);
            position_ += count;
            done_read += count;
            done_written += put;
            if (FAILED(result))
                break;
        }
        if (read != nullptr)
            read->QuadPart = done_read;
        if (written != nullptr)
            written->QuadPart = done_written;
        return FAILED(result) ? result : S_OK;
    }
    // Read-only and direct: nothing to commit or revert.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr)
            return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = length_;
        stat->grfMode = STGM_READ | STGM_SHARE_DENY_WRITE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** copy) override {
        if (copy == nullptr)
            return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        auto made = make(text_, offset_, length_, position_);
        made->AddRef();
        *copy = made.get();
        return S_OK;
    }

  private:
    AnswerStream(std::shared_ptr<const std::string> text, std::size_t offset, std::size_t length,
                 std::size_t position)
        : text_(std::move(text)), offset_(offset), length_(length), position_(position) {}
    ~AnswerStream() = default;

    LONG references_ = 1;
    const std::shared_ptr<const std::string> text_;
    const std::size_t offset_;
    const std::size_t length_;
    std::mutex mutex_;
    std::size_t position_;
    ComPtr<IUnknown> marshaler_;
};

}  // namespace

std::string origin_of_document(const std::string& uri) {
    const auto origin = parse_origin(uri);
    if (!origin || origin->host.empty()) {
        return "null";
    }
    std::string text = origin->scheme + "://" + origin->host;
    const bool default_port = origin->port == 0 ||
                              (origin->scheme == "http" && origin->port == 80) ||
                              (origin->scheme == "https" && origin->port == 443);
    if (!default_port) {
        text += ":" + std::to_string(origin->port);
    }
    return text;
}

const std::string& bridge_page_script() {
    static const std::string script(scripts::WEBVIEW2_PAGE_SCRIPT);
    return script;
}

// How many times a view is asked for before the host gives up (the runtime's advice: retry,
// from a new environment, unless the profile is in use with other options).
constexpr int CONTROLLER_ATTEMPTS = 3;

struct WebHost::Impl : std::enable_shared_from_this<Impl> {
    Impl(HWND window, WebHostConfig host_config) : parent(window), config(std::move(host_config)) {}

    Expected<void> start_controller();
    void on_controller(HRESULT code, ICoreWebView2Controller* created);
    void retry_controller();
    void on_scripts_added();
    HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void restart();
    void leave_document();
    void detach();
    void apply_visibility();
    // Runs `work` from the UI queue, once the runtime's current event is over, unless the host
    // has gone or closed by then.
    void later(std::function<void(Impl&)> work);
    HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
    ComPtr<ICoreWebView2WebResourceResponse> bulk_response(ICoreWebView2WebResourceRequest* request,
                                                           std::string_view token);
    void answer(const std::string& doc, const std::string& id, const std::string& origin, bool ok,
                std::string text);
    void fail(const std::string& why);
    Expected<void> go(const std::string& url);
    void close();

    HWND parent;
    WebHostConfig config;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    EventRegistrationToken message_token{};
    EventRegistrationToken window_token{};
    EventRegistrationToken resource_token{};
    EventRegistrationToken navigation_token{};
    EventRegistrationToken content_token{};
    EventRegistrationToken process_token{};
    int scripts_waiting = 0;
    int controller_attempts = 0;
    bool is_ready = false;
    bool closed = false;
    bool visible = true;
    bool minimised = false;
    std::optional<std::string> waiting_navigation;
    // The top-level document that announced itself last: answers go to it only.
    std::string current_doc;
    // Its answers too large for a message, until it reads them.
    BulkAnswers bulk;
};

void WebHost::Impl::fail(const std::string& why) {
    if (closed)
        return;
    close();
    if (config.on_failure)
        config.on_failure(why);
}

void WebHost::Impl::close() {
    if (closed)
        return;
    closed = true;
    detach();
    environment.reset();
}

// Lets go of the view and its controller, and of everything its documents left.
void WebHost::Impl::detach() {
    if (view) {
        view->remove_WebMessageReceived(message_token);
        view->remove_NewWindowRequested(window_token);
        view->remove_WebResourceRequested(resource_token);
        view->remove_NavigationStarting(navigation_token);
        view->remove_ContentLoading(content_token);
        view->remove_ProcessFailed(process_token);
    }
    leave_document();
    if (controller)
        controller->Close();
    view.reset();
    controller.reset();
    is_ready = false;
}

// The view's document is going: answers still on their way to it are dropped, and what it left
// unread is forgotten. The next document announces itself.
void WebHost::Impl::leave_document() {
    current_doc.clear();
    bulk.forget_view(BULK_VIEW);
}

Expected<void> WebHost::Impl::start_controller() {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto handler = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                            ICoreWebView2Controller*>::make([weak](HRESULT code,
                                                                   ICoreWebView2Controller* made) {
        if (auto self = weak.lock())
            self->on_controller(code, made);
        return S_OK;
    });
    if (HRESULT started = environment->CreateCoreWebView2Controller(parent, handler.get());
        FAILED(started)) {
        return quorvane::fail(webview2_failure_text(started, config.user_data_dir));
    }
    return {};
}

// Another try, from a new environment where the program can make one: the runtime may have been
// updated under the old one.
void WebHost::Impl::retry_controller() {
    if (closed)
        return;
    if (config.new_environment) {
        auto made = config.new_environment();
        if (!made) {
            fail(made.error());
            return;
        }
        environment = std::move(*made);
    }
    if (auto started = start_controller(); !started)
        fail(started.error());
}

// The runtime's browser process has gone, and every view of it: a new environment, controller
// and view, with the scripts added again, back on the site.
void WebHost::Impl::restart() {
    if (closed)
        return;
    detach();
    controller_attempts = 0;
    retry_controller();
}

void WebHost::Impl::on_controller(HRESULT code, ICoreWebView2Controller* created) {
    if (closed)
        return;
    if (FAILED(code) || created == nullptr) {
        const HRESULT error = FAILED(code) ? code : E_POINTER;
        // A profile in use with other options stays so however often we ask.
        if (error != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) &&
            ++controller_attempts < CONTROLLER_ATTEMPTS) {
            later([](Impl& self) { self.retry_controller(); });
            return;
        }
        fail(webview2_failure_text(error, config.user_data_dir));
        return;
    }
    controller_attempts = 0;
    created->AddRef();  // borrowed from the runtime
    *controller.put() = created;
    if (HRESULT got = controller->get_CoreWebView2(view.put()); FAILED(got) || !view) {
        fail("The web view cannot be reached: " + hresult_text(FAILED(got) ? got : E_POINTER));
        return;
    }

    ComPtr<ICoreWebView2Settings> settings;
    if (HRESULT got = view->get_Settings(settings.put()); FAILED(got) || !settings) {
        fail("The web view's settings cannot be reached: " +
             hresult_text(FAILED(got) ? got : E_POINTER));
        return;
    }
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    // Nothing of the program is reachable from script but the bridge: no host objects, and no
    // developer tools, whose console would call the bridge as the page's own origin.
    settings->put_AreHostObjectsAllowed(FALSE);
    if (HRESULT off = settings->put_AreDevToolsEnabled(FALSE); FAILED(off)) {
        fail("The developer tools cannot be turned off: " + hresult_text(off));
        return;
    }
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    // F12, Ctrl+Shift+I, Ctrl+P and the other browser keys. A runtime before 1.0.864 has no
    // such setting; with the developer tools off, F12 opens nothing there either.
    if (auto keys = settings.as<ICoreWebView2Settings3>())
        keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);

    std::weak_ptr<Impl> weak = weak_from_this();
    auto message_handler = Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                    ICoreWebView2WebMessageReceivedEventArgs*>::
        make([weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto self = weak.lock();
            return self ? self->on_message(args) : S_OK;
        });
    // The program opens no second window; links meant for one go to the link opener instead.
    auto window_handler = Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>::
        make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return args ? args->put_Handled(TRUE) : S_OK;
        });
    auto resource_handler = Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                     ICoreWebView2WebResourceRequestedEventArgs*>::
        make([weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            auto self = weak.lock();
            return self ? self->on_resource(args) : S_OK;
        });
    if (HRESULT added = view->add_WebMessageReceived(message_handler.get(), &message_token);
        FAILED(added)) {
        fail("The script bridge cannot be attached: " + hresult_text(added));
        return;
    }
    // The view's document is on its way out once a navigation starts (a fragment or
    // history.pushState navigation starts none) and surely once new content loads.
    auto navigation_handler = Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                       ICoreWebView2NavigationStartingEventArgs*>::
        make([weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) {
            if (auto self = weak.lock())
                self->leave_document();
            return S_OK;
        });
    auto content_handler = Callback<
        ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
        ICoreWebView2ContentLoadingEventArgs*>::make([weak](ICoreWebView2*,
                                                            ICoreWebView2ContentLoadingEventArgs*) {
        if (auto self = weak.lock())
            self->leave_document();
        return S_OK;
    });
    auto process_handler = Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                    ICoreWebView2ProcessFailedEventArgs*>::
        make([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            auto self = weak.lock();
            return self ? self->on_process_failed(args) : S_OK;
        });
    view->add_NewWindowRequested(window_handler.get(), &window_token);
    view->add_WebResourceRequested(resource_handler.get(), &resource_token);
    view->add_NavigationStarting(navigation_handler.get(), &navigation_token);
    view->add_ContentLoading(content_handler.get(), &content_token);
    view->add_ProcessFailed(process_handler.get(), &process_token);
    const std::wstring filter = wide_of(config.content_origin + "/*");
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

    // The scripts must be in place before the first document, so navigation waits for them.
    std::vector<std::string> scripts{bridge_page_script()};
    scripts.insert(scripts.end(), config.page_scripts.begin(), config.page_scripts.end());
    scripts_waiting = static_cast<int>(scripts.size());
    for (const auto& script : scripts) {
        auto added = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                              HRESULT, LPCWSTR>::make([weak](HRESULT result, LPCWSTR) {
            auto self = weak.lock();
            if (!self)
                return S_OK;
            if (FAILED(result)) {
                self->fail("A page script cannot be added: " + hresult_text(result));
            } else if (--self->scripts_waiting == 0) {
                self->on_scripts_added();
            }
            return S_OK;
        });
        const std::wstring source = wide_of(script);
        if (HRESULT started =
                view->AddScriptToExecuteOnDocumentCreated(source.c_str(), added.get());
            FAILED(started)) {
            fail("A page script cannot be added: " + hresult_text(started));
            return;
        }
    }
}

void WebHost::Impl::on_scripts_added() {
    if (closed)
        return;
    is_ready = true;
    RECT client{};
    GetClientRect(parent, &client);
    controller->put_Bounds(client);
    apply_visibility();
    // The window took the focus before there was a view to hand it to.
    if (visible && !minimised && GetFocus() == parent)
        controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    (void)go(config.start_url);
    if (waiting_navigation) {
        (void)go(*std::exchange(waiting_navigation, std::nullopt));
    }
}

void WebHost::Impl::later(std::function<void(Impl&)> work) {
    config.post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock(); self && !self->closed)
            work(*self);
    });
}

// A hidden or minimised window's view renders nothing and lets the runtime save its work.
void WebHost::Impl::apply_visibility() {
    if (is_ready && !closed)
        controller->put_IsVisible(visible && !minimised ? TRUE : FALSE);
}

HRESULT WebHost::Impl::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (closed || args == nullptr || FAILED(args->get_ProcessFailedKind(&kind)))
        return S_OK;
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            later([](Impl& self) { self.restart(); });
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            // The page is gone or hung, the view itself is fine: load the page again.
            leave_document();
            later([](Impl& self) {
                if (self.view)
                    self.view->Reload();
            });
            break;
        default:
            // A frame's, the GPU's or a helper's process: the runtime brings it back itself.
            break;
    }
    return S_OK;
}

Expected<void> WebHost::Impl::go(const std::string& url) {
    const std::wstring address = wide_of(url);
    if (HRESULT started = view->Navigate(address.c_str()); FAILED(started)) {
        return quorvane::fail("Cannot open " + url + ": " + hresult_text(started));
    }
    return {};
}

HRESULT WebHost::Impl::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (closed || args == nullptr)
        return S_OK;
    CoTaskString text;
    // Calls are posted as strings; anything else is not ours.
    if (FAILED(args->TryGetWebMessageAsString(text.put())) || text.empty())
        return S_OK;
    CoTaskString source;
    if (FAILED(args->get_Source(source.put())))
        return S_OK;

    const Json message = Json::parse(text.utf8(), nullptr, false);
    if (!message.is_object())
        return S_OK;
    const auto doc = message.find("doc");
    if (doc == message.end() || !doc->is_string())
        return S_OK;
    if (doc->get<std::string>() != current_doc) {
        // Another top-level document speaks, so the one before it has gone, unread answers and
        // all (also when a navigation was never reported).
        bulk.forget_view(BULK_VIEW);
        current_doc = doc->get<std::string>();
    }
    const auto id = message.find("id");
    const auto name = message.find("name");
    if (id == message.end() && name == message.end())
        return S_OK;  // a new document announcing itself
    if (id == message.end() || !id->is_string() || name == message.end() || !name->is_string())
        return S_OK;

    const std::string origin = origin_of_document(source.utf8());
    std::weak_ptr<Impl> weak = weak_from_this();
    Reply reply([weak, post = config.post, doc = current_doc, origin,
                 call = id->get<std::string>()](bool ok, std::string answer) {
        // Moved along, never copied: an answer can run to hundreds of MB.
        post([weak, doc, origin, call, ok, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock())
                self->answer(doc, call, origin, ok, std::move(answer));
        });
    });
    auto request =
        read_call(CallMessage{origin, name->get<std::string>(), string_field(message, "args"),
                              string_field(message, "bytes")});
    if (!request) {
        reply.reject(request.error());
        return S_OK;
    }
    request->reply = std::move(reply);
    // The command runs from the UI queue once this event is over: it may open a dialog or
    // another program, which must not happen inside the runtime's event.
    later([queued = std::make_shared<InvokeRequest>(std::move(*request))](Impl& self) {
        if (self.config.dispatch)
            self.config.dispatch(*queued);
    });
    return S_OK;
}

void WebHost::Impl::answer(const std::string& doc, const std::string& id, const std::string& origin,
                           bool ok, std::string text) {
    // The page that asked has gone: its successor must not see the answer. The view's own
    // source says whose document it holds now, whatever the documents said of themselves.
    if (closed || !view || doc != current_doc)
        return;
    CoTaskString source;
    if (FAILED(view->get_Source(source.put())) || origin_of_document(source.utf8()) != origin)
        return;
    std::string json;
    std::optional<std::string> token;
    if (takes_bulk_road(ok, text.size())) {
        // Too large for one message: the page is told where to read it, once.
        token = bulk.add(std::move(text), origin, std::string(BULK_VIEW));
        if (token) {
            std::string address = config.content_origin;
            address += '/';
            address += BULK_ANSWER_PATH;
            address += '/';
            address += *token;
            json = json_bulk_answer(id, address, bulk.find(*token)->is_string);
        } else {
            json = json_answer(id, false, NOT_HANDED_OVER);
        }
    } else {
        json = json_answer(id, ok, text);
    }
    const std::wstring wide = wide_of(json);
    if (FAILED(view->PostWebMessageAsJson(wide.c_str())) && token) {
        (void)bulk.take(*token, {}, {});  // nobody was told where it is
    }
}

HRESULT WebHost::Impl::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (closed || args == nullptr || !environment)
        return S_OK;
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request)
        return S_OK;
    CoTaskString uri;
    if (FAILED(request->get_Uri(uri.put())))
        return S_OK;
    const auto path = content_path(config.content_origin, uri.utf8());
    if (!path)
        return S_OK;  // not ours: the runtime goes on as usual

    const std::string bulk_prefix = std::string(BULK_ANSWER_PATH) + "/";
    if (path->starts_with(bulk_prefix)) {
        if (auto response =
                bulk_response(request.get(), std::string_view(*path).substr(bulk_prefix.size()))) {
            args->put_Response(response.get());
        }
        return S_OK;
    }

    ComPtr<ICoreWebView2WebResourceResponse> response;
    const auto found = config.content.find(*path);
    HRESULT made = E_FAIL;
    if (found == config.content.end()) {
        made =
            environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
    } else {
        ComPtr<IStream> body;
        *body.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(found->second.data()),
                                        static_cast<UINT>(found->second.size()));
        std::string headers_text("Content-Type: ");
        headers_text += mime_type_of(*path);
        const std::wstring headers = wide_of(headers_text);
        made = environment->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(),
                                                      response.put());
    }
    if (SUCCEEDED(made) && response) {
        args->put_Response(response.get());
    }
    return S_OK;
}

// A large answer goes to one reader: the asking document's own fetch, which the engine marks
// with that document's origin (an Origin header page script cannot set) and which only a GET
// makes. Whoever presents the token spends it; anyone but that reader gets 404.
ComPtr<ICoreWebView2WebResourceResponse> WebHost::Impl::bulk_response(
    ICoreWebView2WebResourceRequest* request, std::string_view token) {
    CoTaskString method;
    const bool get = SUCCEEDED(request->get_Method(method.put())) && method.utf8() == "GET";
    const auto origin = request_header(request, L"Origin");
    auto answer = bulk.take(token, origin.value_or(std::string()), BULK_VIEW);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (!answer || !get || !origin) {
        environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
        return response;
    }
    auto body = AnswerStream::make(std::move(answer->text), answer->offset, answer->length);
    const std::wstring headers = wide_of("Access-Control-Allow-Origin: " + answer->origin +
                                         "\r\nCache-Control: no-store"
                                         "\r\nContent-Type: text/plain; charset=utf-8");
    environment->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(), response.put());
    return response;
}

// --- WebHost --------------------------------------------------------------------------------

WebHost::WebHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebHost::~WebHost() {
    impl_->close();
}

Expected<std::unique_ptr<WebHost>> WebHost::create(ICoreWebView2Environment* environment,
                                                   HWND parent, WebHostConfig config) {
    if (environment == nullptr || parent == nullptr) {
        return quorvane::fail("The web view needs an environment and a window");
    }
    if (!config.post) {
        return quorvane::fail("The web view needs a way to reach the UI thread");
    }
    auto impl = std::make_shared<Impl>(parent, std::move(config));
    environment->AddRef();
    *impl->environment.put() = environment;
    if (auto started = impl->start_controller(); !started) {
        return quorvane::fail(started.error());
    }
    return std::unique_ptr<WebHost>(new WebHost(std::move(impl)));
}

Expected<void> WebHost::navigate(const std::string& url) {
    if (impl_->closed) {
        return quorvane::fail("The web view is closed");
    }
    if (!impl_->is_ready) {
        impl_->waiting_navigation = url;
        return {};
    }
    return impl_->go(url);
}

void WebHost::fit_to_parent() {
    if (!impl_->is_ready || impl_->closed)
        return;
    RECT client{};
    GetClientRect(impl_->parent, &client);
    impl_->controller->put_Bounds(client);
}

void WebHost::set_visible(bool visible) {
    impl_->visible = visible;
    impl_->apply_visibility();
}

void WebHost::set_minimised(bool minimised) {
    if (impl_->minimised == minimised)
        return;
    impl_->minimised = minimised;
    impl_->apply_visibility();
}

void WebHost::parent_moved() {
    if (impl_->is_ready && !impl_->closed)
        impl_->controller->NotifyParentWindowPositionChanged();
}

bool WebHost::focus() {
    return impl_->is_ready && !impl_->closed &&
           SUCCEEDED(impl_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));
}

bool WebHost::ready() const {
    return impl_->is_ready && !impl_->closed;
}

}  // namespace quorvane::shell::win32
