/*
 * Imitates the WebView2 runtime inside the test process: COM objects with hand-built vtables serve
 * the shell and note what it does with them. The objects of one Runtime share a State, which holds
 * the record, the counters and a message-only window. Completions are posted to that window, so
 * they run when the thread pumps messages and not inside the call that asked for them. Runtime is
 * the tests' side: it raises events at the newest view and plays a page's fetches against the
 * shell's handlers. Objects live by their reference counts and keep the State alive.
 */
#include "fake_webview2.hpp"

#include <eventtoken.h>
#include <objidl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "log_digest.hpp"

namespace quorvane::fakewv {

struct Object;
struct WebView;

namespace {

// One vtable entry. Casts to and from `void (*)()` are the ones the compiler lets through
// without a function-type warning; every entry is called with its real signature.
using Slot = void (*)();

// The COM face of an object: what the shell holds as an interface pointer.
struct Face {
    // Must stay the first member: a COM caller takes the word at the interface pointer as the
    // address of the vtable.
    const Slot* vtbl;
    // The way back from an interface pointer to the C++ object; self() and the slot functions rely
    // on it.
    Object* owner;
};

// The values index KINDS, so both lists must keep the same order; a kind added here needs its
// entry at the same place there.
enum class Kind {
    Environment,
    Controller,
    WebView,
    Settings,
    MessageArgs,
    NavigationArgs,
    NewWindowArgs,
    ResourceArgs,
    ResourceRequest,
    ResourceResponse,
    Deferral,
    RequestHeaders,
    ContentLoadingArgs,
    ProcessFailedArgs,
};

struct KindInfo {
    const char* name;
    GUID iid;
};

// Interface IDs of the release SDK.
constexpr KindInfo KINDS[] = {
    {"ICoreWebView2Environment",
     {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}}},
    {"ICoreWebView2Controller",
     {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}}},
    {"ICoreWebView2",
     {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}}},
    {"ICoreWebView2Settings",
     {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}}},
    {"ICoreWebView2WebMessageReceivedEventArgs",
     {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}}},
    {"ICoreWebView2NavigationStartingEventArgs",
     {0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}}},
    {"ICoreWebView2NewWindowRequestedEventArgs",
     {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}}},
    {"ICoreWebView2WebResourceRequestedEventArgs",
     {0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}}},
    {"ICoreWebView2WebResourceRequest",
     {0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}}},
    {"ICoreWebView2WebResourceResponse",
     {0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}}},
    {"ICoreWebView2Deferral",
     {0xc10e7f7b, 0xb585, 0x46f0, {0xa6, 0x23, 0x8b, 0xef, 0xbf, 0x3e, 0x4e, 0xe0}}},
    {"ICoreWebView2HttpRequestHeaders",
     {0xe86cac0e, 0x5523, 0x465c, {0xb5, 0x36, 0x8f, 0xb9, 0xfc, 0x8c, 0x8c, 0x60}}},
    {"ICoreWebView2ContentLoadingEventArgs",
     {0x0c8a1275, 0x9b6b, 0x4901, {0x87, 0xad, 0x70, 0xdf, 0x25, 0xba, 0xfa, 0x6e}}},
    {"ICoreWebView2ProcessFailedEventArgs",
     {0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}}},
};

// Settings objects answer for these too, up to the runtime's settings version.
constexpr GUID SETTINGS2_IID = {
    0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
constexpr GUID SETTINGS3_IID = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};

const KindInfo& info(Kind kind) {
    return KINDS[static_cast<int>(kind)];
}

// The values index EVENT_NAMES and EVENT_COUNT is its length, so it has to stay last and a new
// event goes into both lists at the same position.
enum Event {
    NavigationStarting,
    ContentLoading,
    SourceChanged,
    HistoryChanged,
    NavigationCompleted,
    FrameNavigationStarting,
    FrameNavigationCompleted,
    ScriptDialogOpening,
    PermissionRequested,
    ProcessFailed,
    WebMessageReceived,
    NewWindowRequested,
    DocumentTitleChanged,
    ContainsFullScreenElementChanged,
    WebResourceRequested,
    WindowCloseRequested,
    ZoomFactorChanged,
    MoveFocusRequested,
    GotFocus,
    LostFocus,
    AcceleratorKeyPressed,
    NewBrowserVersionAvailable,
    EVENT_COUNT,
};

// These names appear in the log after "add" and "remove", and Runtime::handlers looks events up by
// them.
constexpr const char* EVENT_NAMES[EVENT_COUNT] = {
    "NavigationStarting",
    "ContentLoading",
    "SourceChanged",
    "HistoryChanged",
    "NavigationCompleted",
    "FrameNavigationStarting",
    "FrameNavigationCompleted",
    "ScriptDialogOpening",
    "PermissionRequested",
    "ProcessFailed",
    "WebMessageReceived",
    "NewWindowRequested",
    "DocumentTitleChanged",
    "ContainsFullScreenElementChanged",
    "WebResourceRequested",
    "WindowCloseRequested",
    "ZoomFactorChanged",
    "MoveFocusRequested",
    "GotFocus",
    "LostFocus",
    "AcceleratorKeyPressed",
    "NewBrowserVersionAvailable",
};

// --- text -----------------------------------------------------------------------------------

std::string utf8(const wchar_t* text) {
    if (text == nullptr)
        return {};
    // With a length of -1 the size includes the terminator: "ab" gives 3. A size of 0 is a failure
    // and 1 an empty text, and both end as an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    // The terminator is written too; it lands on the string's own, just past its last character.
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    // The conversion treats a length of zero as an error, so empty text is answered here.
    if (text.empty())
        return {};
    // The length is passed explicitly, so no terminator is counted and a NUL inside the text is
    // kept.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// A string for an [out] LPWSTR*: the caller frees it with CoTaskMemFree.
HRESULT give_string(const std::wstring& text, LPWSTR* out) {
    // On either failure *out is left as it was, so a caller must go by the result and not by the
    // pointer.
    if (out == nullptr)
        return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), bytes);
    *out = copy;
    return S_OK;
}

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Filters are URI patterns where '*' stands for any run of characters.
bool matches(const std::string& pattern, const std::string& text) {
    // `star` is the latest '*' and `resume` the place in the text up to which it has swallowed. On
    // a mismatch that star takes one more character and matching starts again behind it. With
    // "a*bc" and "abbc", the c fails against the second b, the star swallows the first b, and "bc"
    // then matches.
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the plain comparison, so a '*' in the text is not matched against the
        // wildcard as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run; anything else left in the pattern means no match.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char. Bytes are folded one at a time, which is enough for schemes, hosts and header names.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The origin of `uri` as the engine serialises it for an Origin header: "scheme://host[:port]"
// without the scheme's default port, or "null" for an opaque one (about:, data:, file:, ...).
std::string origin_of(const std::string& uri) {
    const std::size_t colon = uri.find("://");
    if (colon == std::string::npos)
        return "null";
    const std::string scheme = lower(uri.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return "null";
    std::string authority = uri.substr(colon + 3);
    // Without any of these characters the search gives npos and the whole rest is kept.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    authority = lower(authority);
    const std::size_t port = authority.rfind(':');
    // A colon with a ']' behind it belongs to an IPv6 address: in [::1] nothing is cut, while
    // [::1]:80 under http loses its port.
    if (port != std::string::npos && authority.find(']', port) == std::string::npos) {
        const std::string number = authority.substr(port + 1);
        // Host:443 under https becomes host, as does a bare "host:", while host:8080 keeps its
        // port.
        if (number.empty() || (scheme == "http" && number == "80") ||
            (scheme == "https" && number == "443"))
            authority.erase(port);
    }
    return authority.empty() ? "null" : scheme + "://" + authority;
}

// The value of header `name` in a raw block of "Name: value" lines, as the shell hands one to
// CreateWebResourceResponse; nullopt when there is none.
std::optional<std::string> header_in(const std::string& block, const std::string& name) {
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        // Names are compared in lower case, and the first line that matches wins.
        if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name))
            continue;
        std::string value = line.substr(colon + 1);
        // For a value of blanks alone the search gives npos and everything is erased. The next
        // line then gets npos + 1, which is 0, and leaves the empty string empty.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        return value;
    }
    return std::nullopt;
}

// Every "Name: value" line of a raw header block, by lower-case name.
std::map<std::string, std::string> headers_in(const std::string& block) {
    std::map<std::string, std::string> headers;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(line.substr(0, colon));
        // A repeated header keeps the value of its first line, the one header_in finds.
        if (!headers.contains(name))
            headers[name] = header_in(block, name).value_or("");
    }
    return headers;
}

// The response headers a page may read across origins (the Fetch standard's safelist).
bool cors_safelisted(const std::string& name) {
    // The list is in lower case and compared exactly, so the name must come in lower case, as
    // headers_in supplies it.
    for (const char* listed : {"cache-control", "content-language", "content-length",
                               "content-type", "expires", "last-modified", "pragma"}) {
        if (name == listed)
            return true;
    }
    return false;
}

// V8's longest string, in UTF-16 code units (String::kMaxLength on 64-bit): the most that
// Response.text() and everything else in the page can make into one string.
constexpr std::uint64_t PAGE_STRING_MAX_UNITS = (std::uint64_t{1} << 29) - 24;

// How a page sees a fetch fail: the network, CORS, a body that could not be read.
constexpr const char* FAILED_TO_FETCH = "TypeError: Failed to fetch";

// Calls Invoke (slot 3) of a handler the shell implemented, by the ABI alone.
template <typename... Args>
HRESULT invoke(IUnknown* handler, Args... args) {
    using Fn = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, Args...);
    // An interface pointer points at a pointer to the table. Slots 0 to 2 belong to IUnknown, so a
    // handler's own method comes at 3.
    const Slot* vtbl = *reinterpret_cast<const Slot* const*>(handler);
    // The signature is built from the types of the arguments as passed. A caller therefore casts a
    // null to IUnknown* first, because a bare nullptr would be passed as a type of its own.
    return reinterpret_cast<Fn>(vtbl[3])(handler, args...);
}

// --- the message-only window that carries completions and the inbox timer ------------------

constexpr UINT WM_FAKE_WORK = WM_APP + 0x57;
constexpr UINT_PTR INBOX_TIMER = 1;
constexpr const wchar_t* WINDOW_CLASS = L"QuorvaneFakeWebView2";

