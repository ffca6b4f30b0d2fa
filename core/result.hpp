#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error is the
// user-facing (Chinese) text. Nothing throws across a thread, task or command boundary.
#include <expected>
#include <string>
#include <utility>

namespace varo {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace varo

// Propagate a failure so that the happy path reads straight down.
// GNU statement expression: the value of the block is the success value.
#define VARO_TRY(expr)                                              \
  ({                                                                \
    auto&& varo_try_r_ = (expr);                                    \
    if (!varo_try_r_) return ::varo::fail(std::move(varo_try_r_).error()); \
    std::move(varo_try_r_).value();                                 \
  })

#define VARO_CO_TRY(expr)                                              \
  ({                                                                   \
    auto&& varo_try_r_ = (expr);                                       \
    if (!varo_try_r_) co_return ::varo::fail(std::move(varo_try_r_).error()); \
    std::move(varo_try_r_).value();                                    \
  })
