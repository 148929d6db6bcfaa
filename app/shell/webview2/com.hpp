// COM at the WebView2 edge without the WRL helpers that mingw-w64 lacks
// (wrl/implements.h): a callback object for the SDK's handler interfaces, an
// interface query by IID, and strings the runtime hands over or asks for.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include <wrl/client.h>

#include "WebView2.h"
#include "platform/windows/win32.hpp"

namespace quillmoor::shell {

using Microsoft::WRL::ComPtr;

// COM interfaces have no virtual destructor: an object is destroyed by its own
// Release, never through an interface pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// An object of ours that carries one COM interface: its IUnknown. Made with a
// reference count of one, which the caller's ComPtr takes over; the last Release
// deletes it.
template <typename Interface>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    explicit ComObject(const IID& iid) : iid_(iid) {}
    virtual ~ComObject() = default;

private:
    const IID iid_;
    std::atomic<ULONG> references_{1};
};

// One of the SDK's handler interfaces (a single Invoke method), carried out by a
// function.
template <typename Interface, typename... Args>
class Callback final : public ComObject<Interface> {
public:
    using Function = std::function<HRESULT(Args...)>;

    static ComPtr<Interface> make(const IID& iid, Function function) {
        ComPtr<Interface> pointer;
        pointer.Attach(new Callback(iid, std::move(function)));
        return pointer;
    }

    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_ ? function_(args...) : S_OK; }

private:
    Callback(const IID& iid, Function function) : ComObject<Interface>(iid), function_(std::move(function)) {}

    Function function_;
};

#pragma GCC diagnostic pop

// QueryInterface by the SDK's IID constant (mingw has no __uuidof for its interfaces).
template <typename Interface>
ComPtr<Interface> query(IUnknown* object, const IID& iid) {
    ComPtr<Interface> result;
    if (object != nullptr) (void)object->QueryInterface(iid, reinterpret_cast<void**>(result.GetAddressOf()));
    return result;
}

// A string the runtime returned (CoTaskMemAlloc'd), taken over and turned into UTF-8.
inline std::string take_string(LPWSTR text) {
    if (text == nullptr) return {};
    std::string utf8 = platform::win32::to_utf8(text);
    CoTaskMemFree(text);
    return utf8;
}

// A copy the runtime owns and frees, for the options' getters.
inline HRESULT give_string(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::char_traits<wchar_t>::copy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return S_OK;
}

}  // namespace quillmoor::shell
