// Compiles: every result is looked at, passed on or declared unable to fail.
#include "core/result.hpp"

namespace {
varo::Result<int> parse(int v) {
  if (v < 0) return varo::fail("负数");
  return v;
}
varo::Status check(int v) {
  VARO_TRY(parse(v));
  return {};
}
}  // namespace

int main() {
  const int v = VARO_MUST(parse(3));
  if (!check(v)) return 1;
  return parse(v).value_or(0) == 3 ? 0 : 1;
}
