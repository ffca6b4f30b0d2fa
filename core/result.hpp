#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error is the
// user-facing (Chinese) text. Nothing throws across a thread, task or command boundary.
// A result that is dropped unread is a compiler warning (an error with warnings as errors):
// pass a failure on with VARO_TRY, or state with VARO_MUST that it cannot happen there.
// Header-only and free of the rest of the code base: the capture helper uses it too.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace varo {

// std::expected whose value must be looked at.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  Expected(const Base& b) : Base(b) {}
  Expected(Base&& b) : Base(std::move(b)) {}
};

template <class T>
using Result = Expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

namespace detail {
[[noreturn]] inline void must_failed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "VARO_MUST(%s) failed at %s:%d\n", expr, file, line);
  std::abort();
}
template <class R>
void must_report(const R& r) {
  const auto& e = r.error();
  if constexpr (std::is_convertible_v<decltype(e), std::string>) {
    const std::string text = e;
    std::fprintf(stderr, "%s\n", text.c_str());
  } else if constexpr (requires {
                         e.stage;
                         e.detail;
                       }) {
    const std::string stage = e.stage, detail = e.detail;
    std::fprintf(stderr, "%s: %s\n", stage.c_str(), detail.c_str());
  }
}
}  // namespace detail

}  // namespace varo

// Propagate a failure so that the happy path reads straight down.
// GNU statement expression: the value of the block is the success value.
#define VARO_TRY(expr)                                                        \
  ({                                                                          \
    auto&& varo_try_r_ = (expr);                                              \
    if (!varo_try_r_) return std::unexpected(std::move(varo_try_r_).error()); \
    std::move(varo_try_r_).value();                                           \
  })

#define VARO_CO_TRY(expr)                                                        \
  ({                                                                             \
    auto&& varo_try_r_ = (expr);                                                 \
    if (!varo_try_r_) co_return std::unexpected(std::move(varo_try_r_).error()); \
    std::move(varo_try_r_).value();                                              \
  })

// "This cannot fail here": the success value, or the process ends at once with the failure on
// standard error (the fatal hook reports the abort).
#define VARO_MUST(expr)                                       \
  ({                                                          \
    auto&& varo_must_r_ = (expr);                             \
    if (!varo_must_r_) {                                      \
      ::varo::detail::must_report(varo_must_r_);              \
      ::varo::detail::must_failed(#expr, __FILE__, __LINE__); \
    }                                                         \
    std::move(varo_must_r_).value();                          \
  })
