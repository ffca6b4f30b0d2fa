#include "crosshair/share_code.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace varo::crosshair {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kImportedName = "导入准星";

constexpr std::size_t kArmsV2 = 8, kArmsV1 = 7, kDotSize = 5, kOutlineSize = 5;

// A measure in half units: clamped, doubled, rounded half away from zero, kept in the field's range.
std::uint32_t halves(double v, double hi, double bad, std::uint32_t field_max) {
  if (!std::isfinite(v)) v = bad;
  const double scaled = std::round(std::clamp(v, 0.0, hi) * 2);
  return static_cast<std::uint32_t>(std::clamp(scaled, 0.0, static_cast<double>(field_max)));
}

void push_colour(std::vector<std::uint8_t>& out, const std::string& colour, std::string_view fallback) {
  const std::string c = normalize_color(colour, fallback);
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(std::stoi(c.substr(1 + 2 * i, 2), nullptr, 16)));
}

std::string colour_text(const std::uint8_t* rgb) { return fmt::format("#{:02x}{:02x}{:02x}", rgb[0], rgb[1], rgb[2]); }

std::string base32(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<std::uint32_t> base32_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return static_cast<std::uint32_t>(ch - 'A');
  if (ch >= 'a' && ch <= 'z') return static_cast<std::uint32_t>(ch - 'a');
  if (ch >= '2' && ch <= '7') return static_cast<std::uint32_t>(ch - '2' + 26);
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> share_payload(const CrosshairShape& s) {
  std::vector<std::uint8_t> out{2, 0};
  out[1] = static_cast<std::uint8_t>((s.tShapeTop ? 1 : 0) | (s.arms ? 2 : 0) | (s.dot ? 4 : 0) | (s.outline ? 8 : 0));
  if (const auto& a = s.arms) {
    const std::uint32_t length = halves(a->length, 200, 0, 65535);
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    // An arm is never thinner than 1: a width that is no number travels as 1 too.
    const double width = std::isfinite(a->width) ? std::max(std::clamp(a->width, 0.0, 40.0), 1.0) : 1.0;
    out.push_back(static_cast<std::uint8_t>(halves(width, 40, 1, 255)));
    out.push_back(static_cast<std::uint8_t>(halves(a->gap, 100, 0, 255)));
    out.push_back(static_cast<std::uint8_t>(halves(a->opacity, 100, 0, 255)));
    push_colour(out, a->color, "#ffffff");
  }
  if (const auto& d = s.dot) {
    out.push_back(static_cast<std::uint8_t>(halves(d->size, 40, 0, 255)));
    out.push_back(static_cast<std::uint8_t>(halves(d->opacity, 100, 0, 255)));
    push_colour(out, d->color, "#ffffff");
  }
  if (const auto& o = s.outline) {
    out.push_back(static_cast<std::uint8_t>(halves(o->width, 6, 0, 255)));
    out.push_back(static_cast<std::uint8_t>(halves(o->opacity, 100, 0, 255)));
    push_colour(out, o->color, "#000000");
  }
  std::uint8_t check = 0;
  for (std::uint8_t b : out) check ^= b;
  out.push_back(check);
  return out;
}

std::string encode_share_code(const CrosshairShape& shape) { return "vrx2-" + base32(share_payload(shape)); }

Result<CrosshairShape> decode_share_code(std::string_view pasted) {
  const std::string_view code = text::trim_unicode(pasted);
  if (code.size() < 5 || (code.substr(0, 5) != "vrx2-" && code.substr(0, 5) != "vrx1-"))
    return fail("不是有效的准星分享码（缺少 vrx1-/vrx2- 前缀）");
  const std::string_view body = code.substr(5);
  if (body.empty()) return fail("分享码为空");
  if (code.size() > kMaxPastedCode) return fail("分享码含有无效字符");

  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : body) {
    if (ch == '-') continue;
    const auto v = base32_value(ch);
    if (!v) return fail("分享码含有无效字符");
    acc = ((acc << 5) | *v) & 0xfff;  // at most 12 bits are ever pending
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bytes.size() < 3) return fail("分享码太短，内容不完整");
  std::uint8_t check = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) check ^= bytes[i];
  if (check != bytes.back()) return fail("分享码校验失败：内容被截断或被改过，请让对方重新复制完整码");
  const std::uint8_t version = bytes[0];
  if (version != 1 && version != 2) return fail(fmt::format("分享码版本不支持（v{}，本工具箱支持 v1/v2）", version));

  const std::uint8_t flags = bytes[1];
  const std::size_t end = bytes.size() - 1;  // the check byte
  std::size_t at = 2;
  auto take = [&](std::size_t size) -> const std::uint8_t* {
    if (at + size > end) return nullptr;
    const std::uint8_t* p = bytes.data() + at;
    at += size;
    return p;
  };
  constexpr const char* kMissing = "分享码内容不完整（校验通过但字段缺失），可能版本混用";
  const double unit = version == 2 ? 0.5 : 1.0;

  CrosshairShape s;
  s.tShapeTop = flags & 1;
  if (flags & 2) {
    const std::uint8_t* p = take(version == 2 ? kArmsV2 : kArmsV1);
    if (!p) return fail(kMissing);
    Arms a;
    if (version == 2) {
      a.length = (p[0] | (p[1] << 8)) * unit;
      p += 2;
    } else {
      a.length = p[0];
      p += 1;
    }
    a.width = std::max(p[0] * unit, 1.0);
    a.gap = p[1] * unit;
    a.opacity = p[2] * unit;
    a.color = colour_text(p + 3);
    s.arms = a;
  }
  if (flags & 4) {
    const std::uint8_t* p = take(kDotSize);
    if (!p) return fail(kMissing);
    s.dot = Dot{p[0] * unit, colour_text(p + 2), p[1] * unit};
  }
  if (flags & 8) {
    const std::uint8_t* p = take(kOutlineSize);
    if (!p) return fail(kMissing);
    s.outline = Outline{p[0] * unit, colour_text(p + 2), p[1] * unit};
  }
  return s;
}

