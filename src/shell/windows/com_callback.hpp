// A COM handler object (IUnknown plus one Invoke) around a function, for the runtime's
// completion and event handlers. Nothing thrown by the function crosses back into COM.
#pragma once

#include <functional>
#include <utility>

#include "platform/windows/win32.hpp"

#include <unknwn.h>

namespace quorvane::shell::win32 {

template <typename Interface, typename... Args>
class Callback final : public Interface {
  public:
    using Function = std::function<HRESULT(Args...)>;

    // One reference, owned by the answer.
    static platform::win32::ComPtr<Interface> make(Function function) {
        platform::win32::ComPtr<Interface> handler;
        *handler.put() = new Callback(std::move(function));
        return handler;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&references_);
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return function_ ? function_(args...) : S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

  private:
    explicit Callback(Function function) : function_(std::move(function)) {}
    ~Callback() = default;

    LONG references_ = 1;
    Function function_;
};

}  // namespace quorvane::shell::win32
