#include "platform/hotkey_text.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"

namespace varo::hotkey {

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<std::uint32_t> modifier_flag(const std::string& w) {
  if (w == "ALT") return kModAlt;
  if (w == "CTRL" || w == "CONTROL") return kModControl;
  if (w == "SHIFT") return kModShift;
  if (w == "WIN" || w == "META" || w == "SUPER") return kModWin;
  return std::nullopt;
}

std::optional<std::uint32_t> key_code(const std::string& k) {
  if (k.size() == 1 && ((k[0] >= '0' && k[0] <= '9') || (k[0] >= 'A' && k[0] <= 'Z')))
    return static_cast<std::uint32_t>(static_cast<unsigned char>(k[0]));
  if (k.size() < 2 || k[0] != 'F') return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < k.size(); ++i) {
    if (k[i] < '0' || k[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(k[i] - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  if (n < 1 || n > 24) return std::nullopt;
  return static_cast<std::uint32_t>(0x6F + n);
}

}  // namespace

std::optional<HotkeyBinding> parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    const auto piece =
        text::trim_unicode(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::uint32_t mods = 0;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto flag = modifier_flag(upper_ascii(pieces[i]));
    if (!flag) return std::nullopt;
    mods |= *flag;
  }
  const auto key = key_code(upper_ascii(pieces.back()));
  if (!key) return std::nullopt;
  return HotkeyBinding{mods | kModNoRepeat, *key};
}

}  // namespace varo::hotkey
