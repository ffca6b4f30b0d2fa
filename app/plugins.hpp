#pragma once
// The window shell's own commands ("plugin:<plugin>|<command>") as the web UI calls them: events,
// window and web-view control, dialogs, URL opening, key-value stores, process exit and restart,
// and the application's identity.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "core/commands.hpp"
#include "core/result.hpp"
#include "ui/app_config.hpp"

namespace varo::app {

using json = nlohmann::ordered_json;
using Reply = std::function<void(Result<json>)>;

// Set by "plugin:process|restart": the program starts itself again after the event loop ends.
extern std::atomic<bool> RESTART_REQUESTED;

class Plugins {
 public:
  Plugins(ShellApp& app, const ui::AppConfig& config);
  // `full_name` is "plugin:<plugin>|<command>"; the permission check has already passed. The
  // arguments are decoded against the command's row the way the dispatcher decodes every command's.
  void call(const std::string& window_label, const std::string& full_name, const json& args, Reply reply);

  // One call as a row's handler gets it.
  struct Call {
    const std::string& label;  // the calling window
    const std::string& name;   // "plugin:<plugin>|<command>"
    const commands::Args& args;
    Reply& reply;
  };
  using Handler = void (*)(Plugins&, Call&);
  // One shell command: its full name, its arguments in the command table's notation, its handler.
  struct Row {
    const char* name;
    const char* args;
    Handler run;
  };

 private:
  struct Store {
    std::filesystem::path file;
    json data = json::object();
  };
  struct Entry {
    commands::CommandDef def;
    std::function<void(Plugins&, Call&)> run;
  };
  static std::span<const Row> rows();
  void file_dialog(Call& c, bool save);
  // The rid of the store kept in the named file; a new one is opened when `create`.
  Result<json> store_open(const commands::Args& args, bool create);
  // Runs `op` on the store named by "rid", under the stores' lock.
  void store_do(Call& c, json (*op)(Store&, const commands::Args&));
  Result<std::shared_ptr<Store>> store_by_rid(const commands::Args& args);
  static json clear_store(Store& s, const commands::Args&);
  static json store_keys(Store& s, const commands::Args&);
  static json store_values(Store& s, const commands::Args&);
  static json store_entries(Store& s, const commands::Args&);

  ShellApp& app_;
  const ui::AppConfig& config_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Store>> stores_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A store file name from the web UI: a plain file name inside the stores folder, nothing else.
Result<std::filesystem::path> store_path(const std::string& name);

}  // namespace varo::app
