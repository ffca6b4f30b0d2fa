#include "app/bridge.hpp"

#include "app/shell/bridge_page.hpp"

namespace varo::app {

Bridge::Bridge(const ui::AppConfig& config, Plugins& plugins, Invoke invoke)
    : config_(config), plugins_(plugins), invoke_(std::move(invoke)) {}

void Bridge::handle(shell::BridgeMessage msg) {
  auto reply = [send = msg.reply](Result<json> r) { send(bridge_reply_text(r)); };
  json body = json::parse(msg.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
    return reply(fail("命令格式无效"));
  std::map<std::string, std::string> headers;
  if (body.contains("headers") && body["headers"].is_object())
    for (auto& [k, v] : body["headers"].items())
      if (v.is_string()) headers[k] = v.get<std::string>();
  // Moved, not copied: a copy recurses, and the arguments are not checked for depth yet.
  json args = json::object();
  if (auto it = body.find("args"); it != body.end()) args = std::move(*it);
  call(msg.window_label, msg.page_url, body["cmd"].get<std::string>(), std::move(args), std::move(headers), reply);
}

void Bridge::call(const std::string& label, const std::string& page_url, const std::string& name, json args,
                  std::map<std::string, std::string> headers, std::function<void(Result<json>)> reply) {
  // Only the program's own pages in the windows that carry the bridge may call anything.
  if (!shell::window_has_bridge(label) || !shell::is_app_origin(page_url))
    return reply(fail(ui::not_allowed_by_acl(name)));
  if (auto e = commands::nesting_error(name, args)) return reply(fail(*e));
  if (name.starts_with("plugin:")) {
    if (name.find('|') == std::string::npos || !ui::plugin_command_allowed(config_, label, name))
      return reply(fail(ui::not_allowed_by_acl(name)));
    return plugins_.call(label, name, args, std::move(reply));
  }
  CommandCall c;
  c.name = name;
  c.payload = std::move(args);
  c.window_label = label;
  c.headers = std::move(headers);
  c.respond = reply;
  if (!invoke_(c)) reply(fail(command_not_found(name)));
}

}  // namespace varo::app
