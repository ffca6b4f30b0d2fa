#include "app/plugins.hpp"

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"

namespace varo::app {

namespace fs = std::filesystem;

std::atomic<bool> RESTART_REQUESTED{false};

namespace {

std::string not_implemented(const std::string& name) { return fmt::format("功能尚未实现：{}", name); }

// The target window of a window command: "label" when given, else the caller's own window.
std::string target_label(const std::string& caller, const json& args) {
  if (args.is_object() && args.contains("label") && args["label"].is_string()) return args["label"].get<std::string>();
  return caller;
}

json monitor_json(const shell::Monitor& m) {
  return json{{"name", m.name},
              {"size", {{"width", m.area.width}, {"height", m.area.height}}},
              {"position", {{"x", m.area.x}, {"y", m.area.y}}},
              {"workArea",
               {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
                {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}},
              {"scaleFactor", m.scale}};
}

template <class T>
Result<json> as_json(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return json(*r);
}

Result<json> done(Status s) {
  if (!s) return fail(std::move(s).error());
  return json(nullptr);
}

void open_detached(const std::string& target) {
  process::Spec spec;
  spec.program = "xdg-open";
  spec.args = {target};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  if (auto child = process::spawn(spec)) child->detach();
}

}  // namespace

Result<fs::path> store_path(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return fail(fmt::format("存储文件名无效：{}", name));
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("找不到应用数据目录");
  return *dir / name;
}

Plugins::Plugins(ShellApp& app, const ui::AppConfig& config) : app_(app), config_(config) {}

void Plugins::call(const std::string& label, const std::string& full, const json& args, Reply reply) {
  auto bar = full.find('|');
  std::string plugin = full.substr(7, bar - 7);
  std::string cmd = full.substr(bar + 1);
  auto& sh = app_.window_shell();
  auto text_arg = [&](const char* key) -> std::string {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
  };

  if (plugin == "app") {
    if (cmd == "version") return reply(json(config_.version));
    if (cmd == "name") return reply(json(config_.product_name));
    if (cmd == "identifier") return reply(json(config_.identifier));
    if (cmd == "shell_version") return reply(json(config_.version));
    if (cmd == "supports_multiple_windows") return reply(json(true));
    if (cmd == "bundle_type") return reply(json("deb"));
    return reply(json(nullptr));
  }
  if (plugin == "event") {
    if (cmd == "listen") {
      std::lock_guard lk(mu_);
      return reply(json(next_id_++));
    }
    if (cmd == "unlisten") return reply(json(nullptr));
    std::string event = text_arg("event");
    if (event.empty()) return reply(fail("事件名不能为空"));
    json payload = args.value("payload", json(nullptr));
    if (cmd == "emit") {
      events::emit_all(event, payload);
      return reply(json(nullptr));
    }
    if (cmd == "emit_to") {
      std::string target;
      if (args.contains("target")) {
        const auto& t = args["target"];
        if (t.is_string()) target = t.get<std::string>();
        else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
      }
      if (target.empty()) return reply(fail("事件目标窗口不能为空"));
      events::emit_to(target, event, payload);
      return reply(json(nullptr));
    }
  }
  if (plugin == "window") return reply(window_cmd(target_label(label, args), cmd, args));
  if (plugin == "webview") {
    std::string target = target_label(label, args);
    if (cmd == "set_webview_zoom") {
      if (!args.contains("value") || !args["value"].is_number()) return reply(fail("缩放比例无效"));
      double v = args["value"].get<double>();
      if (!(v > 0.1 && v <= 10.0)) return reply(fail("缩放比例无效"));
      return reply(done(sh.set_zoom(target, v)));
    }
    if (cmd == "get_all_webviews") {
      json out = json::array();
      for (auto& l : sh.window_labels()) out.push_back({{"windowLabel", l}, {"label", l}});
      return reply(out);
    }
    if (cmd == "webview_size") return reply(window_cmd(target, "inner_size", args));
    if (cmd == "webview_position") return reply(json{{"x", 0}, {"y", 0}});
    if (cmd == "internal_toggle_devtools") return reply(json(nullptr));
  }
  if (plugin == "opener") {
    if (cmd == "open_url") {
      std::string url = text_arg("url");
      if (!ui::opener_url_allowed(url)) return reply(fail(fmt::format("不允许打开该地址：{}", url)));
      open_detached(url);
      return reply(json(nullptr));
    }
    if (cmd == "reveal_item_in_dir") {
      std::string p = text_arg("path");
      std::error_code ec;
      if (p.empty() || !fs::exists(p, ec)) return reply(fail(fmt::format("文件不存在：{}", p)));
      open_detached(fs::path(p).parent_path().string());
      return reply(json(nullptr));
    }
  }
  if (plugin == "process") {
    if (cmd == "exit") {
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      sh.post([&sh, code] { sh.request_exit(code); });
      return reply(json(nullptr));
    }
    if (cmd == "restart") {
      RESTART_REQUESTED = true;
      sh.post([&sh] { sh.request_exit(0); });
      return reply(json(nullptr));
    }
  }
  if (plugin == "store") return reply(store_cmd(cmd, args));
  if (plugin == "dialog") {
    if (cmd == "message") {
      shell::MessageDialog d;
      d.title = text_arg("title");
      d.message = text_arg("message");
      d.kind = text_arg("kind");
      d.ok_label = text_arg("okButtonLabel");
      d.cancel_label = text_arg("cancelButtonLabel");
      d.ok_cancel = !d.cancel_label.empty() || text_arg("buttons") == "OkCancel";
      sh.message_dialog(label, d, [reply](bool ok) { reply(json(ok)); });
      return;
    }
    if (cmd == "open" || cmd == "save") {
      const json& o = args.is_object() && args.contains("options") ? args["options"] : args;
      shell::FileDialog d;
      d.save = cmd == "save";
      d.title = o.value("title", std::string());
      d.default_path = o.value("defaultPath", std::string());
      d.directory = o.value("directory", false);
      d.multiple = o.value("multiple", false);
      if (o.contains("filters") && o["filters"].is_array())
        for (const auto& f : o["filters"]) {
          std::vector<std::string> exts;
          if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
              if (e.is_string()) exts.push_back(e.get<std::string>());
          d.filters.emplace_back(f.value("name", std::string()), std::move(exts));
        }
      bool multiple = d.multiple && !d.save;
      sh.file_dialog(label, d, [reply, multiple](std::optional<std::vector<std::string>> picked) {
        if (!picked || picked->empty()) return reply(json(nullptr));
        reply(multiple ? json(*picked) : json(picked->front()));
      });
      return;
    }
  }
  reply(fail(not_implemented(full)));
}

Result<json> Plugins::window_cmd(const std::string& label, const std::string& cmd, const json& args) {
  auto& sh = app_.window_shell();
  if (cmd == "get_all_windows") return json(sh.window_labels());
  if (!sh.has_window(label)) return fail(fmt::format("窗口不存在：{}", label));
  if (cmd == "is_visible") return as_json(sh.is_visible(label));
  if (cmd == "is_minimized") return as_json(sh.is_minimized(label));
  if (cmd == "is_maximized") return as_json(sh.is_maximized(label));
  if (cmd == "is_focused") return as_json(sh.is_focused(label));
  if (cmd == "title") return as_json(sh.title(label));
  if (cmd == "scale_factor") return as_json(sh.scale_factor(label));
  if (cmd == "inner_size" || cmd == "outer_size") {
    auto s = VARO_TRY(sh.inner_size(label));
    return json{{"width", s.width}, {"height", s.height}};
  }
  if (cmd == "current_monitor" || cmd == "primary_monitor") {
    auto m = VARO_TRY(sh.current_monitor(label));
    return m ? monitor_json(*m) : json(nullptr);
  }
  if (cmd == "available_monitors") {
    auto m = VARO_TRY(sh.current_monitor(label));
    return m ? json::array({monitor_json(*m)}) : json::array();
  }
  if (cmd == "is_decorated" || cmd == "is_fullscreen" || cmd == "is_always_on_top") return json(false);
  if (cmd == "is_resizable" || cmd == "is_closable" || cmd == "is_maximizable" || cmd == "is_minimizable" ||
      cmd == "is_enabled")
    return json(true);
  if (cmd == "theme") return json(nullptr);
  if (cmd == "close") return done(sh.request_close(label));
  if (cmd == "minimize") return done(sh.minimize(label));
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") return done(sh.toggle_maximize(label));
  if (cmd == "start_dragging") return done(sh.start_dragging(label));
  if (cmd == "set_size") {
    const json& v = args.contains("value") ? args["value"] : args;
    const json& s = v.contains("Physical") ? v["Physical"] : v.contains("Logical") ? v["Logical"] : v;
    if (!s.contains("width") || !s.contains("height") || !s["width"].is_number() || !s["height"].is_number())
      return fail("窗口尺寸无效");
    double w = s["width"].get<double>(), h = s["height"].get<double>();
    if (v.contains("Logical")) {
      double scale = sh.scale_factor(label).value_or(1.0);
      w *= scale;
      h *= scale;
    }
    if (w < 1 || h < 1 || w > 16384 || h > 16384) return fail("窗口尺寸无效");
    return done(sh.set_inner_size(label, {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}));
  }
  return fail(not_implemented("plugin:window|" + cmd));
}

Result<std::shared_ptr<Plugins::Store>> Plugins::store_by_rid(const json& args) {
  if (!args.contains("rid") || !args["rid"].is_number_unsigned()) return fail("存储句柄无效");
  std::lock_guard lk(mu_);
  auto it = stores_.find(args["rid"].get<std::uint64_t>());
  if (it == stores_.end()) return fail("存储句柄无效");
  return it->second;
}

Result<json> Plugins::store_cmd(const std::string& cmd, const json& args) {
  if (cmd == "load" || cmd == "get_store") {
    std::string name = args.value("path", std::string());
    auto file = VARO_TRY(store_path(name));
    std::lock_guard lk(mu_);
    for (auto& [rid, s] : stores_)
      if (s->file == file) return json(rid);
    if (cmd == "get_store") return json(nullptr);
    auto s = std::make_shared<Store>();
    s->file = file;
    auto r = jsonutil::read_file(file);
    if (r.outcome == jsonutil::ReadOutcome::Parsed && r.value.is_object()) s->data = r.value;
    auto rid = next_id_++;
    stores_[rid] = s;
    return json(rid);
  }
  auto s = VARO_TRY(store_by_rid(args));
  std::lock_guard lk(mu_);
  std::string key = args.value("key", std::string());
  if (cmd == "set") {
    s->data[key] = args.value("value", json(nullptr));
    return json(nullptr);
  }
  if (cmd == "get") return s->data.contains(key) ? json::array({s->data[key], true}) : json::array({nullptr, false});
  if (cmd == "has") return json(s->data.contains(key));
  if (cmd == "delete") return json(s->data.erase(key) > 0);
  if (cmd == "clear" || cmd == "reset") {
    s->data = json::object();
    return json(nullptr);
  }
  if (cmd == "keys" || cmd == "values" || cmd == "entries") {
    json out = json::array();
    for (auto& [k, v] : s->data.items()) {
      if (cmd == "keys") out.push_back(k);
      else if (cmd == "values") out.push_back(v);
      else out.push_back(json::array({k, v}));
    }
    return out;
  }
  if (cmd == "length") return json(s->data.size());
  if (cmd == "reload") {
    auto r = jsonutil::read_file(s->file);
    s->data = r.outcome == jsonutil::ReadOutcome::Parsed && r.value.is_object() ? r.value : json::object();
    return json(nullptr);
  }
  if (cmd == "save") {
    std::error_code ec;
    fs::create_directories(s->file.parent_path(), ec);
    VARO_TRY(jsonutil::write_file(s->file, s->data));
    return json(nullptr);
  }
  return fail(not_implemented("plugin:store|" + cmd));
}

}  // namespace varo::app