CrosshairPreset imported_preset(CrosshairShape shape, const std::vector<CrosshairPreset>& existing,
                                std::uint64_t now_ms) {
  CrosshairPreset p;
  p.kind = "builtin";
  p.shape = std::move(shape);
  p.image.reset();
  p.imageScale = 1.0;
  p.id = "placeholder";
  p.normalize();

  const auto named = std::count_if(existing.begin(), existing.end(),
                                   [](const CrosshairPreset& e) { return e.name.starts_with(kImportedName); });
  p.name = named == 0 ? std::string(kImportedName) : fmt::format("{} {}", kImportedName, named + 1);

  // Two imports within one millisecond would share an id, and every lookup by id finds the first.
  auto taken = [&](const std::string& id) {
    return std::any_of(existing.begin(), existing.end(), [&](const CrosshairPreset& e) { return e.id == id; });
  };
  const std::string base = fmt::format("user-{}", now_ms);
  p.id = base;
  for (int n = 2; taken(p.id); ++n) p.id = fmt::format("{}-{}", base, n);
  return p;
}

Result<std::string> export_preset_code(const CrosshairConfig& config, std::string_view id) {
  auto it =
      std::find_if(config.presets.begin(), config.presets.end(), [&](const CrosshairPreset& p) { return p.id == id; });
  if (it == config.presets.end()) return fail("预设不存在");
  if (it->kind == "image") return fail("图片准星暂不支持分享码");
  return encode_share_code(it->shape);
}

Status import_code_into(CrosshairConfig& config, std::string_view pasted, std::uint64_t now_ms) {
  auto shape = VARO_TRY(decode_share_code(pasted));
  CrosshairPreset p = imported_preset(std::move(shape), config.presets, now_ms);
  config.activePresetId = p.id;
  config.presets.push_back(std::move(p));
  return {};
}

Status reset_builtin_preset(CrosshairConfig& config, std::string_view id) {
  if (!id.starts_with("builtin-")) return fail("仅内置预设可恢复默认；自定义预设请直接删除");
  const auto factory = builtin_presets();
  auto f = std::find_if(factory.begin(), factory.end(), [&](const CrosshairPreset& p) { return p.id == id; });
  if (f == factory.end()) return fail(fmt::format("未知的内置预设：{}", id));
  auto it =
      std::find_if(config.presets.begin(), config.presets.end(), [&](const CrosshairPreset& p) { return p.id == id; });
  if (it == config.presets.end()) return fail(fmt::format("配置中不存在预设：{}", id));
  *it = *f;
  config.activePresetId = std::string(id);
  return {};
}

}  // namespace varo::crosshair
