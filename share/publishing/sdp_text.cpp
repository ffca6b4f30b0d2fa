#include "share/publishing/sdp_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/webrtc/webrtc.hpp"

namespace varo::share::publisher {

namespace {

struct Level {
  std::uint64_t max_mbps;
  std::uint64_t max_frame_mbs;
  std::uint8_t idc;
};
constexpr std::array<Level, 6> kLevels{{{108'000, 3'600, 0x1f},
                                        {245'760, 8'192, 0x28},
                                        {522'240, 8'704, 0x2a},
                                        {589'824, 22'080, 0x32},
                                        {983'040, 36'864, 0x33},
                                        {2'073'600, 36'864, 0x34}}};

constexpr std::string_view kPli = "profile-level-id=";

// Bytes of leading Unicode white space.
std::size_t leading_ws(std::string_view s) {
  const auto t = text::trim_unicode(s);
  return t.empty() ? s.size() : static_cast<std::size_t>(t.data() - s.data());
}

}  // namespace

std::string h264_fmtp_line(std::uint16_t width, std::uint16_t height, std::uint16_t fps) {
  const std::uint64_t mbs = static_cast<std::uint64_t>((width + 15u) / 16u) * ((height + 15u) / 16u);
  const std::uint64_t mbps = mbs * (fps == 0 ? 1u : fps);
  std::uint8_t idc = 0x34;
  for (const auto& l : kLevels) {
    if (l.max_mbps >= mbps && l.max_frame_mbs >= mbs) {
      idc = l.idc;
      break;
    }
  }
  return fmt::format("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=6400{:02x}", idc);
}

std::string profile_level_id_param(std::string_view fmtp) {
  std::size_t start = 0;
  for (;;) {
    const auto end = fmtp.find(';', start);
    const auto piece = fmtp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.substr(leading_ws(piece)).starts_with(kPli)) return std::string(text::trim_unicode(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "profile-level-id=640033";
}

std::string rewrite_offer_fmtp(std::string_view sdp, std::string_view replacement) {
  std::string out;
  out.reserve(sdp.size() + 64);
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    const auto nl = sdp.find('\n', pos);
    const auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
    pos += line.size();
    auto content_len = line.size();
    while (content_len > 0 && (line[content_len - 1] == '\r' || line[content_len - 1] == '\n')) --content_len;
    const auto content = line.substr(0, content_len);
    const auto terminator = line.substr(content_len);
    const auto space = content.find(' ');
    if (!content.starts_with("a=fmtp:") || space == std::string_view::npos) {
      out.append(line);
      continue;
    }
    out.append(content.substr(0, space + 1));
    const auto params = content.substr(space + 1);
    std::size_t start = 0;
    for (bool first = true;; first = false) {
      const auto end = params.find(';', start);
      const auto p = params.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!first) out.push_back(';');
      const auto ws = leading_ws(p);
      const auto rest = p.substr(ws);
      if (rest.size() > 16 && rest.starts_with(kPli)) {
        out.append(p.substr(0, ws));
        out.append(replacement);
      } else {
        out.append(p);
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    out.append(terminator);
  }
  return out;
}

std::vector<std::string> srflx_addresses(std::string_view sdp) {
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "a=candidate:";
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    const auto nl = sdp.find('\n', pos);
    const auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > kPrefix.size() && line.starts_with(kPrefix)) {
      std::vector<std::string_view> tokens;
      const auto rest = line.substr(kPrefix.size());
      std::size_t i = 0;
      while (i < rest.size()) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        const auto b = i;
        while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        if (i > b) tokens.push_back(rest.substr(b, i - b));
      }
      if (tokens.size() >= 8 && tokens[6] == "typ" && tokens[7] == "srflx") out.emplace_back(tokens[4]);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

constexpr std::string_view kRefusal = "此浏览器不支持本次共享的视频编码 ";

bool is_codec_refusal(std::string_view error) { return error.starts_with(kRefusal); }

std::optional<std::string> video_codec_refusal(std::string_view offer, bool h264) {
  namespace webrtc = platform::webrtc;
  const auto names = webrtc::codec_names(offer, webrtc::Kind::Video);
  const std::string_view want = h264 ? "H264" : "VP8";
  // No codec at all is a malformed offer, which the offer's own checks answer.
  if (names.empty() || std::find(names.begin(), names.end(), want) != names.end()) return std::nullopt;
  std::string offered;
  for (const auto& n : names) {
    // Retransmission, redundancy and error correction carry no picture of their own.
    if (n == "RTX" || n == "RED" || n == "ULPFEC" || n.starts_with("FLEXFEC")) continue;
    offered += (offered.empty() ? "" : "、") + n;
  }
  const std::string what = offered.empty() ? "它没有提供任何可用的视频编码" : "它只提供 " + offered;
  if (h264)
    return fmt::format(
        "{}H.264（{}）。请换用 Chrome 或 Edge 观看（Firefox 须装有 OpenH264 插件），"
        "或请主播在共享设置里选「强制内置组件」和 VP8 编码后重新开始共享。",
        kRefusal, what);
  return fmt::format(
      "{}VP8（{}）。请换用 Chrome、Edge 或 Firefox 观看，"
      "或请主播改用 H264 编码后重新开始共享。",
      kRefusal, what);
}

namespace {

constexpr std::string_view kUnplayable = "此浏览器的连接请求无法用于观看：";

// One media section of an offer, as far as the unplayable check reads it.
struct Section {
  std::string kind, mid, port, direction;
  bool bundle_only = false;
  std::map<std::string, std::string> encodings;  // payload number → upper-case encoding name
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const auto b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

bool is_direction(std::string_view a) {
  return a == "a=sendrecv" || a == "a=recvonly" || a == "a=sendonly" || a == "a=inactive";
}

std::string_view kind_text(std::string_view kind) { return kind == "video" ? "视频" : "音频"; }

}  // namespace

bool is_lasting_refusal(std::string_view error) { return is_codec_refusal(error) || error.starts_with(kUnplayable); }

std::optional<std::string> unplayable_offer(std::string_view offer) {
  std::vector<Section> sections;
  std::string session_direction = "a=sendrecv";
  std::vector<std::set<std::string>> bundles;
  std::size_t pos = 0;
  while (pos < offer.size()) {
    const auto nl = offer.find('\n', pos);
    auto line = offer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? offer.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      const auto w = words(line.substr(2));
      Section s;
      s.kind = w.empty() ? "" : std::string(w[0]);
      s.port = w.size() > 1 ? std::string(w[1]) : "";
      sections.push_back(std::move(s));
      continue;
    }
    if (sections.empty()) {
      if (is_direction(line)) session_direction = std::string(line);
      if (line.starts_with("a=group:BUNDLE")) {
        const auto w = words(line.substr(14));
        bundles.emplace_back(w.begin(), w.end());
      }
      continue;
    }
    Section& s = sections.back();
    if (is_direction(line)) s.direction = std::string(line);
    else if (line == "a=bundle-only") s.bundle_only = true;
    else if (line.starts_with("a=mid:")) s.mid = std::string(line.substr(6));
    else if (line.starts_with("a=rtpmap:")) {
      const auto rest = line.substr(9);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      const auto name = rest.substr(space + 1);
      s.encodings[std::string(rest.substr(0, space))] = upper(name.substr(0, name.find('/')));
    }
  }
  auto refuse = [](std::string why) {
    return fmt::format("{}{}。请刷新页面重试；仍不行请换用 Chrome、Edge 或 Firefox 观看。", kUnplayable, why);
  };
  for (const auto& s : sections) {
    if (s.kind != "video" && s.kind != "audio") continue;
    if (s.port == "0" && !s.bundle_only) return refuse(fmt::format("{}段已关闭（端口为 0）", kind_text(s.kind)));
    const std::string& dir = s.direction.empty() ? session_direction : s.direction;
    if (dir == "a=inactive" || dir == "a=sendonly")
      return refuse(fmt::format("{}段不接收（{}）", kind_text(s.kind), dir.substr(2)));
  }
  // Within one bundle the payload number alone tells the sections' packets apart.
  for (const auto& group : bundles) {
    std::map<std::string, std::pair<std::string, const Section*>> seen;  // payload → (encoding, section)
    for (const auto& s : sections) {
      if (!group.contains(s.mid) || (s.kind != "video" && s.kind != "audio")) continue;
      for (const auto& [pt, name] : s.encodings) {
        auto [it, fresh] = seen.try_emplace(pt, name, &s);
        if (!fresh && it->second.second != &s && it->second.first != name)
          return refuse(fmt::format("负载类型 {} 在同一条连接里既是{}的 {}，又是{}的 {}", pt,
                                    kind_text(it->second.second->kind), it->second.first, kind_text(s.kind), name));
      }
    }
  }
  return std::nullopt;
}

}  // namespace varo::share::publisher
