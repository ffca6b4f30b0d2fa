#pragma once
// Holders for what xcb hands out with malloc: a reply, an error or an event, freed when the
// holder goes out of scope.

#include <cstdlib>

namespace varo::platform::x11 {

template <class R>
struct XcbReply {
  R* p = nullptr;
  explicit XcbReply(R* r = nullptr) : p(r) {}
  ~XcbReply() { std::free(p); }
  XcbReply(const XcbReply&) = delete;
  XcbReply& operator=(const XcbReply&) = delete;
  R* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // For the reply functions' error out-parameter.
  R** out() { return &p; }
  R* release() {
    R* r = p;
    p = nullptr;
    return r;
  }
};

}  // namespace varo::platform::x11