// Finds the module by the address of this very function, which holds for an executable and for a
// DLL alike. The flag leaves the module's reference count unchanged, so no FreeLibrary is owed.
HINSTANCE this_module() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&this_module), &module);
    return module;
}

// Declared ahead because State's constructor registers it, while its body needs State complete.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace

// --- objects --------------------------------------------------------------------------------

struct State : std::enable_shared_from_this<State> {
    Record record;
    // Receives each log line as it is written, in addition to record.events; may be empty.
    std::function<void(const std::string&)> sink;
    // Created by the constructor, so posted work runs on the thread that made the State, and only
    // while that thread pumps messages.
    HWND window = nullptr;
    // Not owning: an Object enters itself when constructed and leaves when destroyed.
    // Runtime::alive reads leaked objects off this list.
    std::vector<Object*> live;
    std::vector<WebView*> views;  // oldest first
    HRESULT controller_failure = S_OK;
    int controller_failures_left = -1;  // -1: every creation fails while controller_failure does
    int event_depth = 0;                // handlers of ours running inside a runtime event
    // Read when a Settings object is made; a later change leaves existing ones as they are.
    int settings_version = 3;
    std::filesystem::path inbox;
    // One counter for all objects and events, raised before use: the first token is 1 and none is
    // handed out twice.
    std::int64_t next_token = 0;
    // Shared by navigation-starting and content-loading arguments, so each of them gets an id of
    // its own.
    std::uint64_t next_navigation = 0;
    // Counts the registrations whose reference is still held, over all objects. Handlers waiting
    // in posted completions are not included.
    std::size_t handlers_held = 0;
    bool polling = false;  // a fetch pumps messages, and the inbox keeps its order

    State() {
        const HINSTANCE module = this_module();
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = window_proc;
        window_class.hInstance = module;
        window_class.lpszClassName = WINDOW_CLASS;
        RegisterClassExW(&window_class);  // fails harmlessly when another runtime did it
        WNDCLASSEXW view_class{};
        view_class.cbSize = sizeof view_class;
        view_class.lpfnWndProc = DefWindowProcW;
        view_class.hInstance = module;
        view_class.lpszClassName = VIEW_WINDOW_CLASS;
        RegisterClassExW(&view_class);
        // A message-only window is never shown and gets no broadcasts, but takes posted messages
        // and timers like any other.
        window = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module,
                                 nullptr);
        // The timer branch of window_proc finds its State here.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~State() {
        if (window != nullptr) {
            KillTimer(window, INBOX_TIMER);
            // Cleared before the window goes, so a message handled during the destruction finds
            // null and not a State half gone.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
        }
        // Left registered while another runtime's window still uses it.
        UnregisterClassW(WINDOW_CLASS, this_module());
        UnregisterClassW(VIEW_WINDOW_CLASS, this_module());
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void log(std::string line) {
        // Keeps each log entry on one line. What is put in is a backslash and a letter, which the
        // next search does not find again, so the loop ends.
        for (std::size_t at = 0; (at = line.find_first_of("\r\n", at)) != std::string::npos;)
            line.replace(at, 1, line[at] == '\n' ? "\\n" : "\\r");
        record.events.push_back(line);
        if (sink)
            sink(line);
    }
    // Misuse by the shell goes into both lists: `unexpected` lets a test ask for none at all, and
    // the log shows where in the sequence it happened.
    void wrong(const std::string& what) {
        record.unexpected.push_back(what);
        log(what);
    }
    void post(std::function<void()> work) {
        // Ownership travels through the message: window_proc frees the function after running it,
        // and it is freed here only when the message could not be posted.
        auto* heap = new std::function<void()>(std::move(work));
        if (!PostMessageW(window, WM_FAKE_WORK, 0, reinterpret_cast<LPARAM>(heap))) {
            delete heap;
            // The books are kept on the UI thread only.
            if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
                wrong("cannot post a completion to the message loop");
        }
    }
    // The newest view that still exists. A closed view stays listed until its last reference is
    // dropped, so callers can get one whose handlers are gone.
    WebView* newest_view() const { return views.empty() ? nullptr : views.back(); }
    void poll_inbox();
    FetchResult fetch(const std::string& uri, const FetchOptions& options);
};

namespace {

// Each entry owns one reference to its handler, taken in add_event and given back by remove_event
// or drop_handlers.
struct Registration {
    std::int64_t token;
    IUnknown* handler;
};

}  // namespace

struct Object {
    // The table pointer starts out null because only the derived constructor knows which table
    // fits; each derived type must set face.vtbl before its pointer is handed out.
    Object(Kind kind, std::shared_ptr<State> state_)
        : face{nullptr, this}, kind(kind), state(std::move(state_)) {
        state->live.push_back(this);
    }
    virtual ~Object() {
        // The shell's handlers are released while the object is still complete and still listed as
        // alive.
        drop_handlers();
        std::erase(state->live, this);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Gives the address of the face and not of the object, and adds no reference; whoever passes
    // it on as a result must count one first.
    IUnknown* com() { return reinterpret_cast<IUnknown*>(&face); }
    // Interfaces it answers for besides IUnknown and its own.
    virtual bool also_answers(REFIID) const { return false; }
    void add_ref() { ++refs; }
    // Deletes the object at zero, so nothing of it may be touched afterwards. The count is a plain
    // number, so references must be taken and dropped on one thread.
    void release() {
        if (--refs == 0)
            delete this;
    }
    // Releases every handler the shell registered here, as a closed view does.
    void drop_handlers() {
        // The map is emptied before any handler is released: a Release can run the shell's
        // destructors, which may call back into this object.
        auto dropped = std::exchange(events, {});
        for (auto& [event, list] : dropped) {
            for (const auto& registration : list) {
                --state->handlers_held;
                registration.handler->Release();
            }
        }
    }
    // Raises `event` to each handler; a handler may come or go while others run.
    template <typename... Args>
    void raise(Event event, Args... args) {
        // Looks the event up without creating an entry; with nobody registered there is no call
        // and the depth does not change.
        auto found = events.find(event);
        if (found == events.end())
            return;
        // Walks a copy, since adding or removing a handler from inside one would change the vector
        // under the loop. A handler added meanwhile is first called at the next raise.
        const auto list = found->second;
        // A depth and not a flag, because a handler can pump messages and so cause another event
        // inside this one.
        ++state->event_depth;
        for (const auto& registration : list) {
            // The extra reference keeps a handler that unregisters itself alive until its call has
            // returned.
            registration.handler->AddRef();
            invoke(registration.handler, args...);
            registration.handler->Release();
        }
        --state->event_depth;
    }

    Face face;
    Kind kind;
    // Starts at one, which belongs to whoever wrote `new`: a Ref adopts it, or it goes out to the
    // shell.
    ULONG refs = 1;
    // Keeps the shared books and the message window in place for as long as the shell holds an
    // object, even after the Runtime is gone.
    std::shared_ptr<State> state;
    std::map<Event, std::vector<Registration>> events;
};

namespace {

// An unchecked cast: it holds because a function that uses it is entered only in tables of the
// type it names. Putting one into another kind's table would read the wrong object.
template <typename T>
T& self(Face* face) {
    return *static_cast<T*>(face->owner);
}

// A reference held for the duration of a scope or a posted completion.
template <typename T>
struct Ref {
    T* object;
    // Takes over a reference that already exists, as after `new`; add() counts a further one.
    // Adopting a borrowed pointer would release it once too often.
    explicit Ref(T* adopted) : object(adopted) {}
    static Ref add(T* object) {
        object->add_ref();
        return Ref(object);
    }
    // Needed because posted work is kept in a std::function, which demands captures that can be
    // copied.
    Ref(const Ref& other) : object(other.object) {
        if (object)
            object->add_ref();
    }
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (object)
            object->release();
    }
    T* operator->() const { return object; }
};

// A reference to one of the shell's objects (a handler), held until a completion ran.
struct ShellRef {
    IUnknown* object;
    // Unlike Ref this adds a reference of its own, since the caller of a COM method keeps its own.
    // Null is accepted, as some methods take an optional handler.
    explicit ShellRef(IUnknown* held) : object(held) {
        if (object)
            object->AddRef();
    }
    ShellRef(const ShellRef& other) : ShellRef(other.object) {}
    ShellRef& operator=(const ShellRef&) = delete;
    ~ShellRef() {
        if (object)
            object->Release();
    }
};

// --- vtables ----------------------------------------------------------------------------------

template <Kind K, std::size_t N>
HRESULT STDMETHODCALLTYPE unexpected_slot(Face* face) {
    // The function takes the face alone, whatever the real method is given; under the x64
    // convention the callee can ignore further arguments. Kind and slot number are template
    // arguments, so the report can name both.
    face->owner->state->wrong("unexpected slot " + std::to_string(N) + " of " + info(K).name);
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE query_interface(Face* face, REFIID iid, void** out) {
    if (out == nullptr)
        return E_POINTER;
    Object& object = *face->owner;
    // All the interfaces an object answers for share one face, which works because the newer ones
    // extend the same table.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, info(object.kind).iid) ||
        object.also_answers(iid)) {
        object.add_ref();
        *out = face;
        return S_OK;
    }
    *out = nullptr;
    // A GUID in braces takes 38 characters and a terminator, which fits into 40.
    wchar_t text[40] = L"";
    StringFromGUID2(iid, text, 40);
    // Logged but not counted as unexpected, because asking for a newer interface and being refused
    // is an ordinary way to detect a version.
    object.state->log(std::string("query ") + info(object.kind).name + " " + utf8(text) +
                      " refused");
    return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE add_ref(Face* face) {
    return ++face->owner->refs;
}
ULONG STDMETHODCALLTYPE release(Face* face) {
    // Worked out before the release, which may delete the object.
    const ULONG left = face->owner->refs - 1;
    face->owner->release();
    return left;
}

// A vtable under construction: blank() fills every slot with a reporting function, and set() then
// replaces those that are implemented. A call to anything left over shows up in the record instead
// of jumping to a null address.
class Table {
  public:
    template <Kind K, std::size_t... N>
    static Table blank(std::index_sequence<N...>) {
        Table table;
        // Each slot gets an instantiation of its own, which is how the report knows the number.
        table.slots_ = {reinterpret_cast<Slot>(&unexpected_slot<K, N>)...};
        table.set(0, &query_interface);
        table.set(1, &add_ref);
        table.set(2, &release);
        return table;
    }
    template <typename F>
    Table& set(std::size_t slot, F* function) {
        // at() checks the range, so a slot beyond the declared count throws while the table is
        // built instead of writing past its end.
        slots_.at(slot) = reinterpret_cast<Slot>(function);
        return *this;
    }
    // Points into the vector, so the Table must outlive each face that uses it; the function-local
    // statics below see to that.
    const Slot* data() const { return slots_.data(); }

  private:
    std::vector<Slot> slots_;
};

template <Kind K, std::size_t Count>
Table blank_table() {
    return Table::blank<K>(std::make_index_sequence<Count>());
}

template <Event E>
HRESULT STDMETHODCALLTYPE add_event(Face* face, IUnknown* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr)
        return E_POINTER;
    Object& object = *face->owner;
    // The list keeps this reference until the handler is removed or the object drops its handlers.
    handler->AddRef();
    ++object.state->handlers_held;
    token->value = ++object.state->next_token;
    object.events[E].push_back({token->value, handler});
    object.state->log(std::string("add ") + EVENT_NAMES[E]);
    return S_OK;
}

template <Event E>
HRESULT STDMETHODCALLTYPE remove_event(Face* face, EventRegistrationToken token) {
    Object& object = *face->owner;
    auto& list = object.events[E];
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const auto& entry) { return entry.token == token.value; });
    if (found == list.end()) {
        // Also reached when the shell removes a handler after closing the view, because closing
        // has already emptied the list. The call still succeeds and the record keeps the
        // complaint.
        object.state->wrong(std::string("remove ") + EVENT_NAMES[E] + " with an unknown token");
        return S_OK;
    }
    // The entry leaves the list before the handler is released, as the Release may run shell code
    // that comes back to this object.
    IUnknown* handler = found->handler;
    list.erase(found);
    --object.state->handlers_held;
    object.state->log(std::string("remove ") + EVENT_NAMES[E]);
    handler->Release();
    return S_OK;
}

