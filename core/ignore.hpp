#pragma once
// The one way to let a failure go on purpose: the caller names why nothing is to be done about
// it, and the failure goes to the debug log under the caller's target, so a dropped result is
// never silent to whoever looks.
//
//   ignore_failure(send_control(fd, cmd), "share", "the helper may have ended; its exit is seen next");
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/result.hpp"

namespace varo {

template <class T, class E>
void ignore_failure(const std::expected<T, E>& result, std::string_view target, std::string_view why) {
  if (result) return;
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    applog::log("debug", target, fmt::format("已忽略的失败：{}（{}）", std::string_view(result.error()), why));
  } else {
    applog::log("debug", target, fmt::format("已忽略的失败（{}）", why));
  }
}

// A call that says only whether it worked: a guarded value's set or with (false where an earlier
// holder failed inside it), a C call's answer compared with its failure value. Only a real bool:
// a C call's int would read 0, its success, as a failure.
template <class B>
requires std::same_as<B, bool>
void ignore_failure(B ok, std::string_view target, std::string_view why) {
  if (!ok) applog::log("debug", target, fmt::format("已忽略的失败（{}）", why));
}
template <class T>
void ignore_failure(const std::optional<T>& done, std::string_view target, std::string_view why) {
  ignore_failure(done.has_value(), target, why);
}

}  // namespace varo
