// COM for the length of one call, on whatever thread makes it: the shell's execute functions may
// hand their work to COM objects, and our callers are not always the UI thread.
#pragma once

#include "platform/windows/win32.hpp"

#include <objbase.h>

namespace quorvane::shell::win32 {

class ComForCall {
  public:
    ComForCall()
        : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComForCall() {
        if (SUCCEEDED(result_))
            CoUninitialize();
    }
    ComForCall(const ComForCall&) = delete;
    ComForCall& operator=(const ComForCall&) = delete;

  private:
    HRESULT result_;
};

}  // namespace quorvane::shell::win32
