#pragma once
// Which routes a web request may take: the direct connection, the user's proxy (net.json), the
// system proxy, and proxy tools listening on the usual local ports. Also recognises running game
// accelerators and proxy tools for the failure hint.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"

namespace varo {

// One entry of a route list: the direct route (no proxy) or one proxy address.
struct Route {
  std::optional<std::string> proxy;
  bool is_direct() const { return !proxy.has_value(); }
  bool operator==(const Route&) const = default;
};

}  // namespace varo

namespace varo::net {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kProxyFile;

inline constexpr std::array<std::uint16_t, 20> LOCAL_PROXY_PORTS = {7890,  7891,  7892, 7893, 7897,  7898, 7899,
                                                                    10808, 10809, 2080, 2081, 1080,  1081, 1086,
                                                                    8888,  8889,  1087, 9910, 33210, 7078};

struct KnownAccelerator {
  std::string_view executable;
  std::string_view display_name;
};

inline constexpr std::array<KnownAccelerator, 18> KNOWN_ACCELERATORS = {{
    {"uu.exe", "网易UU加速器"},
    {"uudaemon.exe", "网易UU加速器"},
    {"xunyou.exe", "迅游加速器"},
    {"xyhelper.exe", "迅游加速器"},
    {"leigod.exe", "雷神加速器"},
    {"qiyou.exe", "奇游加速器"},
    {"dolphin.exe", "海豚加速器"},
    {"biubiu.exe", "biubiu加速器"},
    {"nsls.exe", "奇游/雷神系加速器"},
    {"watt.exe", "Watt Vodorez"},
    {"netch.exe", "Netch 代理"},
    {"clash-verge.exe", "Clash Verge"},
    {"clash.exe", "Clash"},
    {"mihomo.exe", "Mihomo"},
    {"v2ray.exe", "V2Ray"},
    {"v2rayn.exe", "v2rayN"},
    {"shadowsocks.exe", "Shadowsocks"},
    {"sing-box.exe", "Sing-box"},
}};

// The route list: direct first, then custom, system and local proxies, without repeats.
runtime::Task<std::vector<Route>> proxy_candidates();
// The same list as each route's proxy (none: the direct route).
runtime::Task<std::vector<std::optional<std::string>>> route_proxies();

std::optional<std::string> custom_proxy();
// Path of net.json; none when no local application-data folder is known.
std::optional<std::filesystem::path> config_path();
std::string normalize_proxy_server(std::string_view text);
// Environment variables, then the desktop's proxy settings; cached for 30 s. May run a child.
std::optional<std::string> system_proxy();
runtime::Task<std::optional<std::string>> probe_local_proxy(boost::asio::ip::tcp::endpoint endpoint);
void clear_local_proxy_cache();
std::optional<std::string> detect_accelerator();
std::optional<std::string> running_accelerator();
// The name some callers know the 10-second cached scan by.
inline std::optional<std::string> detect_accelerator_cached() { return running_accelerator(); }

// The commands' operations.
std::string get_custom_proxy();
Status set_custom_proxy(std::string_view proxy);

// One child schema of the desktop proxy settings as `gsettings get` printed it.
struct DesktopProxyEntry {
  std::string child;  // "https", "http" or "socks"
  std::string host;   // e.g. "'127.0.0.1'"
  std::string port;   // e.g. "7890"
};
// The proxy named by the desktop proxy settings (mode as printed, e.g. "'manual'"); the https
// entry first, then http, then socks.
std::optional<std::string> desktop_proxy_from(std::string_view mode, const std::vector<DesktopProxyEntry>& entries);

// An accelerator's display name for one process name as the process list shows it.
std::optional<std::string_view> accelerator_for_process(std::string_view process_name);

namespace testing {
// Forgets the custom proxy (reloaded from net.json on next use) and every detection cache.
void reset_proxy_state();
#ifdef VARO_TEST_BUILD
// The route list proxy_candidates gives instead of detecting one (none: detection again).
void script_routes(std::optional<std::vector<Route>> routes);
#endif
}  // namespace testing

}  // namespace varo::net
