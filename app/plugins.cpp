#include "app/plugins.hpp"

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "core/events.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"

namespace varo::app {

namespace fs = std::filesystem;

std::atomic<bool> RESTART_REQUESTED{false};

namespace {

using Args = commands::Args;
using Call = Plugins::Call;

std::string not_implemented(const std::string& name) { return fmt::format("功能尚未实现：{}", name); }

std::string text_or_empty(const Args& args, std::string_view key) { return args.opt_text(key).value_or(std::string()); }

// The target window of a window command: "label" when given, else the caller's own window.
std::string target_label(const Call& c) { return c.args.opt_text("label").value_or(c.label); }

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

Result<json> window_size(shell::Shell& sh, const std::string& label) {
  auto s = VARO_TRY(sh.inner_size(label));
  return json{{"width", s.width}, {"height", s.height}};
}

Result<json> window_monitor(shell::Shell& sh, const std::string& label) {
  auto m = VARO_TRY(sh.current_monitor(label));
  return m ? monitor_json(*m) : json(nullptr);
}

Result<json> set_window_size(shell::Shell& sh, const std::string& label, const Args& args) {
  const json& v = args.value("value");
  const json& s = v.contains("Physical") ? v["Physical"] : v.contains("Logical") ? v["Logical"] : v;
  if (!s.is_object() || !s.contains("width") || !s.contains("height") || !s["width"].is_number() ||
      !s["height"].is_number())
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

// Window commands act on a window that exists, the caller's or the one named by "label".
struct WindowRow {
  const char* cmd;
  const char* args;
  Result<json> (*run)(shell::Shell&, const std::string& label, const Args&);
};

const WindowRow kWindowRows[] = {
    {"is_visible", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return as_json(sh.is_visible(l)); }},
    {"is_minimized", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return as_json(sh.is_minimized(l)); }},
    {"is_maximized", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return as_json(sh.is_maximized(l)); }},
    {"is_focused", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return as_json(sh.is_focused(l)); }},
    {"title", "label:text?", [](shell::Shell& sh, const std::string& l, const Args&) { return as_json(sh.title(l)); }},
    {"scale_factor", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return as_json(sh.scale_factor(l)); }},
    {"inner_size", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return window_size(sh, l); }},
    {"outer_size", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return window_size(sh, l); }},
    {"current_monitor", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return window_monitor(sh, l); }},
    {"primary_monitor", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return window_monitor(sh, l); }},
    {"available_monitors", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) -> Result<json> {
       auto m = VARO_TRY(sh.current_monitor(l));
       return m ? json::array({monitor_json(*m)}) : json::array();
     }},
    {"is_decorated", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(false); }},
    {"is_fullscreen", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(false); }},
    {"is_always_on_top", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(false); }},
    {"is_resizable", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(true); }},
    {"is_closable", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(true); }},
    {"is_maximizable", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(true); }},
    {"is_minimizable", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(true); }},
    {"is_enabled", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(true); }},
    {"theme", "label:text?",
     [](shell::Shell&, const std::string&, const Args&) -> Result<json> { return json(nullptr); }},
    {"close", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return done(sh.request_close(l)); }},
    {"minimize", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return done(sh.minimize(l)); }},
    {"toggle_maximize", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return done(sh.toggle_maximize(l)); }},
    {"internal_toggle_maximize", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return done(sh.toggle_maximize(l)); }},
    {"start_dragging", "label:text?",
     [](shell::Shell& sh, const std::string& l, const Args&) { return done(sh.start_dragging(l)); }},
    {"set_size", "label:text?; value:any?", set_window_size},
};

Result<json> run_window_row(shell::Shell& sh, const WindowRow& row, const std::string& label, const Args& args) {
  if (!sh.has_window(label)) return fail(fmt::format("窗口不存在：{}", label));
  return row.run(sh, label, args);
}

}  // namespace

void Plugins::store_row(Plugins& p, Call& c) {
  constexpr std::string_view kPrefix = "plugin:store|";
  c.reply(p.stores_.call(std::string_view(c.name).substr(kPrefix.size()), c.args));
}

