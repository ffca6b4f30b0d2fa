#pragma once
// The command dispatcher: every command call of the web UI passes through invoke_handler.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"

namespace varo::app {

using json = nlohmann::ordered_json;

// One command call as the window shell delivers it.
struct CommandCall {
  std::string name;
  commands::Payload payload = json::object();
  std::string window_label;  // the calling web view's window
  std::map<std::string, std::string> headers;
  // Settles the UI's pending call exactly once: a JSON value on success, a JSON string on failure.
  std::function<void(Result<json>)> respond;
};

class Dispatcher {
 public:
  Dispatcher(const commands::CommandRegistry& registry, commands::AppHandle& app);

  // True when the name is in the table (the call is then answered on the handler's path, at once
  // for sync commands, later for async ones); false when unknown: the call comes back unanswered
  // and the shell answers "Command {name} not found".
  bool invoke_handler(CommandCall& call);

 private:
  const commands::CommandRegistry& registry_;
  commands::AppHandle& app_;
};

// A call's arguments decoded against its table row (kinds checked, bytes and channels decoded)
// and the managed state it takes.
struct DecodedArgs {
  commands::Args args;
  std::shared_ptr<void> state;
};
Result<DecodedArgs> decode_arguments(const commands::CommandDef& def, const commands::Payload& payload,
                                     commands::AppHandle& app, const std::string& window_label);

// The shell's text for a name that is not in the table.
std::string command_not_found(std::string_view name);

}  // namespace varo::app
