// Fuzz target: the platforms' room answers, the cache's stored record, and the preview's paths,
// segment queries and playlist addresses. The first byte picks the platform; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_strict.hpp"
#include "streams/preview.hpp"
#include "streams/status.hpp"

namespace {

void check(const varo::streams::StreamStatusResult& r) {
  const bool unknown = r.state == "unknown";
  if (r.state != "live" && r.state != "offline" && !unknown) __builtin_trap();
  if (unknown != r.reason.has_value()) __builtin_trap();
  if (r.viewers && r.state != "live") __builtin_trap();
  if (r.deterministic && !unknown) __builtin_trap();
  // The stored form reads back as the same record.
  auto back = varo::streams::from_stored_json(varo::streams::to_stored_json(r));
  if (!back || back->state != r.state || back->reason != r.reason || back->viewers != r.viewers ||
      back->deterministic != r.deterministic || back->title != r.title)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kPlatforms[] = {"twitch", "bilibili", "douyu", "huya", "douyin", "Twitch"};
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace s = varo::streams;
  namespace sp = varo::stream_preview;
  check(s::interpret_status_body(kPlatforms[data[0] % 6], "k:1", text));
  check(s::interpret_douyin_body("douyin:1", text));
  (void)s::parse_viewer_text(text);
  (void)s::parse_china_datetime(text);
  (void)s::clip_reason(text, 80);
  if (auto doc = varo::jsonutil::parse_strict(text)) {
    if (auto stored = s::from_stored_json(doc->value)) (void)s::to_ui_json(*stored);
    (void)sp::pick_douyin_hls_url(doc->value);
  }
  if (auto t = sp::parse_preview_path(text)) {
    if (t->room_id.empty() || t->room_id.size() > 32) __builtin_trap();
    if (t->segment && (t->segment->find('/') != std::string::npos || t->segment->find("..") != std::string::npos))
      __builtin_trap();
  }
  if (sp::valid_segment_query(text) &&
      (text.find('%') != std::string_view::npos || text.find('/') != std::string_view::npos))
    __builtin_trap();
  if (auto base = sp::url_base(text); base && (base->back() != '/' || base->find('?') != std::string::npos))
    __builtin_trap();
  (void)sp::parse_tx_time(text);
  (void)sp::parse_expire(text);
  return 0;
}
