#pragma once
// The window shell's own commands ("plugin:<plugin>|<command>") as the web UI calls them: events,
// window and web-view control, dialogs, URL opening, key-value stores, process exit and restart,
// and the application's identity.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "core/result.hpp"
#include "ui/app_config.hpp"

namespace varo::app {

using json = nlohmann::json;
using Reply = std::function<void(Result<json>)>;

// Set by "plugin:process|restart": the program starts itself again after the event loop ends.
extern std::atomic<bool> RESTART_REQUESTED;

class Plugins {
 public:
  Plugins(ShellApp& app, const ui::AppConfig& config);
  // `full_name` is "plugin:<plugin>|<command>"; the permission check has already passed.
  void call(const std::string& window_label, const std::string& full_name, const json& args, Reply reply);

 private:
  struct Store {
    std::filesystem::path file;
    json data = json::object();
  };
  Result<json> window_cmd(const std::string& label, const std::string& cmd, const json& args);
  Result<json> store_cmd(const std::string& cmd, const json& args);
  Result<std::shared_ptr<Store>> store_by_rid(const json& args);

  ShellApp& app_;
  const ui::AppConfig& config_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Store>> stores_;
};

// A store file name from the web UI: a plain file name inside the stores folder, nothing else.
Result<std::filesystem::path> store_path(const std::string& name);

}  // namespace varo::app
