#include "display/autoswitch.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/guarded.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "display/foreground.hpp"

namespace varo::color_filter {

namespace {

using ojson = nlohmann::ordered_json;

Guarded<std::optional<AutoSwitchConfig>> g_slot;
std::atomic<bool> g_flag{false};
std::once_flag g_watcher_once;
std::atomic<std::uint64_t> g_passes{0};

bool is_unicode_space_at(const std::string& s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return len = 1, true;
  // The non-ASCII white space of Unicode, by its UTF-8 form.
  static constexpr const char* kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* sp : kSpaces) {
    const std::string_view v(sp);
    if (s.compare(i, v.size(), v) == 0) return len = v.size(), true;
  }
  return false;
}

std::string trim_unicode(const std::string& s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && is_unicode_space_at(s, begin, len)) begin += len;
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one UTF-8 character and test it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space_at(s, start, len) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// What the watcher costs the display server, every 30 passes (the debug log only).
void count_requests(std::uint64_t passes, std::uint64_t& requests_at) {
  if (passes % 30 != 0) return;
  const std::uint64_t now = watcher_x_requests();
  // Each look costs one request on each of the two connections, counted in the difference.
  if (requests_at != 0)
    applog::log("debug", "color_filter",
                fmt::format("自动切换线程：每轮 X 请求 {:.1f} 次（近 30 轮）",
                            static_cast<double>(now - requests_at - 2) / 30));
  requests_at = now;
}

void watcher() {
  bool applied = false;
  FilterParams last;
  std::uint64_t own_passes = 0, requests_at = 0;
  while (true) {
    count_requests(++own_passes, requests_at);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!g_flag.load()) {
      if (applied)
        ignore_failure(restore_baseline(true), "display",
                       "the switch is off; the baseline's failure has been logged by its restore");
      while (!g_flag.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
      applied = false;
    }
    auto copy = g_slot.get();
    if (!copy || !*copy) {
      ++g_passes;
      continue;
    }
    const FilterParams chosen = choose_params(**copy, foreground_process_name());
    if (applied && chosen == last) {
      ++g_passes;
      continue;
    }
    const bool ok =
        chosen.neutral() ? static_cast<bool>(restore_baseline(true)) : static_cast<bool>(apply_filter(chosen));
    if (ok) {
      applied = true;
      last = chosen;
    } else {
      applied = false;
    }
    ++g_passes;
  }
}

}  // namespace

std::string normalize_game_key(const std::string& raw) {
  std::string key = trim_unicode(raw);
  if (key.empty()) return {};
  key = text::ascii_lower(key);
  if (key.size() > 128) return {};
  if (key.size() < 4 || !key.ends_with(".exe")) key += ".exe";
  if (key == "r5varo_dx12.exe") key = "r5varo.exe";
  return key;
}

Result<AutoSwitchConfig> read_autoswitch_config(const ojson& v) {
  const ojson* enabled = nullptr;
  const ojson* desktop = nullptr;
  const ojson* per_game = nullptr;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3)
      return fail(fmt::format("invalid length {}, expected struct AutoSwitchConfig with 3 elements", v.size()));
    enabled = &v[0];
    desktop = &v[1];
    if (v.size() == 3) per_game = &v[2];
  } else if (v.is_object()) {
    if (auto it = v.find("enabled"); it != v.end()) enabled = &*it;
    if (auto it = v.find("desktop"); it != v.end()) desktop = &*it;
    if (auto it = v.find("per_game"); it != v.end()) per_game = &*it;
    if (!enabled) return fail("missing field `enabled`");
    if (!desktop) return fail("missing field `desktop`");
  } else {
    return fail(fmt::format("invalid type: {}, expected struct AutoSwitchConfig", v.type_name()));
  }
  if (!enabled->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean", enabled->type_name()));
  AutoSwitchConfig c;
  c.enabled = enabled->get<bool>();
  c.desktop = VARO_TRY(read_filter_params(*desktop));
  if (per_game) {
    if (!per_game->is_object()) return fail(fmt::format("invalid type: {}, expected a map", per_game->type_name()));
    // Every value is read (a bad one fails the whole argument); only the first 64 keys in byte
    // order take part.
    std::map<std::string, FilterParams> received;
    for (auto it = per_game->begin(); it != per_game->end(); ++it)
      received[it.key()] = VARO_TRY(read_filter_params(it.value()));
    std::size_t visited = 0;
    for (const auto& [key, params] : received) {
      if (visited++ >= 64) break;
      const std::string k = normalize_game_key(key);
      if (k.empty() || c.per_game.contains(k)) continue;
      c.per_game.emplace(k, params.clamped());
    }
  }
  return c;
}

FilterParams choose_params(const AutoSwitchConfig& config, const std::optional<std::string>& foreground) {
  if (!foreground) return config.desktop;
  const std::string key = *foreground == "r5varo_dx12.exe" ? std::string("r5varo.exe") : *foreground;
  auto it = config.per_game.find(key);
  return it == config.per_game.end() ? config.desktop : it->second;
}

Status set_autoswitch(AutoSwitchConfig config) {
  const bool enabled = config.enabled;
  if (!g_slot.set(std::optional<AutoSwitchConfig>(std::move(config)))) return fail("状态锁中毒");
  g_flag = enabled;
  std::optional<std::string> start_error;
  std::call_once(g_watcher_once, [&] {
    auto t = threads::spawn("color-filter-autoswitch", watcher);
    if (!t) start_error = "启动自动切换线程失败：" + text::errno_text_with_detail(EAGAIN);
    else t->detach();
  });
  if (start_error) return fail(*start_error);
  if (!enabled) VARO_TRY(restore_baseline(true));
  return {};
}

#ifdef VARO_TEST_BUILD
std::uint64_t autoswitch_passes_for_tests() { return g_passes.load(); }
#endif

}  // namespace varo::color_filter