template <Event E>
void set_event(Table& table, std::size_t add_slot) {
    // The table has each remove method directly behind its add method, so the first slot number is
    // enough.
    table.set(add_slot, &add_event<E>).set(add_slot + 1, &remove_event<E>);
}

}  // namespace

// --- the objects themselves -------------------------------------------------------------------

namespace {

// The order is that of the property pairs in the vtable: entry i is read at slot 3 + 2i and
// written at 4 + 2i. messages_enabled relies on IsWebMessageEnabled being entry 1.
constexpr std::array<const char*, 9> SETTING_NAMES = {
    "IsScriptEnabled",       "IsWebMessageEnabled",  "AreDefaultScriptDialogsEnabled",
    "IsStatusBarEnabled",    "AreDevToolsEnabled",   "AreDefaultContextMenusEnabled",
    "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled",
};

// Declared ahead because the constructors below need the tables, whose functions in turn need the
// finished types.
const Slot* settings_table();
const Slot* settings3_table();
const Slot* web_view_table();
const Slot* controller_table();
const Slot* environment_table();
const Slot* message_args_table();
const Slot* navigation_args_table();
const Slot* new_window_args_table();
const Slot* resource_args_table();
const Slot* request_table();
const Slot* response_table();
const Slot* deferral_table();
const Slot* request_headers_table();
const Slot* content_loading_args_table();
const Slot* process_failed_args_table();

// ICoreWebView2Settings3 extends the same vtable, so one face serves all three.
struct Settings : Object {
    explicit Settings(std::shared_ptr<State> state_)
        : Object(Kind::Settings, std::move(state_)), version(state->settings_version) {
        // The version is fixed when the object is made. Below 3 it gets the table that ends at
        // slot 20, so the user agent and accelerator key methods are not in it at all.
        face.vtbl = version >= 3 ? settings3_table() : settings_table();
        values.fill(TRUE);
    }
    bool also_answers(REFIID iid) const override {
        // Both newer interfaces come together at version 3; below it a query for either is
        // refused.
        return version >= 3 && (IsEqualIID(iid, SETTINGS2_IID) || IsEqualIID(iid, SETTINGS3_IID));
    }
    // The state by property name, for the record of a navigation: nine entries, and a tenth for
    // the accelerator keys from version 3 on.
    std::map<std::string, bool> snapshot() const {
        std::map<std::string, bool> shown;
        for (std::size_t i = 0; i < values.size(); ++i)
            shown[SETTING_NAMES[i]] = values[i] != FALSE;
        if (version >= 3)
            shown["AreBrowserAcceleratorKeysEnabled"] = accelerator_keys != FALSE;
        return shown;
    }
    int version;
    std::array<BOOL, SETTING_NAMES.size()> values{};
    BOOL accelerator_keys = TRUE;
    std::wstring user_agent = L"Mozilla/5.0 fake";
};

struct MessageArgs : Object {
    MessageArgs(std::shared_ptr<State> state, std::string source, std::string json,
                std::optional<std::string> text)
        : Object(Kind::MessageArgs, std::move(state)),
          source(std::move(source)),
          json(std::move(json)),
          text(std::move(text)) {
        face.vtbl = message_args_table();
    }
    std::string source;
    std::string json;
    // Empty when the page posted something other than a string; message_string then fails while
    // message_json still answers.
    std::optional<std::string> text;
};

struct ContentLoadingArgs : Object {
    ContentLoadingArgs(std::shared_ptr<State> state, std::uint64_t id)
        : Object(Kind::ContentLoadingArgs, std::move(state)), id(id) {
        face.vtbl = content_loading_args_table();
    }
    std::uint64_t id;
};

struct ProcessFailedArgs : Object {
    ProcessFailedArgs(std::shared_ptr<State> state, int kind)
        : Object(Kind::ProcessFailedArgs, std::move(state)), kind(kind) {
        face.vtbl = process_failed_args_table();
    }
    // Hides Object::kind, which query_interface and Runtime::alive go on reading through the base
    // type.
    int kind;
};

struct NavigationArgs : Object {
    // The parameter is called state_ so that `state` in the initialisers means the base's member;
    // the parameter has been moved from by then. Settings, Request, WebView and Controller depend
    // on the same naming.
    NavigationArgs(std::shared_ptr<State> state_, std::string uri)
        : Object(Kind::NavigationArgs, std::move(state_)),
          uri(std::move(uri)),
          id(++state->next_navigation) {
        face.vtbl = navigation_args_table();
    }
    std::string uri;
    std::uint64_t id;
    // Written by the shell's handlers and read once all of them have returned; the last one to
    // write decides.
    BOOL cancel = FALSE;
};

struct Deferral : Object {
    explicit Deferral(std::shared_ptr<State> state) : Object(Kind::Deferral, std::move(state)) {
        face.vtbl = deferral_table();
    }
    // Polled by pump_until, which waits for the shell to complete the deferral.
    bool completed = false;
};

struct NewWindowArgs : Object {
    NewWindowArgs(std::shared_ptr<State> state, std::string uri)
        : Object(Kind::NewWindowArgs, std::move(state)), uri(std::move(uri)) {
        face.vtbl = new_window_args_table();
    }
    ~NewWindowArgs() override {
        if (new_window != nullptr)
            new_window->Release();
        if (deferral != nullptr)
            deferral->release();
    }
    std::string uri;
    BOOL handled = FALSE;
    // Owns a reference to whatever view the shell supplied, given back when it is replaced or the
    // arguments go.
    IUnknown* new_window = nullptr;
    Deferral* deferral = nullptr;
};

struct RequestHeaders : Object {
    explicit RequestHeaders(std::shared_ptr<State> state)
        : Object(Kind::RequestHeaders, std::move(state)) {
        face.vtbl = request_headers_table();
    }
    // Names compare without regard to case, as HTTP's do.
    auto find(const std::string& name) {
        return std::find_if(list.begin(), list.end(),
                            [&](const auto& header) { return lower(header.first) == lower(name); });
    }
    // A vector and not a map, so the headers keep their order and the spelling they were added
    // with.
    std::vector<std::pair<std::string, std::string>> list;
};

struct Request : Object {
    Request(std::shared_ptr<State> state_, std::string uri)
        : Object(Kind::ResourceRequest, std::move(state_)),
          uri(std::move(uri)),
          headers(new RequestHeaders(state)) {
        face.vtbl = request_table();
    }
    ~Request() override { headers->release(); }
    std::string uri;
    std::string method = "GET";
    // Created together with the request, whose destructor gives back this first reference; the
    // shell can keep the headers longer through one of its own.
    RequestHeaders* headers;
};

struct Response : Object {
    Response(std::shared_ptr<State> state, IStream* content, int status, std::string reason,
             std::string headers)
        : Object(Kind::ResourceResponse, std::move(state)),
          content(content),
          status(status),
          reason(std::move(reason)),
          headers(std::move(headers)) {
        face.vtbl = response_table();
        if (content != nullptr)
            content->AddRef();
    }
    ~Response() override {
        if (content != nullptr)
            content->Release();
    }
    std::string body() const {
        std::string out;
        if (content == nullptr)
            return out;
        // The stream may have been read before, so it is wound back to the start first.
        content->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
        char buffer[4096];
        ULONG got = 0;
        // Ends at a read of zero bytes or at a failure, and what came before a failure is still
        // returned.
        while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0)
            out.append(buffer, got);
        return out;
    }
    IStream* content;
    int status;
    std::string reason;
    std::string headers;
};

struct ResourceArgs : Object {
    ResourceArgs(std::shared_ptr<State> state, Request* request)
        : Object(Kind::ResourceArgs, std::move(state)), request(request) {
        face.vtbl = resource_args_table();
        // The creator keeps its own reference, so request and arguments can be let go in either
        // order.
        request->add_ref();
    }
    ~ResourceArgs() override {
        request->release();
        if (response != nullptr)
            response->release();
        if (deferral != nullptr)
            deferral->release();
    }
    Request* request;
    Response* response = nullptr;
    Deferral* deferral = nullptr;
};

}  // namespace

