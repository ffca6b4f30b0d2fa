#include "platform/unicode.hpp"

#include <glib.h>

#include <memory>

namespace varo::unicode {

namespace {
struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
}  // namespace

std::string lower(std::string_view utf8) {
  std::unique_ptr<gchar, GFreeDeleter> s(g_utf8_strdown(utf8.data(), static_cast<gssize>(utf8.size())));
  return std::string(s.get());
}

}  // namespace varo::unicode
