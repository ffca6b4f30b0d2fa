// Must not compile with warnings as errors: the Status of check() is dropped.
#include "core/result.hpp"

namespace {
varo::Status check(int v) {
  if (v < 0) return varo::fail("负数");
  return {};
}
}  // namespace

int main() {
  check(-1);
  return 0;
}