std::span<const Plugins::Row> Plugins::rows() {
  static const Row table[] = {
      // The application's identity.
      {"plugin:app|version", "", [](Plugins& p, Call& c) { c.reply(json(p.config_.version)); }},
      {"plugin:app|name", "", [](Plugins& p, Call& c) { c.reply(json(p.config_.product_name)); }},
      {"plugin:app|identifier", "", [](Plugins& p, Call& c) { c.reply(json(p.config_.identifier)); }},
      {"plugin:app|shell_version", "", [](Plugins& p, Call& c) { c.reply(json(p.config_.version)); }},
      {"plugin:app|supports_multiple_windows", "", [](Plugins&, Call& c) { c.reply(json(true)); }},
      {"plugin:app|bundle_type", "", [](Plugins&, Call& c) { c.reply(json("deb")); }},
      // Events between the pages.
      {"plugin:event|listen", "",
       [](Plugins& p, Call& c) {
         std::lock_guard lk(p.mu_);
         c.reply(json(p.next_id_++));
       }},
      {"plugin:event|unlisten", "", [](Plugins&, Call& c) { c.reply(json(nullptr)); }},
      {"plugin:event|emit", "event:text?; payload:any?",
       [](Plugins&, Call& c) {
         const std::string event = text_or_empty(c.args, "event");
         if (event.empty()) return c.reply(fail("事件名不能为空"));
         events::emit_all(event, c.args.value("payload"));
         c.reply(json(nullptr));
       }},
      {"plugin:event|emit_to", "target:any?; event:text?; payload:any?",
       [](Plugins&, Call& c) {
         const std::string event = text_or_empty(c.args, "event");
         if (event.empty()) return c.reply(fail("事件名不能为空"));
         std::string target;
         const json& t = c.args.value("target");
         if (t.is_string()) target = t.get<std::string>();
         else if (t.is_object() && t.contains("label") && t["label"].is_string())
           target = t["label"].get<std::string>();
         if (target.empty()) return c.reply(fail("事件目标窗口不能为空"));
         events::emit_to(target, event, c.args.value("payload"));
         c.reply(json(nullptr));
       }},
      // The web view.
      {"plugin:webview|set_webview_zoom", "label:text?; value:any?",
       [](Plugins& p, Call& c) {
         const json& v = c.args.value("value");
         if (!v.is_number()) return c.reply(fail("缩放比例无效"));
         const double zoom = v.get<double>();
         if (!(zoom > 0.1 && zoom <= 10.0)) return c.reply(fail("缩放比例无效"));
         c.reply(done(p.app_.window_shell().set_zoom(target_label(c), zoom)));
       }},
      {"plugin:webview|get_all_webviews", "",
       [](Plugins& p, Call& c) {
         json out = json::array();
         for (auto& l : p.app_.window_shell().window_labels()) out.push_back({{"windowLabel", l}, {"label", l}});
         c.reply(out);
       }},
      {"plugin:webview|webview_size", "label:text?",
       [](Plugins& p, Call& c) {
         auto& sh = p.app_.window_shell();
         const std::string label = target_label(c);
         if (!sh.has_window(label)) return c.reply(fail(fmt::format("窗口不存在：{}", label)));
         c.reply(window_size(sh, label));
       }},
      {"plugin:webview|webview_position", "",
       [](Plugins&, Call& c) {
         c.reply(json{{"x", 0}, {"y", 0}});
       }},
      {"plugin:webview|internal_toggle_devtools", "", [](Plugins&, Call& c) { c.reply(json(nullptr)); }},
      // The windows.
      {"plugin:window|get_all_windows", "",
       [](Plugins& p, Call& c) { c.reply(json(p.app_.window_shell().window_labels())); }},
      // Opening URLs and folders in other programs.
      {"plugin:opener|open_url", "url:text?",
       [](Plugins&, Call& c) {
         const std::string url = text_or_empty(c.args, "url");
         if (!ui::opener_url_allowed(url)) return c.reply(fail(fmt::format("不允许打开该地址：{}", url)));
         open_detached(url);
         c.reply(json(nullptr));
       }},
      {"plugin:opener|reveal_item_in_dir", "path:text?",
       [](Plugins&, Call& c) {
         const std::string path = text_or_empty(c.args, "path");
         std::error_code ec;
         if (path.empty() || !fs::exists(path, ec)) return c.reply(fail(fmt::format("文件不存在：{}", path)));
         open_detached(fs::path(path).parent_path().string());
         c.reply(json(nullptr));
       }},
      // Ending and restarting the program.
      {"plugin:process|exit", "code:int?",
       [](Plugins& p, Call& c) {
         const int code = static_cast<int>(c.args.opt_i64("code").value_or(0));
         auto& sh = p.app_.window_shell();
         sh.post([&sh, code] { sh.request_exit(code); });
         c.reply(json(nullptr));
       }},
      {"plugin:process|restart", "",
       [](Plugins& p, Call& c) {
         RESTART_REQUESTED = true;
         auto& sh = p.app_.window_shell();
         sh.post([&sh] { sh.request_exit(0); });
         c.reply(json(nullptr));
       }},
      // Key-value stores.
      {"plugin:store|load", "path:text?; options:any?", store_row},
      {"plugin:store|get_store", "path:text?", store_row},
      {"plugin:store|set", "rid:u64?; key:text?; value:any?", store_row},
      {"plugin:store|get", "rid:u64?; key:text?", store_row},
      {"plugin:store|has", "rid:u64?; key:text?", store_row},
      {"plugin:store|delete", "rid:u64?; key:text?", store_row},
      {"plugin:store|clear", "rid:u64?", store_row},
      {"plugin:store|reset", "rid:u64?", store_row},
      {"plugin:store|keys", "rid:u64?", store_row},
      {"plugin:store|values", "rid:u64?", store_row},
      {"plugin:store|entries", "rid:u64?", store_row},
      {"plugin:store|length", "rid:u64?", store_row},
      {"plugin:store|reload", "rid:u64?", store_row},
      {"plugin:store|save", "rid:u64?", store_row},
      // Dialogs.
      {"plugin:dialog|message",
       "message:text?; title:text?; kind:text?; okButtonLabel:text?; cancelButtonLabel:text?; buttons:any?",
       [](Plugins& p, Call& c) {
         shell::MessageDialog d;
         d.title = text_or_empty(c.args, "title");
         d.message = text_or_empty(c.args, "message");
         d.kind = text_or_empty(c.args, "kind");
         d.ok_label = text_or_empty(c.args, "okButtonLabel");
         d.cancel_label = text_or_empty(c.args, "cancelButtonLabel");
         d.ok_cancel = !d.cancel_label.empty() || c.args.value("buttons") == "OkCancel";
         p.app_.window_shell().message_dialog(c.label, d, [reply = c.reply](bool ok) { reply(json(ok)); });
       }},
      {"plugin:dialog|open", "options:object?", [](Plugins& p, Call& c) { p.file_dialog(c, false); }},
      {"plugin:dialog|save", "options:object?", [](Plugins& p, Call& c) { p.file_dialog(c, true); }},
  };
  return table;
}

