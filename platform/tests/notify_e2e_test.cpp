// Desktop notices against a private session bus (dbus-daemon started here) with a stand-in
// notification service that records what it is asked; and with no bus at all.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "platform/notify.hpp"

namespace varo::platform::notify {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

struct Service {
  std::mutex mu;
  std::vector<std::string> calls;  // "Notify <summary>|<body>", "Close <id>"
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<Service*>(data);
  std::lock_guard lk(s->mu);
  if (std::string(method) == "Notify") {
    const gchar *summary = nullptr, *body = nullptr;
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    s->calls.push_back(std::string("Notify ") + summary + "|" + body);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  } else {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    s->calls.push_back("Close " + std::to_string(id));
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

class NoticeOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    process::Spec s{.program = "dbus-daemon",
                    .args = {"--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1",
                             // Its socket in this program's own temporary folder, which goes with it.
                             "--address=unix:tmpdir=" + std::filesystem::temp_directory_path().string()}};
    s.pipe_stdin = s.pipe_stderr = false;
    auto d = process::spawn(s);
    ASSERT_TRUE(d) << d.error();
    bus_ = std::move(*d);
    std::string address;
    pollfd p{bus_.stdout_fd(), POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) > 0 && ::read(bus_.stdout_fd(), &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    service_.ctx = g_main_context_new();
    service_.loop = g_main_loop_new(service_.ctx, FALSE);
    std::promise<bool> ready;
    auto ready_f = ready.get_future();
    service_.thread = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(service_.ctx);
      GError* err = nullptr;
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vt{on_call, nullptr, nullptr, {}};
      bool ok = c && info &&
                g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0], &vt,
                                                  &service_, nullptr, nullptr) != 0;
      if (ok) {
        GVariant* r =
            g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ok = r != nullptr;
        if (r) g_variant_unref(r);
      }
      ready.set_value(ok);
      if (ok) g_main_loop_run(service_.loop);
      if (info) g_dbus_node_info_unref(info);
      if (c) g_object_unref(c);
      if (err) g_error_free(err);
      g_main_context_pop_thread_default(service_.ctx);
    });
    ASSERT_TRUE(ready_f.get());
  }
  void TearDown() override {
    if (service_.loop) {
      g_main_loop_quit(service_.loop);
      service_.thread.join();
      g_main_loop_unref(service_.loop);
      g_main_context_unref(service_.ctx);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    bus_.kill();
  }
  process::Child bus_;
  Service service_;
};

TEST_F(NoticeOnBus, ShownThenTakenAway) {
  auto id = add_notice("录制已保存", "clip.mp4 已保存到录制目录，点击打开保存位置可找到它");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 7u);
  remove_notice(*id);
  const auto calls = service_.seen();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "Notify 录制已保存|clip.mp4 已保存到录制目录，点击打开保存位置可找到它");
  EXPECT_EQ(calls[1], "Close 7");
}

TEST(NoticeWithoutBus, NothingIsShown) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = rt ? rt : "";
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
  EXPECT_FALSE(add_notice("录制已保存", "x"));
  remove_notice(1);  // no bus: nothing happens
  if (rt) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace varo::platform::notify
