#include "platform/power.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/text.hpp"

namespace varo::platform::power {
namespace fs = std::filesystem;

namespace {

#ifdef VARO_TEST_BUILD
std::mutex g_root_mu;
std::optional<fs::path> g_sysfs_root;
std::optional<std::string> g_logind_bus;
#endif

fs::path sysfs(std::string_view below) {
  fs::path root = "/sys";
#ifdef VARO_TEST_BUILD
  {
    std::lock_guard lk(g_root_mu);
    if (g_sysfs_root) {
      root = *g_sysfs_root;
    } else if (const char* env = std::getenv("VARO_TEST_SYSFS_ROOT"); env && *env) {
      root = env;
    }
  }
#endif
  return root / below;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

std::expected<std::string, int> read_text(const fs::path& p) {
  auto r = io::read_file(p.c_str());
  if (!r) return std::unexpected(r.error().error);
  return trimmed(std::move(*r));
}

std::expected<void, int> write_text(const fs::path& p, std::string_view value) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  const ssize_t n = ::write(fd, value.data(), value.size());
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(err);
  if (static_cast<std::size_t>(n) != value.size()) return std::unexpected(EIO);
  return {};
}

// Every cpufreq policy folder, in name order.
std::vector<fs::path> policies() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sysfs("devices/system/cpu/cpufreq"), ec))
    if (e.path().filename().string().starts_with("policy")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

bool guid_form(std::string_view g) {
  if (g.size() != 36) return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

ToolRun refused(std::string why) { return {1, "", why + "\r\n"}; }

ToolRun active_scheme() {
  const auto all = policies();
  if (all.empty()) return {1, "", "此系统没有 CPU 频率调节策略（cpufreq），无法读取活动电源方案\r\n"};
  std::optional<std::string> governor;
  for (const auto& p : all) {
    auto g = read_text(p / "scaling_governor");
    if (!g)
      return {1, "",
              fmt::format("读取 {} 失败：{}\r\n", (p / "scaling_governor").string(), text::errno_text(g.error()))};
    const bool word = !g->empty() && g->size() <= 64 && std::all_of(g->begin(), g->end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!word) return {1, "", fmt::format("{} 的内容不是调速器名称\r\n", (p / "scaling_governor").string())};
    if (governor && *governor != *g)
      return {1, "", fmt::format("各 CPU 频率策略的调速器不一致（{} 与 {}），无法确定活动电源方案\r\n", *governor, *g)};
    governor = *g;
  }
  return {0, fmt::format("Power Scheme GUID: {}  ({})\r\n", governor_scheme(*governor), text::lossy_utf8(*governor)),
          ""};
}

ToolRun set_scheme(std::string_view guid_text) {
  if (!guid_form(guid_text)) return refused(fmt::format("电源方案 GUID 无效：{}", text::lossy_utf8(guid_text)));
  const std::string guid = text::ascii_lower(guid_text);
  const auto all = policies();
  if (all.empty()) return refused("此系统没有 CPU 频率调节策略（cpufreq），无法切换电源方案");
  // Every policy must offer the governor the scheme stands for.
  std::optional<std::string> governor;
  auto offered = read_text(all.front() / "scaling_available_governors");
  if (offered) {
    for (auto word : text::split_unicode_ws(*offered))
      if (governor_scheme(word) == guid) governor = std::string(word);
  }
  if (!governor) {
    for (std::string_view known : {"performance", "powersave", "schedutil"})
      if (governor_scheme(known) == guid) governor = std::string(known);
  }
  if (!governor) return refused(fmt::format("CPU 频率调节没有与电源方案 {} 对应的调速器", guid));
  for (const auto& p : all)
    if (auto w = write_text(p / "scaling_governor", *governor); !w)
      return {1, "",
              fmt::format("切换 {} 的调速器为 {} 失败：{}\r\n", p.filename().string(), *governor,
                          text::errno_text(w.error()))};
  return {0, "", ""};
}

// A stand-in logind's bus in test builds; the system bus otherwise.
GDBusConnection* logind_bus(std::string& why) {
  GError* err = nullptr;
  GDBusConnection* c = nullptr;
  std::optional<std::string> address;
#ifdef VARO_TEST_BUILD
  {
    std::lock_guard lk(g_root_mu);
    address = g_logind_bus;
  }
  if (!address)
    if (const char* env = std::getenv("VARO_TEST_LOGIND_BUS"); env && *env) address = env;
#endif
  if (address) {
    c = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  } else {
    c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  }
  if (!c) {
    why = text::with_detail("无法连接系统总线（D-Bus），无法向 logind 请求保持唤醒",
                            err && err->message ? err->message : "");
    if (err) g_error_free(err);
  }
  return c;
}

// The one inhibitor this process holds: logind keeps it as long as this descriptor is open.
std::mutex g_awake_mu;
int g_awake_fd = -1;

}  // namespace

std::string governor_scheme(std::string_view governor) {
  if (governor == "performance") return std::string(kHighPerformanceScheme);
  if (governor == "powersave") return std::string(kPowerSaverScheme);
  if (governor == "schedutil") return std::string(kBalancedScheme);
  // Any other governor gets a stable GUID of its own, so that switching back restores it exactly.
  std::string h = digest::sha256_hex(std::string("cpufreq-governor:") + std::string(governor));
  h[12] = '8';  // a name-based GUID
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

ToolRun run_powercfg(const std::vector<std::string>& args) {
  if (args.size() == 1 && text::iequals_ascii(args[0], "/getactivescheme")) return active_scheme();
  if (args.size() == 2 && text::iequals_ascii(args[0], "/setactive")) return set_scheme(args[1]);
  return refused("不支持的电源方案操作（只能读取或切换活动方案）");
}

std::expected<std::string, int> platform_profile() { return read_text(sysfs("firmware/acpi/platform_profile")); }

std::expected<std::vector<std::string>, int> platform_profile_choices() {
  auto t = read_text(sysfs("firmware/acpi/platform_profile_choices"));
  if (!t) return std::unexpected(t.error());
  std::vector<std::string> out;
  for (auto w : text::split_unicode_ws(*t)) out.emplace_back(w);
  return out;
}

std::expected<void, int> set_platform_profile(std::string_view profile) {
  const auto choices = platform_profile_choices();
  if (choices && std::find(choices->begin(), choices->end(), profile) == choices->end()) return std::unexpected(EINVAL);
  return write_text(sysfs("firmware/acpi/platform_profile"), profile);
}

std::expected<int, int> usb_autosuspend() {
  auto t = read_text(sysfs("module/usbcore/parameters/autosuspend"));
  if (!t) return std::unexpected(t.error());
  int value = 0;
  const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), value);
  if (ec != std::errc() || end != t->data() + t->size()) return std::unexpected(EINVAL);
  return value;
}