struct WebView : Object {
    explicit WebView(std::shared_ptr<State> state_) : Object(Kind::WebView, std::move(state_)) {
        face.vtbl = web_view_table();
        // Appended, so the last entry is the newest view, the one Runtime speaks to.
        state->views.push_back(this);
    }
    ~WebView() override {
        if (settings != nullptr)
            settings->release();
        std::erase(state->views, this);
    }
    // Entry 1 is IsWebMessageEnabled. A view whose settings nobody has fetched counts as enabled,
    // like a new Settings object, whose values are all TRUE.
    bool messages_enabled() const { return settings == nullptr || settings->values[1] != FALSE; }
    // Ends the view's part in events and filters but not the object, which the shell may still
    // hold; its later calls find it closed but intact.
    void close() {
        closed = true;
        drop_handlers();
        filters.clear();
        state->record.filters.clear();
    }

    // The runtime's side.
    void deliver(const std::string& source, const std::string& json,
                 std::optional<std::string> text) {
        // Logged before the handlers run, so their own entries come after it, and before `text` is
        // moved into the arguments.
        state->log("message " + source + " " + (text ? *text : json));
        Ref<MessageArgs> args(new MessageArgs(state, source, json, std::move(text)));
        raise(WebMessageReceived, com(), args->com());
    }
    void content_loading() {
        state->log("content-loading " + source);
        Ref<ContentLoadingArgs> args(new ContentLoadingArgs(state, ++state->next_navigation));
        raise(ContentLoading, com(), args->com());
    }
    void process_failed(int kind) {
        state->log("process-failed " + std::to_string(kind));
        Ref<ProcessFailedArgs> args(new ProcessFailedArgs(state, kind));
        raise(ProcessFailed, com(), args->com());
    }
    bool navigation_starting(const std::string& uri) {
        Ref<NavigationArgs> args(new NavigationArgs(state, uri));
        raise(NavigationStarting, com(), args->com());
        // Logged after the event, because only then is it known whether a handler cancelled.
        state->log("navigation-starting " + uri + " cancel " + (args->cancel ? "1" : "0"));
        // A cancelled navigation leaves the view at its old address.
        if (!args->cancel)
            source = uri;
        return args->cancel != FALSE;
    }

    std::string source = "about:blank";
    Settings* settings = nullptr;
    HWND window = nullptr;  // the controller's, while it is open
    // Counts the added scripts whose completion has run. Next to the number of scripts asked for,
    // it shows whether a navigation waited: 2 asked for and 1 ready means that it did not.
    std::size_t scripts_ready = 0;
    // The filters in force, as address pattern and context; the same pair may be present more than
    // once.
    std::vector<std::pair<std::string, int>> filters;
    bool closed = false;
};

