// The full case mappings of core/text.hpp, through ICU's string functions (the per-character ones
// cannot turn one character into several).
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "core/text.hpp"

namespace varo::text {

namespace {

using Mapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::vector<UChar> to_utf16(std::string_view utf8) {
  const std::string clean = lossy_utf8(utf8);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, clean.data(), static_cast<int32_t>(clean.size()), &err);
  std::vector<UChar> out(static_cast<std::size_t>(len));
  err = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), len, &len, clean.data(), static_cast<int32_t>(clean.size()), &err);
  if (U_FAILURE(err)) return {};
  return out;
}

std::string map_case(std::string_view utf8, Mapper mapper) {
  if (utf8.empty()) return {};
  const auto src = to_utf16(utf8);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t need = mapper(nullptr, 0, src.data(), static_cast<int32_t>(src.size()), "", &err);
  std::vector<UChar> mapped(static_cast<std::size_t>(need));
  err = U_ZERO_ERROR;
  mapper(mapped.data(), need, src.data(), static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return lossy_utf8(utf8);
  err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(nullptr, 0, &len, mapped.data(), need, &err);
  std::string out(static_cast<std::size_t>(len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len, &len, mapped.data(), need, &err);
  if (U_FAILURE(err)) return lossy_utf8(utf8);
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view utf8) { return map_case(utf8, u_strToUpper); }
std::string unicode_lower(std::string_view utf8) { return map_case(utf8, u_strToLower); }

}  // namespace varo::text
