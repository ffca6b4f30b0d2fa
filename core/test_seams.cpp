#include "core/test_seams.hpp"

#ifdef VARO_TEST_BUILD
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"

namespace varo::test_seams {

std::vector<std::string> connect_to_lines() {
  std::vector<std::string> out;
  const char* map = std::getenv("VARO_TEST_HOST_MAP");
  if (!map || !*map) return out;
  std::string_view rest(map);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = text::trim_ascii(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto host = text::trim_ascii(std::string_view(entry).substr(0, eq));
    auto target = text::trim_ascii(std::string_view(entry).substr(eq + 1));
    auto colon = target.rfind(':');
    if (host.empty() || colon == std::string::npos) continue;
    std::string target_host = target.substr(0, colon);
    if (!target_host.starts_with("127.") && target_host != "localhost" && target_host != "[::1]") continue;
    // "host:port=..." maps that port only (http and https of one name can go to two listeners).
    std::string host_part = host, port_part;
    if (auto c = host.rfind(':'); c != std::string::npos) {
      host_part = host.substr(0, c);
      port_part = host.substr(c + 1);
    }
    out.push_back(fmt::format("{}:{}:{}:{}", host_part, port_part, target_host, target.substr(colon + 1)));
  }
  return out;
}

std::optional<std::string> ca_file() {
  const char* f = std::getenv("VARO_TEST_CA_FILE");
  if (!f || !*f) return std::nullopt;
  return std::string(f);
}

}  // namespace varo::test_seams
#endif

#include <cstdlib>

namespace varo::test_seams {

std::chrono::seconds seconds_or([[maybe_unused]] const char* variable, std::chrono::seconds fallback) {
#ifdef VARO_TEST_BUILD
  if (const char* v = std::getenv(variable); v && *v) {
    long s = std::strtol(v, nullptr, 10);
    if (s > 0) return std::chrono::seconds(s);
  }
#endif
  return fallback;
}

}  // namespace varo::test_seams

#include <atomic>

namespace varo::test_seams {

namespace {
#ifdef VARO_TEST_BUILD
std::atomic<std::int64_t> g_wall_offset_ms{0};
std::atomic<std::int64_t> g_steady_offset_ms{0};
#endif
}  // namespace

std::chrono::system_clock::time_point wall_now() {
  auto now = std::chrono::system_clock::now();
#ifdef VARO_TEST_BUILD
  now += std::chrono::milliseconds(g_wall_offset_ms.load());
#endif
  return now;
}

std::chrono::steady_clock::time_point steady_now() {
  auto now = std::chrono::steady_clock::now();
#ifdef VARO_TEST_BUILD
  now += std::chrono::milliseconds(g_steady_offset_ms.load());
#endif
  return now;
}

std::uint64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_secs() { return unix_ms() / 1000; }

#ifdef VARO_TEST_BUILD
void set_clock_offsets(std::chrono::milliseconds wall, std::chrono::milliseconds steady) {
  g_wall_offset_ms = wall.count();
  g_steady_offset_ms = steady.count();
}

void advance_clocks(std::chrono::milliseconds by) {
  g_wall_offset_ms += by.count();
  g_steady_offset_ms += by.count();
}

std::chrono::milliseconds wall_offset() { return std::chrono::milliseconds(g_wall_offset_ms.load()); }

bool host_mapped(std::string_view host) {
  if (host.empty()) return false;
  for (const auto& line : connect_to_lines()) {
    // "host:port:target:port"
    if (line.size() > host.size() && line.compare(0, host.size(), host) == 0 && line[host.size()] == ':') return true;
  }
  return false;
}
#endif

}  // namespace varo::test_seams