std::expected<void, int> set_usb_autosuspend(int seconds) {
  return write_text(sysfs("module/usbcore/parameters/autosuspend"), std::to_string(seconds));
}

std::vector<std::string> net_interfaces() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sysfs("class/net"), ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_up_physical_wired(const std::string& name) {
  const fs::path dir = sysfs("class/net") / name;
  std::error_code ec;
  if (!fs::exists(dir / "device", ec) || fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec))
    return false;
  auto type = read_text(dir / "type");
  auto state = read_text(dir / "operstate");
  return type && *type == "1" && state && *state == "up";
}

std::expected<TimerResolution, int> timer_resolution() {
  timespec fine{}, coarse{};
  if (::clock_getres(CLOCK_MONOTONIC, &fine) != 0) return std::unexpected(errno);
  if (::clock_getres(CLOCK_MONOTONIC_COARSE, &coarse) != 0) coarse = fine;
  auto units = [](const timespec& t) {
    const std::uint64_t ns =
        static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>((ns + 99) / 100, 1, 0xFFFFFFFFu));
  };
  TimerResolution r;
  r.finest = r.current = units(fine);
  r.coarsest = std::max(units(coarse), r.finest);
  return r;
}

std::expected<void, std::string> hold_awake(bool on, const std::string& why) {
  std::lock_guard lk(g_awake_mu);
  if (on == (g_awake_fd >= 0)) return {};
  if (!on) {
    ::close(g_awake_fd);
    g_awake_fd = -1;
    return {};
  }
  std::string reason;
  GDBusConnection* bus = logind_bus(reason);
  if (!bus) return std::unexpected(reason);
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Varo Vodorez", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &fds, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    const std::string failure =
        text::with_detail("logind 未应答保持唤醒的请求", err && err->message ? err->message : "");
    if (err) g_error_free(err);
    if (fds) g_object_unref(fds);
    return std::unexpected(failure);
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds) {
    fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate of our own
    g_object_unref(fds);
  }
  if (fd < 0) {
    const std::string failure = text::with_detail("logind 未返回抑制句柄", err && err->message ? err->message : "");
    if (err) g_error_free(err);
    return std::unexpected(failure);
  }
  g_awake_fd = fd;
  return {};
}

bool awake_held() {
  std::lock_guard lk(g_awake_mu);
  return g_awake_fd >= 0;
}

namespace {
std::expected<void, std::string> writable(const fs::path& file) {
  if (::access(file.c_str(), W_OK) != 0)
    return std::unexpected(fmt::format("无法写入 {}：{}", file.string(), text::errno_text(errno)));
  return {};
}
}  // namespace

std::expected<void, std::string> scheme_writable() {
  const auto all = policies();
  if (all.empty()) return std::unexpected(std::string("此系统没有 CPU 频率调节策略（cpufreq）"));
  for (const auto& p : all)
    if (auto w = writable(p / "scaling_governor"); !w) return w;
  return {};
}

std::expected<void, std::string> profile_writable() { return writable(sysfs("firmware/acpi/platform_profile")); }

std::expected<void, std::string> awake_available() {
  if (awake_held()) return {};
  std::string reason;
  GDBusConnection* bus = logind_bus(reason);
  if (!bus) return std::unexpected(reason);
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    const std::string failure = text::with_detail("logind 未在系统总线上运行", err && err->message ? err->message : "");
    if (err) g_error_free(err);
    return std::unexpected(failure);
  }
  g_variant_unref(reply);
  return {};
}

#ifdef VARO_TEST_BUILD
void set_sysfs_root(fs::path root) {
  std::lock_guard lk(g_root_mu);
  g_sysfs_root = std::move(root);
}
void set_logind_bus(std::string address) {
  std::lock_guard lk(g_root_mu);
  g_logind_bus = std::move(address);
}
#endif

}  // namespace varo::platform::power
