/*
 * Builds the ordered list of routes a request can try and keeps the answers it is built from in
 * process-wide caches. proxy_candidates puts the direct route first, then the saved address, the
 * environment or desktop setting, and the local ports that accepted a connection. Each cache has
 * its own mutex, and no function here holds two of them at once. Slow detection runs with the
 * cache unlocked and stores its result afterwards, an empty result included. Saving or clearing
 * the custom address updates the file, then the cached copy, then drops the local probe results.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/join.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "net/exchange.hpp"

namespace varo::net {

// The name must stay equal to the one config_path builds and to the "net.json.tmp." prefix
// set_custom_proxy cleans up by.
const state_file::Kind kProxyFile{"net.json", "代理设置文件", "net", 64u << 10};

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Holds for the system proxy and the local port list alike.
constexpr auto kProxyCacheAge = std::chrono::seconds(30);
constexpr auto kAcceleratorCacheAge = std::chrono::seconds(10);
constexpr auto kProbeLimit = std::chrono::milliseconds(300);

using text::ascii_lower;
using text::trim_ascii;

// Uses the steady clock, so setting the wall clock neither expires nor prolongs an entry. An entry
// exactly `age` old already counts as stale.
bool fresh(Clock::time_point at, std::chrono::seconds age) { return Clock::now() - at < age; }

// `loaded` tells "not read yet" from "read, and there is no proxy"; both have an empty `value`.
struct CustomProxy {
  std::mutex mu;
  bool loaded = false;
  std::optional<std::string> value;
};
CustomProxy g_custom;

// One detection result (none included) and when it was made.
struct DetectionCache {
  std::mutex mu;
  // While false, `value` and `at` mean nothing and must not be read as a result.
  bool detected = false;
  std::optional<std::string> value;
  Clock::time_point at;
};
DetectionCache g_system;
DetectionCache g_accel;

struct LocalCache {
  std::mutex mu;
  // Unset means nothing is cached; an empty list means the ports were probed and none answered,
  // which is reused like any other result.
  std::optional<std::vector<std::string>> list;
  Clock::time_point at;
};
LocalCache g_local;

#ifdef VARO_TEST_BUILD
struct ScriptedRoutes {
  std::mutex mu;
  std::optional<std::vector<Route>> routes;
};
ScriptedRoutes g_scripted;
#endif

// A result younger than `age` is reused; otherwise `detect` runs without the lock held.
template <class F>
std::optional<std::string> cached(DetectionCache& cache, std::chrono::seconds age, F detect) {
  {
    std::lock_guard lk(cache.mu);
    if (cache.detected && fresh(cache.at, age)) return cache.value;
  }
  // Detection can take seconds, so other callers are not blocked meanwhile. Callers that meet a
  // stale entry together may each detect, and the last to finish sets the stored value.
  auto found = detect();
  std::lock_guard lk(cache.mu);
  cache.detected = true;
  cache.value = found;
  cache.at = Clock::now();
  return found;
}

bool accepted_scheme(std::string_view proxy) {
  return proxy.starts_with("http://") || proxy.starts_with("https://") || proxy.starts_with("socks5://");
}

// The host of "scheme://[user[:password]@]host[:port][/…]": a bracketed IPv6 address, or a name
// or IPv4 address of letters, digits, dots, hyphens and underscores (any non-ASCII letter, for an
// internationalised name).
bool plausible_host(std::string_view proxy) {
  // The text must contain "://", so accepted_scheme has to be checked first.
  auto rest = proxy.substr(proxy.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so a password may contain one: "u:p@ss@host:80" leaves
  // "host:80".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    const std::string v6(rest.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, v6.c_str(), &addr) != 1) return false;
    // What follows the bracket, colon included: "[::1]:7890" leaves ":7890", and "[::1]" leaves
    // nothing.
    port = rest.substr(close + 1);
  } else {
    const auto colon = rest.find(':');
    const auto host = rest.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
                 static_cast<unsigned char>(c) >= 0x80;
        }))
      return false;
    port = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (port.empty()) return true;
  // The size counts the colon, so one to five digits pass: ":7897" has size 5.
  if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> load_custom_from_file() {
  auto path = config_path();
  if (!path) return std::nullopt;
  const auto file = state_file::read(kProxyFile, *path);
  if (!file.has_text() || trim_ascii(file.text).empty()) return std::nullopt;
  auto proxy = normalize_proxy_server(file.text);
  // Only an address is one: a scheme set_custom_proxy takes and a host that can be one (a JSON
  // document, whole or cut, would otherwise read as "http://[1,2,3]" or "http://{"enabled":tr").
  // Anything else under the name is set aside rather than tried on every request.
  if (!text::is_valid_utf8(proxy) || !accepted_scheme(proxy) || !plausible_host(proxy) ||
      std::any_of(proxy.begin(), proxy.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    ignore_failure(
        state_file::set_aside(kProxyFile, *path, "内容不是代理地址"), "net",
        "no proxy is used whether or not the file could be moved; set_aside logged where it went or why it stayed");
    return std::nullopt;
  }
  return proxy;
}

// Tells proxy_candidates whether system_proxy can answer from memory or may have to run a child
// process.
bool system_cache_fresh() {
  std::lock_guard lk(g_system.mu);
  return g_system.detected && fresh(g_system.at, kProxyCacheAge);
}

// A failed start, a non-zero exit or a time-out all give an empty string, which desktop_proxy_from
// later skips as a missing host or port. The output keeps its quotes, as in "'manual'".
std::string gsettings_get(const std::string& schema, const std::string& key) {
  process::Spec spec;
  spec.program = "gsettings";
  spec.args = {"get", schema, key};
  spec.pipe_stdin = false;
  auto out = process::run(spec, std::chrono::milliseconds(2000), 4096);
  if (!out || out->exit_code != 0 || out->timed_out) return {};
  return std::string(trim_ascii(out->out));
}

std::optional<std::string> desktop_proxy() {
  if (!process::find_in_path("gsettings")) return std::nullopt;
  auto mode = gsettings_get("org.gnome.system.proxy", "mode");
  // Any other mode ends here, which saves the six further gsettings runs for host and port.
  if (mode != "'manual'") return std::nullopt;
  std::vector<DesktopProxyEntry> entries;
  // The order is the preference: desktop_proxy_from takes the first usable entry.
  for (const char* child : {"https", "http", "socks"}) {
    std::string schema = std::string("org.gnome.system.proxy.") + child;
    entries.push_back({child, gsettings_get(schema, "host"), gsettings_get(schema, "port")});
  }
  return desktop_proxy_from(mode, entries);
}

}  // namespace

std::optional<std::filesystem::path> config_path() {
  auto dir = paths::app_local_dir();
  if (!dir) return std::nullopt;
  return *dir / "net.json";
}

std::string normalize_proxy_server(std::string_view text) {
  auto t = trim_ascii(text);
  if (t.find("://") != std::string_view::npos) return std::string(t);
  if (t.find('=') != std::string_view::npos) {
    std::string_view rest = t;
    while (true) {
      auto semi = rest.find(';');
      auto entry = rest.substr(0, semi);
      auto eq = entry.find('=');
      if (eq != std::string_view::npos) {
        auto after = entry.substr(eq + 1);
        auto value = trim_ascii(after.substr(0, after.find('=')));
        if (!value.empty()) return "http://" + std::string(value);
      }
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return "http://" + std::string(t);
}

std::optional<std::string> custom_proxy() {
  // The lock is held during the file read, so callers arriving together wait for one load instead
  // of each reading, and perhaps setting aside, the file.
  std::lock_guard lk(g_custom.mu);
  if (!g_custom.loaded) {
    g_custom.value = load_custom_from_file();
    g_custom.loaded = true;
  }
  return g_custom.value;
}

std::string get_custom_proxy() { return custom_proxy().value_or(""); }

// Blank text removes the setting; other text is normalised, checked for its scheme and written to
// disk. The cached value changes only after the write succeeded, so a failed save leaves the
// previous proxy in use.
Status set_custom_proxy(std::string_view proxy) {
  auto trimmed = trim_ascii(proxy);
  auto path = config_path();
  if (trimmed.empty()) {
    if (path) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    {
      std::lock_guard lk(g_custom.mu);
      g_custom.value.reset();
      // Marked as loaded, so custom_proxy answers "none" from memory without going back to the
      // file.
      g_custom.loaded = true;
    }
    clear_local_proxy_cache();
    return {};
  }
  auto normalized = normalize_proxy_server(trimmed);
  if (!accepted_scheme(normalized)) return fail("代理地址需以 http:// 或 socks5:// 开头，例如 http://127.0.0.1:7897");
  if (!path) return fail("创建配置目录失败：未找到本地应用数据目录");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(fmt::format("创建配置目录失败：{}", text::error_code_text(ec)));
  atomic_file::Options options;
  options.names = atomic_file::dotted_names();
  options.private_file = true;  // the address may carry a password
  auto written = atomic_file::write_file_atomic(*path, std::string_view(normalized), options);
  if (!written) {
    // No half-written copy of ours stays beside the file.
    const auto suffix = fmt::format(".{}", ::getpid());
    for (const auto& entry : std::filesystem::directory_iterator(path->parent_path(), ec)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("net.json.tmp.") && name.ends_with(suffix)) std::filesystem::remove(entry.path(), ec);
    }
    return fail(fmt::format("保存代理配置失败：{}", written.error()));
  }
  {
    std::lock_guard lk(g_custom.mu);
    g_custom.value = normalized;
    g_custom.loaded = true;
  }
  clear_local_proxy_cache();
  return {};
}

std::optional<std::string> desktop_proxy_from(std::string_view mode, const std::vector<DesktopProxyEntry>& entries) {
  if (trim_ascii(mode) != "'manual'") return std::nullopt;
  for (const auto& e : entries) {
    auto host = trim_ascii(e.host);
    if (host.size() >= 2 && host.front() == '\'' && host.back() == '\'')
      host = trim_ascii(host.substr(1, host.size() - 2));
    // atoi gives 0 for empty or non-numeric text, so the range check below skips such an entry and
    // the next child is tried.
    auto port = std::atoi(std::string(trim_ascii(e.port)).c_str());
    if (host.empty() || port <= 0 || port > 65535) continue;
    if (e.child == "socks") return fmt::format("socks5://{}:{}", host, port);
    return normalize_proxy_server(fmt::format("{}:{}", host, port));
  }
  return std::nullopt;
}

// The first variable that is not blank wins and spares the gsettings runs. With none set this may
// block for several child processes of up to 2 s each, so coroutines should call it off the
// runtime threads.
std::optional<std::string> system_proxy() {
  return cached(g_system, kProxyCacheAge, []() -> std::optional<std::string> {
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
      const char* v = std::getenv(var);
      if (v && !trim_ascii(v).empty()) return normalize_proxy_server(v);
    }
    return desktop_proxy();
  });
}

runtime::Task<std::optional<std::string>> probe_local_proxy(asio::ip::tcp::endpoint endpoint) {
  const bool connected = co_await connects_within(endpoint, kProbeLimit);
  if (!connected) co_return std::nullopt;
  const auto port = endpoint.port();
  const bool socks = port == 1080 || port == 1081 || port == 1086 || port == 10808;
  co_return fmt::format("{}://127.0.0.1:{}", socks ? "socks5" : "http", port);
}

void clear_local_proxy_cache() {
  std::lock_guard lk(g_local.mu);
  g_local.list.reset();
}

runtime::Task<std::vector<Route>> proxy_candidates() {
#ifdef VARO_TEST_BUILD
  {
    std::lock_guard lk(g_scripted.mu);
    if (g_scripted.routes) co_return *g_scripted.routes;
  }
#endif
  // The direct route is there from the start, so a detected list is never empty.
  std::vector<Route> routes{Route{}};
  auto push = [&](const std::string& address) {
    Route r{address};
    if (std::find(routes.begin(), routes.end(), r) == routes.end()) routes.push_back(std::move(r));
  };
  if (auto custom = custom_proxy()) push(*custom);

  std::optional<std::string> sys;
  if (system_cache_fresh()) {
    sys = system_proxy();
  } else {
    try {
      sys = co_await join::on_blocking_pool([] { return system_proxy(); });
    } catch (const std::exception&) {
      sys.reset();  // a failed detection only means no system route
    }
  }
  if (sys) push(*sys);

  // The list is copied out under the lock, because a std::mutex must not be held across the
  // co_await below: the coroutine could resume on another thread.
  std::optional<std::vector<std::string>> local;
  {
    std::lock_guard lk(g_local.mu);
    if (g_local.list && fresh(g_local.at, kProxyCacheAge)) local = g_local.list;
  }
  if (!local) {
    std::vector<runtime::Task<std::optional<std::string>>> probes;
    for (auto port : LOCAL_PROXY_PORTS)
      probes.push_back(probe_local_proxy(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)));
    // Awaited as one batch; one after another, 20 ports at up to 300 ms each could take 6 s.
    auto found = co_await join::when_all(std::move(probes));
    local.emplace();
    for (auto& f : found)
      if (f) local->push_back(*f);
    std::lock_guard lk(g_local.mu);
    g_local.list = local;
    g_local.at = Clock::now();
  }
  for (const auto& address : *local) push(address);
  co_return routes;
}

runtime::Task<std::vector<std::optional<std::string>>> route_proxies() {
  std::vector<std::optional<std::string>> out;
  for (auto& route : co_await proxy_candidates()) out.push_back(std::move(route.proxy));
  co_return out;
}

std::optional<std::string_view> accelerator_for_process(std::string_view process_name) {
  auto name = ascii_lower(process_name);
  for (const auto& row : KNOWN_ACCELERATORS) {
    // Whole names are compared, so "clash-verge" does not match the "clash.exe" row. The returned
    // view points into the constant table and stays valid.
    if (name == row.executable) return row.display_name;
    // Programs here carry no ".exe"; the same program name counts.
    auto bare = row.executable.substr(0, row.executable.size() - 4);
    if (name == bare) return row.display_name;
  }
  return std::nullopt;
}

std::optional<std::string> detect_accelerator() {
  std::vector<int> pids = procfs::all_pids();
  // With several known programs running, the lowest process id decides, so the answer does not
  // depend on listing order.
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    auto name = procfs::image_name(static_cast<std::uint64_t>(pid));
    // A process can exit between the listing and this read; it is skipped.
    if (!name || name->empty()) continue;
    if (auto hit = accelerator_for_process(*name)) return std::string(*hit);
  }
  return std::nullopt;
}

std::optional<std::string> running_accelerator() { return cached(g_accel, kAcceleratorCacheAge, detect_accelerator); }

namespace testing {
// Each lock is released before the next is taken. The last one can stay until the end because
// nothing else is locked after it.
void reset_proxy_state() {
  {
    std::lock_guard lk(g_custom.mu);
    g_custom.loaded = false;
    g_custom.value.reset();
  }
  {
    std::lock_guard lk(g_system.mu);
    g_system.detected = false;
  }
  clear_local_proxy_cache();
  std::lock_guard lk(g_accel.mu);
  g_accel.detected = false;
}
#ifdef VARO_TEST_BUILD
void script_routes(std::optional<std::vector<Route>> routes) {
  // An empty optional ends scripting; a set but empty list is returned as it is, without even the
  // direct route.
  std::lock_guard lk(g_scripted.mu);
  g_scripted.routes = std::move(routes);
}
#endif
}  // namespace testing

}  // namespace varo::net