namespace {

struct Controller : Object {
    Controller(std::shared_ptr<State> state_, HWND parent)
        : Object(Kind::Controller, std::move(state_)), parent(parent), view(new WebView(state)) {
        face.vtbl = controller_table();
        RECT client{};
        // A new view starts out covering the parent's whole client area until the shell sets other
        // bounds.
        GetClientRect(parent, &client);
        bounds = client;
        window = CreateWindowExW(0, VIEW_WINDOW_CLASS, L"", WS_CHILD | WS_VISIBLE, client.left,
                                 client.top, client.right - client.left, client.bottom - client.top,
                                 parent, nullptr, this_module(), nullptr);
        view->window = window;
    }
    ~Controller() override {
        // A controller released without Close is closed here. The flag in close() makes sure that
        // either way it is counted and logged once.
        close();
        view->release();
    }
    void close() {
        if (closed)
            return;
        closed = true;
        ++state->record.controllers_closed;
        state->log("close");
        drop_handlers();
        // The view is closed separately because the shell can hold it beyond the controller;
        // without this its handlers would stay registered.
        view->close();
        view->window = nullptr;
        // Gone already when its parent was destroyed first.
        if (IsWindow(window))
            DestroyWindow(window);
        window = nullptr;
    }
    HWND parent;
    WebView* view;
    HWND window = nullptr;
    BOOL visible = TRUE;
    RECT bounds{};
    double zoom = 1.0;
    bool closed = false;
};

struct Environment : Object {
    explicit Environment(std::shared_ptr<State> state)
        : Object(Kind::Environment, std::move(state)) {
        face.vtbl = environment_table();
    }
};

// --- environment ------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE environment_create_controller(Face* face, HWND parent,
                                                        IUnknown* handler) {
    auto& environment = self<Environment>(face);
    // A copy of the pointer, as the completion may run after the environment itself has been
    // released.
    const auto state = environment.state;
    if (handler == nullptr)
        return E_POINTER;
    // Recorded when asked, so attempts that fail later are listed as well.
    state->record.parents.push_back(parent);
    state->log("create-controller");
    state->post([state, parent, held = ShellRef(handler)] {
        if (FAILED(state->controller_failure) && state->controller_failures_left != 0) {
            // Counts down when a creation completes, not when it is asked for: a setting of 2
            // fails the next two completions and lets the third through. A negative number is left
            // alone and so never runs out.
            if (state->controller_failures_left > 0)
                --state->controller_failures_left;
            invoke(held.object, state->controller_failure, static_cast<IUnknown*>(nullptr));
            return;
        }
        // Checked here and not on entry, since the parent may be destroyed while the completion
        // waits in the queue.
        if (!IsWindow(parent)) {
            invoke(held.object, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE),
                   static_cast<IUnknown*>(nullptr));
            return;
        }
        // This reference ends with the posted work. A handler that does not take one of its own
        // lets the controller go, and with it the window just created.
        Ref<Controller> controller(new Controller(state, parent));
        invoke(held.object, S_OK, controller->com());
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_create_response(Face* face, IStream* content, int status,
                                                      LPCWSTR reason, LPCWSTR headers,
                                                      IUnknown** response) {
    if (response == nullptr)
        return E_POINTER;
    // The first reference goes straight to the caller. A null reason or header block becomes an
    // empty string.
    auto* made = new Response(face->owner->state, content, status, utf8(reason), utf8(headers));
    *response = made->com();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_version(Face*, LPWSTR* version) {
    return give_string(L"0.0.0.0 fake", version);
}

// --- controller -------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE controller_get_visible(Face* face, BOOL* visible) {
    if (visible == nullptr)
        return E_POINTER;
    *visible = self<Controller>(face).visible;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_visible(Face* face, BOOL visible) {
    auto& controller = self<Controller>(face);
    controller.visible = visible;
    // SW_SHOWNA shows the window without activating it, so making the view visible does not move
    // the focus.
    ShowWindow(controller.window, visible ? SW_SHOWNA : SW_HIDE);
    controller.state->record.visibility.push_back(visible != FALSE);
    controller.state->log(std::string("visible ") + (visible ? "1" : "0"));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_bounds(Face* face, RECT* bounds) {
    if (bounds == nullptr)
        return E_POINTER;
    *bounds = self<Controller>(face).bounds;
    return S_OK;
}
// Both ways of setting bounds go through here, so window, record and log agree whichever the shell
// used. The rectangle has edges and SetWindowPos wants a size: left 10 and right 110 make a width
// of 100.
void put_bounds(Controller& controller, const RECT& bounds) {
    controller.bounds = bounds;
    SetWindowPos(controller.window, nullptr, bounds.left, bounds.top, bounds.right - bounds.left,
                 bounds.bottom - bounds.top, SWP_NOZORDER | SWP_NOACTIVATE);
    controller.state->record.bounds.push_back(bounds);
    controller.state->log("bounds " + std::to_string(bounds.left) + " " +
                          std::to_string(bounds.top) + " " + std::to_string(bounds.right) + " " +
                          std::to_string(bounds.bottom));
}
// RECT by value, as the ABI passes it (a pointer to a caller's copy on x64).
HRESULT STDMETHODCALLTYPE controller_put_bounds(Face* face, RECT bounds) {
    put_bounds(self<Controller>(face), bounds);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_zoom(Face* face, double* zoom) {
    if (zoom == nullptr)
        return E_POINTER;
    *zoom = self<Controller>(face).zoom;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_zoom(Face* face, double zoom) {
    auto& controller = self<Controller>(face);
    controller.zoom = zoom;
    // to_string writes six decimals, so 1.25 is logged as "zoom 1.250000".
    controller.state->log("zoom " + std::to_string(zoom));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_set_bounds_and_zoom(Face* face, RECT bounds, double zoom) {
    auto& controller = self<Controller>(face);
    // Bounds first and then zoom, and the log shows them as two entries in that order.
    put_bounds(controller, bounds);
    controller.zoom = zoom;
    controller.state->log("zoom " + std::to_string(zoom));
    return S_OK;
}
// The runtime gives the keyboard focus to its own window inside the parent.
HRESULT STDMETHODCALLTYPE controller_move_focus(Face* face, int reason) {
    auto& controller = self<Controller>(face);
    // After Close there is no window to give the focus to.
    if (controller.closed)
        return E_FAIL;
    SetFocus(controller.window);
    ++controller.state->record.focus_moves;
    // Reason 0 is logged as plain "focus", any other with its number, as in "focus 1".
    controller.state->log(reason == 0 ? "focus" : "focus " + std::to_string(reason));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_parent(Face* face, HWND* parent) {
    if (parent == nullptr)
        return E_POINTER;
    *parent = self<Controller>(face).parent;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_parent(Face* face, HWND parent) {
    auto& controller = self<Controller>(face);
    controller.parent = parent;
    controller.state->record.parents.push_back(parent);
    controller.state->log("parent");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_notify_position(Face* face) {
    self<Controller>(face).state->log("parent-moved");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_close(Face* face) {
    self<Controller>(face).close();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_web_view(Face* face, IUnknown** web_view) {
    if (web_view == nullptr)
        return E_POINTER;
    auto& controller = self<Controller>(face);
    // By the COM rule a returned interface carries a reference that the caller releases; the
    // controller keeps its own.
    controller.view->add_ref();
    *web_view = controller.view->com();
    return S_OK;
}

// --- web view ---------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE view_settings(Face* face, IUnknown** settings) {
    if (settings == nullptr)
        return E_POINTER;
    auto& view = self<WebView>(face);
    // Created on the first request and kept, so each call returns the same object and a setting
    // written through one pointer is seen through the others.
    if (view.settings == nullptr)
        view.settings = new Settings(view.state);
    view.settings->add_ref();
    *settings = view.settings->com();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_source(Face* face, LPWSTR* uri) {
    return give_string(wide(self<WebView>(face).source), uri);
}
void start_navigation(WebView& view, const std::string& uri, const std::string& line) {
    // Supplies the default values when the shell never asked for settings. It lives on the stack,
    // which works because no pointer to it leaves this function and so no release can try to
    // delete it.
    Settings defaults(view.state);
    // Taken at the moment of the call, so a test can see what was already in place when the shell
    // navigated and not what it set up afterwards.
    view.state->record.navigations.push_back(
        {uri, view.state->record.scripts.size(), view.scripts_ready,
         (view.settings != nullptr ? view.settings : &defaults)->snapshot()});
    view.state->log(line);
    // The event comes after Navigate has returned. The Ref keeps the view alive until then, even
    // if the shell lets go of it in between.
    view.state->post([view = Ref<WebView>::add(&view), uri] { view->navigation_starting(uri); });
}
HRESULT STDMETHODCALLTYPE view_navigate(Face* face, LPCWSTR uri) {
    if (uri == nullptr)
        return E_INVALIDARG;
    start_navigation(self<WebView>(face), utf8(uri), "navigate " + utf8(uri));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_navigate_to_string(Face* face, LPCWSTR html) {
    if (html == nullptr)
        return E_INVALIDARG;
    // Content given as a string has no address of its own, so the event and the source show
    // about:blank. The number logged is the length in UTF-8 bytes.
    start_navigation(self<WebView>(face), "about:blank",
                     "navigate-to-string " + std::to_string(utf8(html).size()) + " chars");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_script(Face* face, LPCWSTR script, IUnknown* handler) {
    if (script == nullptr)
        return E_INVALIDARG;
    auto& view = self<WebView>(face);
    auto& scripts = view.state->record.scripts;
    scripts.push_back(utf8(script));
    view.state->log("script " + std::to_string(scripts.back().size()) + " chars");
    // Counted after the script was added, so the first id is script-1.
    const std::wstring id = L"script-" + std::to_wstring(scripts.size());
    view.state->post([view = Ref<WebView>::add(&view), held = ShellRef(handler), id] {
        // Counted before the handler is called: a shell that navigates from inside the handler is
        // recorded with this script ready.
        ++view->scripts_ready;
        if (held.object != nullptr)
            invoke(held.object, S_OK, id.c_str());
    });
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_remove_script(Face* face, LPCWSTR id) {
    // Only logged: the record keeps each script that was ever added, so its count does not go
    // down.
    self<WebView>(face).state->log("remove-script " + utf8(id));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_execute_script(Face* face, LPCWSTR script, IUnknown* handler) {
    auto& view = self<WebView>(face);
    // The script is not run. The handler gets "null", the JSON result of a script that yields no
    // value, and a null handler is allowed.
    view.state->log("execute " + std::to_string(utf8(script).size()) + " chars");
    view.state->post([held = ShellRef(handler)] {
        if (held.object != nullptr)
            invoke(held.object, S_OK, L"null");
    });
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_reload(Face* face) {
    self<WebView>(face).state->log("reload");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_json(Face* face, LPCWSTR json) {
    auto& view = self<WebView>(face);
    if (json == nullptr)
        return E_INVALIDARG;
    // A refused message appears in the log but not in posted_json, which thus lists only what the
    // view accepted.
    if (!view.messages_enabled()) {
        view.state->log("post refused " + utf8(json));
        return E_ACCESSDENIED;
    }
    view.state->record.posted_json.push_back(utf8(json));
    view.state->log("post " + utf8(json));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_string(Face* face, LPCWSTR text) {
    auto& view = self<WebView>(face);
    if (text == nullptr)
        return E_INVALIDARG;
    if (!view.messages_enabled()) {
        view.state->log("post-string refused " + utf8(text));
        return E_ACCESSDENIED;
    }
    view.state->record.posted_strings.push_back(utf8(text));
    view.state->log("post-string " + utf8(text));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_process_id(Face*, UINT32* id) {
    if (id == nullptr)
        return E_POINTER;
    *id = GetCurrentProcessId();
    return S_OK;
}
// Fills several slots, in the table of the navigation arguments too; it can, because it does not
// look at the face and so does not care about the object's type.
HRESULT STDMETHODCALLTYPE view_false(Face*, BOOL* value) {
    if (value == nullptr)
        return E_POINTER;
    *value = FALSE;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_go_back(Face* face) {
    self<WebView>(face).state->log("go-back");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_go_forward(Face* face) {
    self<WebView>(face).state->log("go-forward");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_stop(Face* face) {
    self<WebView>(face).state->log("stop");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_title(Face*, LPWSTR* title) {
    return give_string(L"", title);
}
HRESULT STDMETHODCALLTYPE view_add_filter(Face* face, LPCWSTR uri, int context) {
    if (uri == nullptr)
        return E_INVALIDARG;
    auto& view = self<WebView>(face);
    // Kept twice: as a pair in the view, where requests are matched, and as text in the record,
    // where tests read it.
    view.filters.emplace_back(utf8(uri), context);
    view.state->record.filters.push_back(utf8(uri) + " " + std::to_string(context));
    view.state->log("filter " + utf8(uri) + " " + std::to_string(context));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_remove_filter(Face* face, LPCWSTR uri, int context) {
    auto& view = self<WebView>(face);
    const std::pair<std::string, int> filter(utf8(uri), context);
    // Removes every equal pair, so a filter added twice is gone after one removal, in the view and
    // in the record alike.
    std::erase(view.filters, filter);
    std::erase(view.state->record.filters, filter.first + " " + std::to_string(context));
    view.state->log("remove-filter " + filter.first + " " + std::to_string(context));
    return S_OK;
}

// --- settings ---------------------------------------------------------------------------------

template <std::size_t I>
HRESULT STDMETHODCALLTYPE settings_get(Face* face, BOOL* value) {
    if (value == nullptr)
        return E_POINTER;
    *value = self<Settings>(face).values[I];
    return S_OK;
}
template <std::size_t I>
HRESULT STDMETHODCALLTYPE settings_put(Face* face, BOOL value) {
    auto& settings = self<Settings>(face);
    settings.values[I] = value;
    // The entry has the property and its new value, such as "IsScriptEnabled 0". Writes that
    // change nothing are recorded as well.
    const std::string line = std::string(SETTING_NAMES[I]) + " " + (value ? "1" : "0");
    settings.state->record.settings_put.push_back(line);
    settings.state->log("setting " + line);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE settings_get_user_agent(Face* face, LPWSTR* agent) {
    return give_string(self<Settings>(face).user_agent, agent);
}
HRESULT STDMETHODCALLTYPE settings_put_user_agent(Face* face, LPCWSTR agent) {
    if (agent == nullptr)
        return E_INVALIDARG;
    auto& settings = self<Settings>(face);
    settings.user_agent = agent;
    settings.state->log("setting UserAgent " + utf8(agent));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE settings_get_accelerator_keys(Face* face, BOOL* value) {
    if (value == nullptr)
        return E_POINTER;
    *value = self<Settings>(face).accelerator_keys;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_accelerator_keys(Face* face, BOOL value) {
    auto& settings = self<Settings>(face);
    settings.accelerator_keys = value;
    const std::string line = std::string("AreBrowserAcceleratorKeysEnabled ") + (value ? "1" : "0");
    settings.state->record.settings_put.push_back(line);
    settings.state->log("setting " + line);
    return S_OK;
}
// Entry 0 takes slots 3 and 4, entry 1 takes 5 and 6, and the ninth, entry 8, takes 19 and 20; the
// newer properties begin right behind at 21.
template <std::size_t... I>
void set_settings(Table& table, std::index_sequence<I...>) {
    (table.set(3 + 2 * I, &settings_get<I>).set(4 + 2 * I, &settings_put<I>), ...);
}

// --- event arguments --------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE content_loading_error_page(Face*, BOOL* error_page) {
    if (error_page == nullptr)
        return E_POINTER;
    *error_page = FALSE;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE content_loading_id(Face* face, UINT64* id) {
    if (id == nullptr)
        return E_POINTER;
    *id = self<ContentLoadingArgs>(face).id;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE process_failed_kind(Face* face, int* kind) {
    if (kind == nullptr)
        return E_POINTER;
    *kind = self<ProcessFailedArgs>(face).kind;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE message_source(Face* face, LPWSTR* uri) {
    return give_string(wide(self<MessageArgs>(face).source), uri);
}
HRESULT STDMETHODCALLTYPE message_json(Face* face, LPWSTR* json) {
    return give_string(wide(self<MessageArgs>(face).json), json);
}
HRESULT STDMETHODCALLTYPE message_string(Face* face, LPWSTR* text) {
    if (text == nullptr)
        return E_POINTER;
    const auto& args = self<MessageArgs>(face);
    // A message that is no string gives null and an error, so the shell has to fall back on the
    // JSON form.
    if (!args.text) {
        *text = nullptr;
        return E_INVALIDARG;
    }
    return give_string(wide(*args.text), text);
}

HRESULT STDMETHODCALLTYPE navigation_uri(Face* face, LPWSTR* uri) {
    return give_string(wide(self<NavigationArgs>(face).uri), uri);
}
HRESULT STDMETHODCALLTYPE navigation_get_cancel(Face* face, BOOL* cancel) {
    if (cancel == nullptr)
        return E_POINTER;
    *cancel = self<NavigationArgs>(face).cancel;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_put_cancel(Face* face, BOOL cancel) {
    self<NavigationArgs>(face).cancel = cancel;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_id(Face* face, UINT64* id) {
    if (id == nullptr)
        return E_POINTER;
    *id = self<NavigationArgs>(face).id;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE new_window_uri(Face* face, LPWSTR* uri) {
    return give_string(wide(self<NewWindowArgs>(face).uri), uri);
}
HRESULT STDMETHODCALLTYPE new_window_put(Face* face, IUnknown* web_view) {
    auto& args = self<NewWindowArgs>(face);
    // The new view is counted before the old one is released; given the same view again, the other
    // order could drop its last reference.
    if (web_view != nullptr)
        web_view->AddRef();
    if (args.new_window != nullptr)
        args.new_window->Release();
    args.new_window = web_view;
    args.state->log("new-window given a view");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get(Face* face, IUnknown** web_view) {
    if (web_view == nullptr)
        return E_POINTER;
    auto& args = self<NewWindowArgs>(face);
    *web_view = args.new_window;
    if (*web_view != nullptr)
        (*web_view)->AddRef();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_handled(Face* face, BOOL handled) {
    self<NewWindowArgs>(face).handled = handled;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_handled(Face* face, BOOL* handled) {
    if (handled == nullptr)
        return E_POINTER;
    *handled = self<NewWindowArgs>(face).handled;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE args_user_initiated(Face*, BOOL* value) {
    if (value == nullptr)
        return E_POINTER;
    *value = TRUE;
    return S_OK;
}
template <typename Args>
HRESULT STDMETHODCALLTYPE args_deferral(Face* face, IUnknown** deferral) {
    if (deferral == nullptr)
        return E_POINTER;
    auto& args = self<Args>(face);
    // Asking again returns the same deferral, so one completion settles the request. The arguments
    // keep a reference, which lets the waiting side read `completed` after the shell has released
    // its own.
    if (args.deferral == nullptr)
        args.deferral = new Deferral(args.state);
    args.deferral->add_ref();
    *deferral = args.deferral->com();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE deferral_complete(Face* face) {
    auto& deferral = self<Deferral>(face);
    // A second completion is recorded as misuse but still succeeds.
    if (deferral.completed)
        deferral.state->wrong("deferral completed twice");
    deferral.completed = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE resource_request(Face* face, IUnknown** request) {
    if (request == nullptr)
        return E_POINTER;
    auto& args = self<ResourceArgs>(face);
    args.request->add_ref();
    *request = args.request->com();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_get_response(Face* face, IUnknown** response) {
    if (response == nullptr)
        return E_POINTER;
    auto& args = self<ResourceArgs>(face);
    *response = nullptr;
    if (args.response != nullptr) {
        args.response->add_ref();
        *response = args.response->com();
    }
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_put_response(Face* face, IUnknown* response) {
    auto& args = self<ResourceArgs>(face);
    if (response == nullptr)
        return E_INVALIDARG;
    // Only responses made by an environment of ours are accepted, as the runtime does.
    auto* made = reinterpret_cast<Face*>(response);
    // Each kind has exactly one table, so its address tells whether the pointer is a Response from
    // here. The cast above is made before this is known, and only the first word of the object is
    // read until then.
    if (made->vtbl != response_table()) {
        args.state->wrong("put_Response with an object the environment did not make");
        return E_INVALIDARG;
    }
    // Counted before the old response is released, because both can be the same object.
    made->owner->add_ref();
    if (args.response != nullptr)
        args.response->release();
    args.response = static_cast<Response*>(made->owner);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_context(Face*, int* context) {
    if (context == nullptr)
        return E_POINTER;
    *context = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE request_uri(Face* face, LPWSTR* uri) {
    return give_string(wide(self<Request>(face).uri), uri);
}
HRESULT STDMETHODCALLTYPE request_method(Face* face, LPWSTR* method) {
    return give_string(wide(self<Request>(face).method), method);
}
HRESULT STDMETHODCALLTYPE request_content(Face*, IStream** content) {
    // Requests carry no body here, so the shell gets success with a null stream, for a POST as
    // well.
    if (content == nullptr)
        return E_POINTER;
    *content = nullptr;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE request_headers(Face* face, IUnknown** headers) {
    if (headers == nullptr)
        return E_POINTER;
    auto& request = self<Request>(face);
    request.headers->add_ref();
    *headers = request.headers->com();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE headers_get(Face* face, LPCWSTR name, LPWSTR* value) {
    if (value == nullptr)
        return E_POINTER;
    *value = nullptr;
    auto& headers = self<RequestHeaders>(face);
    // A null name becomes an empty one and is simply not found.
    const auto found = headers.find(utf8(name));
    // What the runtime answers for a header it does not have is not documented: some failure.
    if (found == headers.list.end())
        return E_INVALIDARG;
    return give_string(wide(found->second), value);
}
HRESULT STDMETHODCALLTYPE headers_contains(Face* face, LPCWSTR name, BOOL* contains) {
    if (contains == nullptr)
        return E_POINTER;
    auto& headers = self<RequestHeaders>(face);
    *contains = headers.find(utf8(name)) != headers.list.end() ? TRUE : FALSE;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE headers_set(Face* face, LPCWSTR name, LPCWSTR value) {
    if (name == nullptr || value == nullptr)
        return E_INVALIDARG;
    auto& headers = self<RequestHeaders>(face);
    // An existing header gets the new value but keeps its place and the spelling of its name; a
    // new one goes to the end.
    if (const auto found = headers.find(utf8(name)); found != headers.list.end())
        found->second = utf8(value);
    else
        headers.list.emplace_back(utf8(name), utf8(value));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE headers_remove(Face* face, LPCWSTR name) {
    auto& headers = self<RequestHeaders>(face);
    // Removing a header that is not there succeeds and changes nothing.
    if (const auto found = headers.find(utf8(name)); found != headers.list.end())
        headers.list.erase(found);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE response_content(Face* face, IStream** content) {
    if (content == nullptr)
        return E_POINTER;
    auto& response = self<Response>(face);
    *content = response.content;
    // The stream itself is handed out and not a copy, so all its holders share one read position.
    if (*content != nullptr)
        (*content)->AddRef();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE response_put_content(Face* face, IStream* content) {
    auto& response = self<Response>(face);
    // Counted before the old stream is released, in case it is the same one.
    if (content != nullptr)
        content->AddRef();
    if (response.content != nullptr)
        response.content->Release();
    response.content = content;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE response_get_status(Face* face, int* status) {
    if (status == nullptr)
        return E_POINTER;
    *status = self<Response>(face).status;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE response_put_status(Face* face, int status) {
    self<Response>(face).status = status;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE response_get_reason(Face* face, LPWSTR* reason) {
    return give_string(wide(self<Response>(face).reason), reason);
}
HRESULT STDMETHODCALLTYPE response_put_reason(Face* face, LPCWSTR reason) {
    self<Response>(face).reason = utf8(reason);
    return S_OK;
}

// --- the tables, at the release ABI's slot numbers ----------------------------------------

const Slot* environment_table() {
    // Built at the first call and kept to the end of the program. The other tables work the same
    // way, which gives every kind one lasting address.
    static const Table table = [] {
        // The count includes the three IUnknown slots: 8 means slots 0 to 7, the last two taken by
        // the event pair set at 6.
        auto t = blank_table<Kind::Environment, 8>();
        t.set(3, &environment_create_controller)
            .set(4, &environment_create_response)
            .set(5, &environment_version);
        set_event<NewBrowserVersionAvailable>(t, 6);
        return t;
    }();
    return table.data();
}

const Slot* controller_table() {
    static const Table table = [] {
        // Slots are numbered from the start of IUnknown. The five event pairs fill the gaps at 9,
        // 13, 15, 17 and 19, so with the methods no slot is left blank.
        auto t = blank_table<Kind::Controller, 26>();
        t.set(3, &controller_get_visible)
            .set(4, &controller_put_visible)
            .set(5, &controller_get_bounds)
            .set(6, &controller_put_bounds)
            .set(7, &controller_get_zoom)
            .set(8, &controller_put_zoom)
            .set(11, &controller_set_bounds_and_zoom)
            .set(12, &controller_move_focus)
            .set(21, &controller_get_parent)
            .set(22, &controller_put_parent)
            .set(23, &controller_notify_position)
            .set(24, &controller_close)
            .set(25, &controller_web_view);
        set_event<ZoomFactorChanged>(t, 9);
        set_event<MoveFocusRequested>(t, 13);
        set_event<GotFocus>(t, 15);
        set_event<LostFocus>(t, 17);
        set_event<AcceleratorKeyPressed>(t, 19);
        return t;
    }();
    return table.data();
}

const Slot* web_view_table() {
    static const Table table = [] {
        // Slots 30, 36, 42 and 49 to 51 are left blank, so a shell that calls one finds it in the
        // unexpected list.
        auto t = blank_table<Kind::WebView, 61>();
        t.set(3, &view_settings)
            .set(4, &view_source)
            .set(5, &view_navigate)
            .set(6, &view_navigate_to_string)
            .set(27, &view_add_script)
            .set(28, &view_remove_script)
            .set(29, &view_execute_script)
            .set(31, &view_reload)
            .set(32, &view_post_json)
            .set(33, &view_post_string)
            .set(37, &view_process_id)
            .set(38, &view_false)
            .set(39, &view_false)
            .set(40, &view_go_back)
            .set(41, &view_go_forward)
            .set(43, &view_stop)
            .set(48, &view_title)
            .set(54, &view_false)
            .set(57, &view_add_filter)
            .set(58, &view_remove_filter);
        set_event<NavigationStarting>(t, 7);
        set_event<ContentLoading>(t, 9);
        set_event<SourceChanged>(t, 11);
        set_event<HistoryChanged>(t, 13);
        set_event<NavigationCompleted>(t, 15);
        set_event<FrameNavigationStarting>(t, 17);
        set_event<FrameNavigationCompleted>(t, 19);
        set_event<ScriptDialogOpening>(t, 21);
        set_event<PermissionRequested>(t, 23);
        set_event<ProcessFailed>(t, 25);
        set_event<WebMessageReceived>(t, 34);
        set_event<NewWindowRequested>(t, 44);
        set_event<DocumentTitleChanged>(t, 46);
        set_event<ContainsFullScreenElementChanged>(t, 52);
        set_event<WebResourceRequested>(t, 55);
        set_event<WindowCloseRequested>(t, 59);
        return t;
    }();
    return table.data();
}

const Slot* settings_table() {
    static const Table table = [] {
        // Three IUnknown slots and nine properties with two methods each make 21.
        auto t = blank_table<Kind::Settings, 21>();
        set_settings(t, std::make_index_sequence<SETTING_NAMES.size()>());
        return t;
    }();
    return table.data();
}

const Slot* settings3_table() {
    static const Table table = [] {
        // The 21 slots of the base interface come first and unchanged, followed by two more
        // properties. A caller that knows just the oldest interface can therefore use this table
        // too.
        auto t = blank_table<Kind::Settings, 25>();
        set_settings(t, std::make_index_sequence<SETTING_NAMES.size()>());
        t.set(21, &settings_get_user_agent)
            .set(22, &settings_put_user_agent)
            .set(23, &settings_get_accelerator_keys)
            .set(24, &settings_put_accelerator_keys);
        return t;
    }();
    return table.data();
}

const Slot* message_args_table() {
    static const Table table = [] {
        auto t = blank_table<Kind::MessageArgs, 6>();
        t.set(3, &message_source).set(4, &message_json).set(5, &message_string);
        return t;
    }();
    return table.data();
}

const Slot* navigation_args_table() {
    static const Table table = [] {
        // Slot 6 stays blank and is reported when called.
        auto t = blank_table<Kind::NavigationArgs, 10>();
        t.set(3, &navigation_uri)
            .set(4, &args_user_initiated)
            .set(5, &view_false)
            .set(7, &navigation_get_cancel)
            .set(8, &navigation_put_cancel)
            .set(9, &navigation_id);
        return t;
    }();
    return table.data();
}

const Slot* new_window_args_table() {
    static const Table table = [] {
        auto t = blank_table<Kind::NewWindowArgs, 11>();
        t.set(3, &new_window_uri)
            .set(4, &new_window_put)
            .set(5, &new_window_get)
            .set(6, &new_window_put_handled)
            .set(7, &new_window_get_handled)
            .set(8, &args_user_initiated)
            .set(9, &args_deferral<NewWindowArgs>);
        return t;
    }();
    return table.data();
}

const Slot* resource_args_table() {
    static const Table table = [] {
        auto t = blank_table<Kind::ResourceArgs, 8>();
        t.set(3, &resource_request)
            .set(4, &resource_get_response)
            .set(5, &resource_put_response)
            .set(6, &args_deferral<ResourceArgs>)
            .set(7, &resource_context);
        return t;
    }();
    return table.data();
}

const Slot* request_table() {
    static const Table table = [] {
        // Only the reading methods are there; slots 4, 6 and 8 stay blank, so a shell that tries
        // to change the request is reported.
        auto t = blank_table<Kind::ResourceRequest, 10>();
        t.set(3, &request_uri)
            .set(5, &request_method)
            .set(7, &request_content)
            .set(9, &request_headers);
        return t;
    }();
    return table.data();
}

const Slot* request_headers_table() {
    static const Table table = [] {
        auto t = blank_table<Kind::RequestHeaders, 9>();
        t.set(3, &headers_get)
            .set(5, &headers_contains)
            .set(6, &headers_set)
            .set(7, &headers_remove);
        return t;
    }();
    return table.data();
}

const Slot* content_loading_args_table() {
    static const Table table = [] {
        auto t = blank_table<Kind::ContentLoadingArgs, 5>();
        t.set(3, &content_loading_error_page).set(4, &content_loading_id);
        return t;
    }();
    return table.data();
}

const Slot* process_failed_args_table() {
    static const Table table = [] {
        auto t = blank_table<Kind::ProcessFailedArgs, 4>();
        t.set(3, &process_failed_kind);
        return t;
    }();
    return table.data();
}

const Slot* response_table() {
    static const Table table = [] {
        // Slot 5 stays blank: the shell passes the headers when it creates the response and does
        // not get them back as an object.
        auto t = blank_table<Kind::ResourceResponse, 10>();
        t.set(3, &response_content)
            .set(4, &response_put_content)
            .set(6, &response_get_status)
            .set(7, &response_put_status)
            .set(8, &response_get_reason)
            .set(9, &response_put_reason);
        return t;
    }();
    return table.data();
}

const Slot* deferral_table() {
    static const Table table = [] {
        auto t = blank_table<Kind::Deferral, 4>();
        t.set(3, &deferral_complete);
        return t;
    }();
    return table.data();
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_FAKE_WORK) {
        // Takes over the function that State::post allocated, so it is freed even if the work
        // throws.
        std::unique_ptr<std::function<void()>> work(
            reinterpret_cast<std::function<void()>*>(lparam));
        (*work)();
        return 0;
    }
    if (message == WM_TIMER && wparam == INBOX_TIMER) {
        auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (state != nullptr) {
            // The shell's handlers run inside poll_inbox and may drop what held the State; this
            // reference keeps it until the call is over.
            const auto keep = state->shared_from_this();
            keep->poll_inbox();
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Inbox files in the order of their number; others after them by name.
bool inbox_order(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto key = [](const std::filesystem::path& path) {
        const std::string stem = path.stem().string();
        // Up to 18 digits always fit into 64 bits, so stoll cannot overflow; a longer number is
        // sorted as a name.
        const bool number =
            !stem.empty() && stem.size() < 19 &&
            std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Numbers go first and by value, so 2.msg comes before 10.msg and both before a.msg. The
        // stem settles ties between equal numbers such as 02 and 2.
        return std::make_tuple(number ? 0 : 1, number ? std::stoll(stem) : 0LL, stem);
    };
    return key(a) < key(b);
}

}  // namespace

void State::poll_inbox() {
    WebView* view = newest_view();
    // Files wait in the folder until the newest view has a message handler; none is lost to a view
    // that is not listening yet. `polling` turns away the timer when it fires inside a fetch of
    // the loop below.
    if (polling || view == nullptr || view->events[WebMessageReceived].empty())
        return;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code a folder that does not exist yet gives an empty walk instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(inbox, error)) {
        const auto extension = entry.path().extension();
        if (extension == ".msg" || extension == ".fetch" || extension == ".nav")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end(), inbox_order);
    // A handler may close and release the view while its messages are being delivered.
    const auto held = Ref<WebView>::add(view);
    polling = true;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened yet stays where it is and gets another try at the next
        // timer.
        if (!in)
            continue;
        std::ostringstream content;
        content << in.rdbuf();
        // Closed first, because Windows does not remove a file this stream still holds open.
        in.close();
        if (!std::filesystem::remove(file, error))
            continue;  // never delivered twice
        std::string text = content.str();
        // The first line is the source and the rest the message: "src\nhi" gives "src" and "hi".
        // Without a line end the whole file is the source and the message is empty.
        const std::size_t end = text.find('\n');
        std::string source = text.substr(0, end);
        if (!source.empty() && source.back() == '\r')
            source.pop_back();
        text = end == std::string::npos ? std::string() : text.substr(end + 1);
        if (held->closed)
            break;
        if (file.extension() == ".nav") {
            // Here the first line is the address navigated to.
            held->navigation_starting(source);
            continue;
        }
        // Here the first line is the document that fetches and the second the address it asks for.
        // The result is dropped, and the log tells how it went.
        if (file.extension() == ".fetch") {
            (void)fetch(text.substr(0, text.find_first_of("\r\n")), FetchOptions{"GET", source});
            continue;
        }
        held->deliver(source, json_quote(text), text);
    }
    polling = false;
}

FetchResult State::fetch(const std::string& uri, const FetchOptions& options) {
    FetchResult result;
    // Failure is the starting point: each early return below is a failed fetch without further
    // ado, and the error is cleared only once the whole body is there.
    result.error = FAILED_TO_FETCH;
    WebView* newest = newest_view();
    if (newest == nullptr)
        return result;
    // Handlers run and messages are pumped below, during which the shell may let go of the view.
    const auto view = Ref<WebView>::add(newest);
    const std::string from = origin_of(options.document.empty() ? view->source : options.document);
    const std::string& method = options.method;
    // An opaque origin equals no other, not even another "null", so such a document counts as
    // cross-origin everywhere.
    const bool same_origin = from != "null" && from == origin_of(uri);
    log("fetch " + method + " " + uri + " from " + from);
    // A browser would first ask permission for other methods with an OPTIONS request. That step is
    // not imitated, so they are reported rather than passed as if it had succeeded.
    if (method != "GET" && method != "HEAD" && method != "POST") {
        wrong("fetch " + method + ": the fake makes no CORS preflight");
        return result;
    }
    // Only the address pattern decides; the context a filter was added with is not compared.
    const bool filtered =
        std::any_of(view->filters.begin(), view->filters.end(),
                    [&](const auto& filter) { return matches(filter.first, uri); });
    if (!filtered) {
        log("fetch-failed " + uri + " no network here");
        return result;
    }

    Ref<Request> request(new Request(shared_from_this(), uri));
    request->method = method;
    request->headers->list.emplace_back("Accept", "*/*");
    // Set by the engine, out of page script's reach: on every cross-origin request, and on
    // same-origin ones but for GET and HEAD.
    if (!same_origin || (method != "GET" && method != "HEAD"))
        request->headers->list.emplace_back("Origin", from);
    // Adopts the reference from `new`, while the arguments count one more on the request for
    // themselves.
    Ref<ResourceArgs> args(new ResourceArgs(shared_from_this(), request.object));
    view->raise(WebResourceRequested, view->com(), args->com());
    // Without a deferral the answer must be there when the handlers return. With one, the shell
    // may finish on this very thread, so messages are pumped meanwhile; a plain wait would block
    // the completion it waits for.
    if (args->deferral != nullptr) {
        const Deferral* deferral = args->deferral;
        pump_until([deferral] { return deferral->completed; });
    }
    Response* response = args->response;
    // A response set under a deferral that was never completed does not count.
    if (response == nullptr || (args->deferral != nullptr && !args->deferral->completed)) {
        log("fetch-failed " + uri + " unanswered, and no network here");
        return result;
    }
    result.status = response->status;
    if (!same_origin) {
        const auto allowed = header_in(response->headers, "Access-Control-Allow-Origin");
        // The header must be the exact origin or '*'. A missing header refuses the page, and the
        // log then says "nobody".
        if (!allowed || (*allowed != from && *allowed != "*")) {
            log("fetch-failed " + uri + " blocked by CORS: allowed " + allowed.value_or("nobody"));
            return result;
        }
    }

    // Response.text(): the body read on a thread of the engine's own until the stream ends, then
    // made into one string, which V8 caps.
    struct Body {
        std::string bytes;
        // The length a page would see, in UTF-16 units, counted from the UTF-8 bytes.
        std::uint64_t units = 0;
        HRESULT failure = S_OK;
        // Written last by the reader and polled by the pumping thread; the other members are read
        // after the join.
        std::atomic<bool> done{false};
    } body;
    IStream* content = response->content;
    if (content != nullptr) {
        content->AddRef();
        // `body` is captured by reference and lies on this stack frame, so the function must not
        // return before the reader is joined.
        std::thread reader([content, &body] {
            STATSTG stat{};
            // The size is merely a hint to reserve memory; without one, or with one above the
            // limit, the body grows as it is read.
            if (SUCCEEDED(content->Stat(&stat, STATFLAG_NONAME)) &&
                stat.cbSize.QuadPart <= PAGE_STRING_MAX_UNITS)
                body.bytes.reserve(static_cast<std::size_t>(stat.cbSize.QuadPart));
            // One MiB, on the heap because it would fill a thread's usual stack.
            std::vector<char> buffer(std::size_t{1} << 20);
            for (;;) {
                ULONG got = 0;
                const HRESULT read =
                    content->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
                if (FAILED(read)) {
                    body.failure = read;
                    break;
                }
                if (got == 0)
                    break;
                for (ULONG i = 0; i < got; ++i) {
                    const auto byte = static_cast<unsigned char>(buffer[i]);
                    // Bytes of the form 10xxxxxx continue a character and are skipped. F0 9F 98 80
                    // thus counts 2 and C3 A9 counts 1, even when a character is split between two
                    // reads.
                    if ((byte & 0xC0) != 0x80)
                        body.units += byte >= 0xF0 ? 2 : 1;  // past U+FFFF: a surrogate pair
                }
                // Past the limit the reading goes on so that the error can name the full length,
                // but the bytes are given up; the swap frees their memory, which clear() need not
                // do.
                if (body.units <= PAGE_STRING_MAX_UNITS)
                    body.bytes.append(buffer.data(), got);
                else
                    std::string().swap(body.bytes);  // it will never be a string
            }
            content->Release();
            body.done = true;
        });
        // Messages are handled while the body is read, since the stream may depend on work done by
        // this thread.
        pump_until([&body] { return body.done.load(); }, std::chrono::minutes(10));
        // Waits for the reader even when the limit above has passed, as it still writes to `body`.
        reader.join();
    }
    // Another origin's page sees just the safelisted headers; a page of the same origin sees them
    // all.
    for (auto& [name, value] : headers_in(response->headers)) {
        if (same_origin || cors_safelisted(name))
            result.headers[name] = value;
    }
    if (FAILED(body.failure)) {
        log("fetch-failed " + uri + " body unreadable");
        return result;
    }
    if (body.units > PAGE_STRING_MAX_UNITS) {
        // The one failure with a message of its own: the body arrived, but the page could not make
        // a string of it.
        result.error = "RangeError: Invalid string length";
        log("fetch-failed " + uri + " " + std::to_string(body.units) +
            " characters: longer than the page's longest string");
        return result;
    }
    result.error.clear();
    result.text = std::move(body.bytes);
    // The log gets a length and a digest instead of the text, so large bodies can be compared
    // without filling it.
    log("fetched " + uri + " " + std::to_string(result.status) + " " + std::to_string(body.units) +
        " chars fnv1a64 " + test_support::fnv1a64(result.text));
    return result;
}

// --- Runtime ----------------------------------------------------------------------------------

Runtime::Runtime() : state_(std::make_shared<State>()) {}
// Drops one reference to the State; objects the shell still holds keep it, and their calls go on
// working.
Runtime::~Runtime() = default;

IUnknown* Runtime::new_environment() {
    // The caller owns the one reference the object starts with and must release it.
    return (new Environment(state_))->com();
}

void Runtime::post(std::function<void()> work) {
    // Runs on the thread that made this Runtime, whichever thread posts, and not before that
    // thread pumps messages.
    state_->post(std::move(work));
}

const Record& Runtime::record() const {
    // A view of the live record and not a copy: it goes on changing with each call and each
    // message pumped.
    return state_->record;
}

void Runtime::set_log(std::function<void(const std::string&)> sink) {
    state_->sink = std::move(sink);
}

void Runtime::fail_controllers_with(HRESULT error, int times) {
    // Looked at when a creation completes, so this also reaches creations already asked for but
    // still waiting. A negative `times` fails them all, until a success code is set here.
    state_->controller_failure = error;
    state_->controller_failures_left = times;
}

bool Runtime::in_event() const {
    return state_->event_depth > 0;
}

void Runtime::set_source(const std::string& uri) {
    // Changes the address alone; no event is raised and nothing is logged.
    if (WebView* view = state_->newest_view())
        view->source = uri;
}

void Runtime::content_loading() {
    // The temporary Ref lasts to the end of the statement, so a handler that releases the view
    // cannot destroy it in the middle of the event.
    if (WebView* view = state_->newest_view())
        Ref<WebView>::add(view)->content_loading();
}

void Runtime::process_failed(int kind) {
    if (WebView* view = state_->newest_view())
        Ref<WebView>::add(view)->process_failed(kind);
}

void Runtime::set_settings_version(int newest) {
    state_->settings_version = newest;
}

bool Runtime::has_web_view() const {
    // Also true for a closed view that the shell has not released yet; view_window tells the two
    // apart, as closing sets it to null.
    return state_->newest_view() != nullptr;
}

HWND Runtime::view_window() const {
    const WebView* view = state_->newest_view();
    return view != nullptr ? view->window : nullptr;
}

std::size_t Runtime::handlers(const std::string& event) const {
    WebView* view = state_->newest_view();
    if (view == nullptr)
        return 0;
    for (int e = 0; e < EVENT_COUNT; ++e) {
        // Compared with the exact name. An unknown one gives 0, just like an event without
        // handlers, so a misspelled name in a test looks like a missing handler.
        if (event == EVENT_NAMES[e]) {
            const auto found = view->events.find(static_cast<Event>(e));
            return found == view->events.end() ? 0 : found->second.size();
        }
    }
    return 0;
}

std::string Runtime::source() const {
    WebView* view = state_->newest_view();
    return view == nullptr ? std::string() : view->source;
}

void Runtime::deliver_message(const std::string& source, const std::string& text) {
    if (WebView* view = state_->newest_view()) {
        const auto held = Ref<WebView>::add(view);
        // A string message has two forms: the shell can read the text itself or its quoted JSON.
        held->deliver(source, json_quote(text), text);
    }
}

void Runtime::deliver_json(const std::string& source, const std::string& json) {
    if (WebView* view = state_->newest_view()) {
        const auto held = Ref<WebView>::add(view);
        // Without a text the message counts as not being a string, and the shell's request for one
        // fails.
        held->deliver(source, json, std::nullopt);
    }
}

bool Runtime::navigation_starting(const std::string& uri) {
    WebView* view = state_->newest_view();
    if (view == nullptr)
        return false;
    const auto held = Ref<WebView>::add(view);
    // Raised directly and not posted, so the handlers have run and their decision is known on
    // return.
    return held->navigation_starting(uri);
}

bool Runtime::new_window_requested(const std::string& uri) {
    WebView* view = state_->newest_view();
    if (view == nullptr)
        return false;
    const auto held = Ref<WebView>::add(view);
    Ref<NewWindowArgs> args(new NewWindowArgs(state_, uri));
    held->raise(NewWindowRequested, held->com(), args->com());
    state_->log("new-window " + uri + " handled " + (args->handled ? "1" : "0"));
    // Read as soon as the handlers return; a deferral taken by one of them is not waited for.
    return args->handled != FALSE;
}

FetchResult Runtime::fetch(const std::string& uri, const FetchOptions& options) {
    return state_->fetch(uri, options);
}

ResourceAnswer Runtime::request_resource(const std::string& uri, std::chrono::milliseconds limit) {
    ResourceAnswer answer;
    WebView* view = state_->newest_view();
    if (view == nullptr)
        return answer;
    const auto held = Ref<WebView>::add(view);
    // The same filter test as in State::fetch, but from here on no origin is checked and no header
    // is added: the test sees what the shell answered and not what a page would be allowed to see.
    answer.filtered = std::any_of(held->filters.begin(), held->filters.end(),
                                  [&](const auto& filter) { return matches(filter.first, uri); });
    if (!answer.filtered) {
        state_->log("resource " + uri + " unfiltered");
        return answer;
    }
    Ref<Request> request(new Request(state_, uri));
    Ref<ResourceArgs> args(new ResourceArgs(state_, request.object));
    held->raise(WebResourceRequested, held->com(), args->com());
    if (args->deferral != nullptr) {
        const Deferral* deferral = args->deferral;
        // The result is not looked at; whether the deferral was completed within the limit is read
        // from it below.
        pump_until([deferral] { return deferral->completed; }, limit);
    }
    if (args->response != nullptr && (args->deferral == nullptr || args->deferral->completed)) {
        answer.answered = true;
        answer.status = args->response->status;
        answer.reason = args->response->reason;
        answer.headers = args->response->headers;
        // Read on this thread and in one go, unlike the body of a fetch.
        answer.body = args->response->body();
        state_->log("response " + uri + " " + std::to_string(answer.status));
    } else {
        state_->log("resource " + uri + " unanswered");
    }
    return answer;
}

std::vector<std::string> Runtime::alive() const {
    std::vector<std::string> names;
    // One name per object still alive, in the order of creation, so an object leaked twice is
    // listed twice. An empty list means that the shell has released everything.
    for (const Object* object : state_->live)
        names.emplace_back(info(object->kind).name);
    return names;
}

std::size_t Runtime::handlers_held() const {
    return state_->handlers_held;
}

void Runtime::watch_inbox(const std::filesystem::path& folder) {
    state_->inbox = folder;
    // The timer speaks through the message queue, so files are picked up only while the thread
    // pumps. Calling this again changes the folder and restarts the same timer.
    SetTimer(state_->window, INBOX_TIMER, 50, nullptr);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Tested first, so a condition that already holds returns without handling a message.
        if (done())
            return true;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The quit message was taken out of the queue here, so it is posted again for the
                // outer loop, which would otherwise run on.
                PostQuitMessage(static_cast<int>(message.wParam));
                return done();
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Tested again after the messages and before the clock, so work that finishes right at the
        // limit still counts.
        if (done())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Waits 20 ms at most, because the condition may be met by another thread that sends no
        // message. The flag makes input already waiting in the queue end the wait as well.
        MsgWaitForMultipleObjectsEx(0, nullptr,
                                    static_cast<DWORD>(std::min<long long>(left.count(), 20)),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

}  // namespace quorvane::fakewv
