#pragma once
// The one way to let a failure go on purpose: the caller names why nothing is to be done about
// it, and the failure goes to the debug log under the caller's target, so a dropped result is
// never silent to whoever looks.
//
//   ignore_failure(send_control(fd, cmd), "share", "the helper may have ended; its exit is seen next");
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/result.hpp"

namespace varo {

template <class T, class E>
void ignore_failure(const Expected<T, E>& result, std::string_view target, std::string_view why) {
  if (result) return;
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    applog::log("debug", target, fmt::format("已忽略的失败：{}（{}）", std::string_view(result.error()), why));
  } else {
    applog::log("debug", target, fmt::format("已忽略的失败（{}）", why));
  }
}

}  // namespace varo
