#pragma once
// Holding COM objects and handing the runtime our callbacks: a reference
// that releases once, and a handler object around a C++ function.
#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include "desktop/win32/webview2.hpp"

namespace tv::win32 {

// One counted reference to a COM object, released with the holder.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // Takes a reference the caller already holds (an out-parameter's).
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own (a parameter the runtime lends).
  static Com share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  T** out() {
    *this = Com();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The IUnknown part of an object of ours that implements interface I: made
// with one reference, which the maker hands over or releases, and deleted
// with its last.
template <class I>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, I::kIid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A handler interface I (one Invoke method) whose calls go to a function.
template <class I, class... Args>
class Callback final : public ComObject<I> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return f_(args...); }

 private:
  std::function<HRESULT(Args...)> f_;
};

template <class I, class... Args>
Com<I> make_callback(std::type_identity_t<std::function<HRESULT(Args...)>> f) {
  return Com<I>::adopt(new Callback<I, Args...>(std::move(f)));
}

}  // namespace tv::win32
