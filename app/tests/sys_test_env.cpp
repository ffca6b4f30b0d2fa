#include "app/tests/sys_test_env.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/applog.hpp"
#include "core/paths.hpp"

namespace varo::systest {

namespace fs = std::filesystem;

namespace {
fs::path make_root() {
  std::string tmpl = (fs::temp_directory_path() / "varo-sys-test-XXXXXX").string();
  const char* dir = ::mkdtemp(tmpl.data());
  fs::path r = dir ? fs::path(dir) : fs::temp_directory_path() / "varo-sys-test";
  fs::create_directories(r / "local");
  fs::create_directories(r / "roaming");
  fs::create_directories(r / "config");
  ::setenv("LOCALAPPDATA", (r / "local").c_str(), 1);
  ::setenv("APPDATA", (r / "roaming").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
  ::setenv("VARO_LOG_LEVEL", "debug", 1);
  return r;
}
// Set at load time, before any test touches the log or the app folders.
const fs::path g_root = make_root();
}  // namespace

const fs::path& root() { return g_root; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string log_text() {
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(500));
  applog::flush_writer(applog::Queue::Debug, std::chrono::milliseconds(500));
  auto dir = applog::logs_dir();
  if (!dir) return {};
  return read_file(*dir / applog::kMainFile) + read_file(*dir / applog::kDebugFile);
}

}  // namespace varo::systest

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/system_commands.hpp"
#include "core/runtime.hpp"

namespace varo::systest {

commands::CommandRegistry& registry() {
  static commands::CommandRegistry* reg = [] {
    auto* r = new commands::CommandRegistry();
    using commands::ArgSpec;
    using commands::Kind;
    auto def = [&](std::string name, std::vector<ArgSpec> args) {
      commands::CommandDef d;
      d.name = std::move(name);
      d.mode = commands::Mode::Async;
      d.args = std::move(args);
      r->declare(std::move(d));
    };
    def("autostart_status", {});
    def("autostart_set", {{"enabled", Kind::Bool}, {"silent", Kind::Bool}});
    def("clipboard_write_text", {{"text", Kind::Text}});
    def("read_text_file", {{"path", Kind::Text}});
    def("save_text_file", {{"path", Kind::Text}, {"content", Kind::Text}});
    def("save_binary_file", {{"path", Kind::Text}, {"data", Kind::ByteArray}});
    app::register_system_commands(*r);
    return r;
  }();
  return *reg;
}

Result<nlohmann::json> call(std::string_view name, const nlohmann::json& args, std::vector<std::uint8_t> data) {
  runtime::start();
  const auto* def = registry().find(name);
  if (!def || !def->async) return fail("no such command");
  commands::Args a;
  for (const auto& [k, v] : args.items()) a.set(k, v);
  if (def->name == "save_binary_file") a.set_bytes("data", std::move(data));
  commands::CallContext ctx;
  ctx.command = std::string(name);
  ctx.window_label = "main";
  auto fut = boost::asio::co_spawn(runtime::executor(), def->async(ctx, a), boost::asio::use_future);
  return fut.get();
}

}  // namespace varo::systest
