#include "news/stats_text.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/route_fetch.hpp"

namespace varo::news {

namespace {
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> validate_ea_id(std::string_view text) {
  const auto id = text::trim_unicode(text);
  if (id.empty()) return fail("请输入 EA ID");
  if (id.size() > 64) return fail("EA ID 过长");
  for (std::size_t i = 0; i < id.size();) {
    const auto step = text::decode_utf8(id, i);
    if (!step.valid || is_control(step.cp) ||
        std::u32string_view(U"\"*/:<>?\\|").find(step.cp) != std::u32string_view::npos)
      return fail("EA ID 含非法字符");
    i += step.len;
  }
  return std::string(id);
}

std::string body_snippet(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < 120;) {
    const auto step = text::decode_utf8(text, i);
    if (!step.valid || !is_control(step.cp)) {
      // An invalid sequence stands as the replacement character, so the text stays UTF-8.
      out.append(step.valid ? text.substr(i, step.len) : std::string_view("\xEF\xBF\xBD"));
      ++kept;
    }
    i += step.len;
  }
  return mask_url_secrets(out);
}

std::string stats_api_platform(std::string_view platform) {
  const std::string p(text::trim_unicode(platform));
  if (p.empty()) return "PC";
  if (p == "Xbox") return "X1";
  if (p == "PSN" || p == "PS4" || p == "PlayStation") return "PS4";
  if (p == "Switch" || p == "SWITCH") return "SWITCH";
  return p;
}

std::string tracker_platform_slug(std::string_view platform) {
  if (platform == "Xbox") return "xbl";
  if (platform == "PSN") return "psn";
  return "origin";
}

Result<std::string> player_name_rule(std::string_view text) {
  const auto name = text::trim_unicode(text);
  if (name.empty()) return fail("玩家标识不能为空");
  if (name.size() > 64) return fail("玩家标识过长（超过 64 字符）");
  return std::string(name);
}

std::optional<std::string> uid_text(std::string_view text) {
  const auto t = text::trim_unicode(text);
  if (t.size() < 5 || t.size() > 20 || !all_digits(t)) return std::nullopt;
  return std::string(t);
}

bool names_player(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return false;
  auto g = answer.find("global");
  if (g == answer.end() || !g->is_object()) return false;
  if (auto n = g->find("name");
      n != g->end() && n->is_string() && !text::trim_unicode(n->get_ref<const std::string&>()).empty())
    return true;
  auto uid = g->find("uid");
  if (uid == g->end()) return false;
  if (uid->is_number_unsigned()) {
    const auto v = uid->get<std::uint64_t>();
    return v >= 10000 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (uid->is_number_integer()) return uid->get<std::int64_t>() >= 10000;
  if (uid->is_string()) {
    const auto& s = uid->get_ref<const std::string&>();
    return s.size() >= 5 && s.size() <= 20 && all_digits(s);
  }
  return false;
}

bool is_stats_api_unusable(std::string_view error) {
  for (std::string_view mark :
       {"直连与中转通道均无法获得有效响应", "请求过于频繁", "API Key 无效或未授权", "未设置 API Key"})
    if (error.find(mark) != std::string_view::npos) return true;
  return false;
}

std::string hide_key(std::string_view text, std::string_view key) {
  std::string out = mask_url_secrets(text);
  const auto k = text::trim_unicode(key);
  if (k.empty()) return out;
  for (auto p = out.find(k); p != std::string::npos; p = out.find(k, p + 3)) out.replace(p, k.size(), "***");
  return out;
}

}  // namespace varo::news
