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
#include "app/store_files.hpp"
#include "core/command_registry.hpp"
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
  struct Entry {
    commands::CommandDef def;
    std::function<void(Plugins&, Call&)> run;
  };
  static std::span<const Row> rows();
  void file_dialog(Call& c, bool save);
  static void store_row(Plugins& p, Call& c);

  ShellApp& app_;
  const ui::AppConfig& config_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;  // event listener ids
  StoreFiles stores_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace varo::app
