#include "capture_helper/protocol/ascii_text.hpp"

#include "core/text.hpp"

namespace lumo::capture {

std::string AsciiNarrow(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto step = varo::text::decode_utf8(utf8, i);
    if (!step.valid) {
      out.push_back('?');
      ++i;
      continue;
    }
    if (step.cp >= 0x20 && step.cp <= 0x7E) out.push_back(static_cast<char>(step.cp));
    else out.append(step.cp >= 0x10000 ? "??" : "?");
    i += step.len;
  }
  return out;
}

std::string PrintableAscii(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) c = '?';
  }
  return out;
}

}  // namespace lumo::capture