Plugins::Plugins(ShellApp& app, const ui::AppConfig& config) : app_(app), config_(config) {
  for (const Row& r : rows()) {
    Entry e;
    e.def.name = r.name;
    e.def.args = commands::parse_arg_list(r.args);
    e.run = r.run;
    entries_.emplace(r.name, std::move(e));
  }
  for (const WindowRow& w : kWindowRows) {
    Entry e;
    e.def.name = std::string("plugin:window|") + w.cmd;
    e.def.args = commands::parse_arg_list(w.args);
    e.run = [&w](Plugins& p, Call& c) { c.reply(run_window_row(p.app_.window_shell(), w, target_label(c), c.args)); };
    entries_.emplace(e.def.name, std::move(e));
  }
}

void Plugins::call(const std::string& label, const std::string& full, const json& args, Reply reply) {
  auto it = entries_.find(full);
  if (it == entries_.end()) {
    // Commands of the shell's plugins that this program does not carry out.
    if (full.starts_with("plugin:app|")) return reply(json(nullptr));
    if (full.starts_with("plugin:window|")) {
      std::string target = label;
      if (args.is_object() && args.contains("label") && args["label"].is_string())
        target = args["label"].get<std::string>();
      if (!app_.window_shell().has_window(target)) return reply(fail(fmt::format("窗口不存在：{}", target)));
    }
    return reply(fail(not_implemented(full)));
  }
  auto decoded = decode_arguments(it->second.def, commands::Payload{args}, app_, label);
  if (!decoded) return reply(fail(decoded.error()));
  Call c{label, full, decoded->args, reply};
  it->second.run(*this, c);
}

void Plugins::file_dialog(Call& c, bool save) {
  const json& o = c.args.has("options") ? c.args.value("options") : json::object();
  shell::FileDialog d;
  d.save = save;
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
  const bool multiple = d.multiple && !d.save;
  app_.window_shell().file_dialog(c.label, d,
                                  [reply = c.reply, multiple](std::optional<std::vector<std::string>> picked) {
                                    if (!picked || picked->empty()) return reply(json(nullptr));
                                    reply(multiple ? json(*picked) : json(picked->front()));
                                  });
}

}  // namespace varo::app
