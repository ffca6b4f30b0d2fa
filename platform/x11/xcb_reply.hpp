#pragma once
// Owns one xcb reply (malloc'ed by xcb) for the length of a scope. Header-only, so the
// capture helper, which shares no library with the app, can use it as well.

#include <cstdlib>

namespace varo::platform::x11 {

template <class R>
struct XcbReply {
  R* p = nullptr;
  explicit XcbReply(R* r) : p(r) {}
  ~XcbReply() { std::free(p); }
  XcbReply(const XcbReply&) = delete;
  XcbReply& operator=(const XcbReply&) = delete;
  R* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace varo::platform::x11
