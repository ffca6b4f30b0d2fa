/*
 * Gives a test process private folders and a direct way to run commands. Before main, the static
 * g_root makes a temporary tree and points the environment variables at it, so code that reads
 * them from then on lands inside. Tests then use the file helpers, read the log back after a
 * flush, or send a command through one dispatcher, built on the first call and kept for later
 * ones.
 */
#include "app/tests/sys_test_env.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/applog.hpp"
#include "core/paths.hpp"

namespace varo::systest {

namespace fs = std::filesystem;

namespace {
fs::path make_root() {
  // mkdtemp overwrites the six X's in this buffer and returns a pointer into it, so the string
  // must be writable and outlive dir.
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
// Set at load time, before any test touches the log or the app folders; removed at the program's
// end by the process that made it (not by a forked child).
struct Root {
  fs::path path = make_root();
  pid_t owner = ::getpid();
  ~Root() {
    std::error_code ec;
    if (::getpid() == owner) fs::remove_all(path, ec);
  }
};
const Root g_root;
}  // namespace

const fs::path& root() { return g_root.path; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string, just like an empty file.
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
  auto dir = applog::writer_logs_dir();
  if (!dir) return {};
  return read_file(*dir / applog::kMainFile) + read_file(*dir / applog::kDebugFile);
}

}  // namespace varo::systest

#include <future>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "core/runtime.hpp"

namespace varo::systest {

commands::CommandRegistry& registry() {
  static commands::CommandRegistry* reg = [] {
    auto* r = new commands::CommandRegistry();
    app::register_all_commands(*r);
    return r;
  }();
  return *reg;
}

// Through the real dispatcher, so the arguments are decoded exactly as for the web UI.
Result<nlohmann::ordered_json> call(std::string_view name, const nlohmann::ordered_json& args,
                                    std::vector<std::uint8_t> data) {
  runtime::start();
  static app::HeadlessApp* handle = new app::HeadlessApp();
  static app::Dispatcher* dispatcher = new app::Dispatcher(registry(), *handle);
  nlohmann::ordered_json payload = args;
  if (name == "save_binary_file" && !payload.contains("data")) payload["data"] = data;
  // A promise cannot be copied, so the callback shares it by pointer, which also keeps it alive
  // until the answer arrives.
  auto answer = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
  app::CommandCall c;
  c.name = std::string(name);
  c.payload = payload;
  c.window_label = "main";
  c.respond = [answer](Result<nlohmann::ordered_json> r) { answer->set_value(std::move(r)); };
  // Leaves before the wait when no handler took the call: get() has no timeout and would block
  // until respond runs.
  if (!dispatcher->invoke_handler(c)) return fail("no such command");
  return answer->get_future().get();
}

}  // namespace varo::systest
