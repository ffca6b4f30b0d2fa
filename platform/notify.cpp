#include "platform/notify.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "core/applog.hpp"

namespace varo::platform::notify {

namespace {

constexpr const char* kTarget = "platform";
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 2000;

struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "未知错误"; }
};

struct ObjectHolder {
  GDBusConnection* c = nullptr;
  ~ObjectHolder() {
    if (c) g_object_unref(c);
  }
};

// Only a bus that is really there: GIO would otherwise try to launch one through the X server.
bool session_bus_known() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return rt && *rt && std::filesystem::exists(std::filesystem::path(rt) / "bus", ec);
}

GDBusConnection* session_bus(std::string& why) {
  if (!session_bus_known()) {
    why = "没有会话总线";
    return nullptr;
  }
  GErrorHolder err;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (!c) why = err.text();
  return c;
}

}  // namespace

std::optional<std::uint32_t> add_notice(const std::string& title, const std::string& text) {
  std::string why;
  ObjectHolder bus{session_bus(why)};
  if (!bus.c) {
    applog::log("info", kTarget, "桌面通知不可用（" + why + "），未显示：" + title);
    return std::nullopt;
  }
  GErrorHolder err;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.c, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "VaroVodorez", 0u, "", title.c_str(), text.c_str(), nullptr, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err.e);
  if (!reply) {
    applog::log("info", kTarget, "桌面通知不可用（" + err.text() + "），未显示：" + title);
    return std::nullopt;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

void remove_notice(std::uint32_t id) {
  std::string why;
  ObjectHolder bus{session_bus(why)};
  if (!bus.c) return;
  GErrorHolder err;
  GVariant* reply =
      g_dbus_connection_call_sync(bus.c, kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err.e);
  if (reply) g_variant_unref(reply);
}

}  // namespace varo::platform::notify
