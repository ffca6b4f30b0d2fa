// varo-invoke: runs one command through the real dispatcher in-process, without a window.
//   varo-invoke --help
//   varo-invoke --list
//   varo-invoke [--events] [--app-log] <command> ['<json payload>']
//   varo-invoke <command> --raw '<bytes>'     (a raw byte body instead of JSON)
//   varo-invoke --fetch <url>                 (one GET over the route list, as the features fetch)
//   varo-invoke [--events] --script <file>    (several steps in one process, one per line)
// Prints the answer as JSON on standard output; exit 0 on success, 1 on an error answer,
// 2 when the command does not exist, 3 on bad usage. With --events, events go to standard error.
//
// A script's lines: "<command> ['<json payload>']", "sleep <seconds>", "wait-event <name> <seconds>"
// (the next event of that name not yet waited for), "wait-file <path> <seconds>" (until a test's own
// step made that file), blank lines and "#" comments. Each step prints one line: "ok <command>
// <json>", "err <command> <json>", "event <name> <json>", "file <path>" or "timeout <name or path>". Exit 0 when every
// step succeeded, 1 when a command failed or was unknown, 4 when a wait timed out (the script goes on either way), 3 on
// a script that cannot be read.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "core/applog.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"
#include "net/route_fetch.hpp"
#include "performance/elevated/helper.hpp"
#include "platform/clipboard.hpp"

namespace {

// Prints every event on standard error when asked to, and keeps them for the script's waits.
class ScriptSink : public varo::events::Sink {
 public:
  explicit ScriptSink(bool print) : print_(print) {}
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (print_)
      std::fprintf(stderr, "event * %.*s %s\n", static_cast<int>(event.size()), event.data(), dump(payload).c_str());
    keep(event, payload);
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    if (print_)
      std::fprintf(stderr, "event %.*s %.*s %s\n", static_cast<int>(label.size()), label.data(),
                   static_cast<int>(event.size()), event.data(), dump(payload).c_str());
    keep(event, payload);
  }
  // The next event of that name after the ones already waited for; none at the deadline.
  std::optional<nlohmann::ordered_json> wait(const std::string& name, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    std::size_t& next = taken_[name];
    auto found = [&]() -> std::optional<std::size_t> {
      for (std::size_t i = next; i < events_.size(); ++i)
        if (events_[i].first == name) return i;
      return std::nullopt;
    };
    while (true) {
      if (auto i = found()) {
        next = *i + 1;
        return events_[*i].second;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !found()) return std::nullopt;
    }
  }

 private:
  static std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  void keep(std::string_view event, const nlohmann::ordered_json& payload) {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
  }
  bool print_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::map<std::string, std::size_t> taken_;
};

constexpr const char* kUsage =
    "usage: varo-invoke --list\n"
    "       varo-invoke [--events] [--app-log] <command> ['<json>' | --raw '<bytes>']\n"
    "       varo-invoke [--events] [--app-log] --script <file>\n"
    "       varo-invoke --fetch <url>\n"
    "Runs one command through the app's dispatcher without a window and prints its answer as JSON.\n"
    "  --list      the command table\n"
    "  --events    events the command emits go to standard error\n"
    "  --app-log   log into the app's own log (varo-vodorez.log) instead of varo-invoke.log\n"
    "  --script    several steps in one process, one per line: a command, \"sleep <s>\" or\n"
    "              \"wait-event <name> <s>\" or \"wait-file <path> <s>\"\n"
    "  --fetch     one GET over the route list, as the features fetch\n"
    "Exit codes: 0 answer, 1 error answer, 2 no such command, 3 bad usage, 4 a script's wait timed out.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 3;
}

// The log copies every line to standard output; the answer gets the real standard output to itself
// and the log's copy goes to standard error.
FILE* g_answer = stdout;

constexpr const char* kInvokeLogFile = "varo-invoke.log";

void redirect_log_output() {
  int fd = ::dup(1);
  if (fd < 0) return;
  if (FILE* f = ::fdopen(fd, "w")) {
    g_answer = f;
    ::dup2(2, 1);
  }
}

int finish(int code) {
  varo::applog::flush_writer(varo::applog::Queue::File, std::chrono::milliseconds(300));
  varo::applog::flush_writer(varo::applog::Queue::Debug, std::chrono::milliseconds(300));
  std::fflush(g_answer);
  std::fflush(stdout);
  return code;
}

std::string dump_answer(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run_script(const varo::commands::CommandRegistry& registry, const std::string& file, ScriptSink& sink) {
  using namespace varo;
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read script %s\n", file.c_str());
    return 3;
  }
  runtime::start();
  app::HeadlessApp app_handle;
  app::Dispatcher dispatcher(registry, app_handle);
  int code = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty() || l.front() == '#') continue;
    std::istringstream words{std::string(l)};
    std::string verb;
    words >> verb;
    if (verb == "sleep") {
      double secs = 0;
      words >> secs;
      std::this_thread::sleep_for(std::chrono::duration<double>(secs));
      continue;
    }
    if (verb == "wait-file") {  // wait-file <path> <seconds>: until the file exists, for a test's own step
      std::string path;
      double secs = 0;
      words >> path >> secs;
      const auto deadline =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
      std::error_code ec;
      while (!std::filesystem::exists(path, ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const bool there = std::filesystem::exists(path, ec);
      std::fprintf(g_answer, "%s %s\n", there ? "file" : "timeout", path.c_str());
      std::fflush(g_answer);
      if (!there && code == 0) code = 4;
      continue;
    }
    if (verb == "wait-event") {
      std::string name;
      double secs = 0;
      words >> name >> secs;
      const auto deadline =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
      if (auto payload = sink.wait(name, deadline)) {
        std::fprintf(g_answer, "event %s %s\n", name.c_str(), dump_answer(*payload).c_str());
      } else {
        std::fprintf(g_answer, "timeout %s\n", name.c_str());
        if (code == 0) code = 4;
      }
      std::fflush(g_answer);
      continue;
    }
    app::CommandCall call;
    call.name = verb;
    call.window_label = "main";
    std::string rest;
    std::getline(words, rest);
    if (rest.find_first_not_of(" \t") != std::string::npos) {
      try {
        call.payload = nlohmann::ordered_json::parse(rest);
      } catch (const std::exception& e) {
        std::fprintf(g_answer, "err %s %s\n", verb.c_str(),
                     dump_answer(std::string("payload is not JSON: ") + e.what()).c_str());
        code = 1;
        continue;
      }
    }
    applog::log("info", "invoke", fmt::format("脚本调用：{}", call.name));
    std::promise<Result<nlohmann::ordered_json>> answer;
    auto done = answer.get_future();
    call.respond = [&answer](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); };
    if (!dispatcher.invoke_handler(call)) {
      std::fprintf(g_answer, "err %s %s\n", verb.c_str(), dump_answer(app::command_not_found(verb)).c_str());
      code = 1;
      continue;
    }
    Result<nlohmann::ordered_json> r = done.get();
    if (r) {
      std::fprintf(g_answer, "ok %s %s\n", verb.c_str(), dump_answer(*r).c_str());
    } else {
      std::fprintf(g_answer, "err %s %s\n", verb.c_str(), dump_answer(r.error()).c_str());
      code = 1;
    }
    std::fflush(g_answer);
  }
  runtime::stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varo;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A command that needs administrator rights starts this very program as its elevated helper.
  if (!args.empty() && args[0] == "--performance-elevated-helper")
    return performance::elevation::helper::run(args.size() > 1 ? args[1] : std::string());
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A tool call is not a session of the app: it keeps a log of its own unless asked otherwise, so
  // the app's next start never reads it as a session that ended without its closing line.
  if (auto it = std::find(args.begin(), args.end(), "--app-log"); it != args.end()) {
    args.erase(it);
  } else {
    applog::set_main_file(kInvokeLogFile);
  }
  redirect_log_output();
  threads::mark_main_thread();
  threads::set_current_name("main");
  fatal::install_hook();

  commands::CommandRegistry registry;
  app::register_all_commands(registry);

  if (args.size() == 1 && args[0] == "--list") {
    std::fputs(app::describe_table(registry).c_str(), g_answer);
    return finish(0);
  }
  if (args.size() == 2 && args[0] == "--fetch") {
    applog::log("info", "invoke", fmt::format("命令行取数：{}", mask_url_secrets(args[1])));
    runtime::start();
    std::promise<std::expected<RouteResponse, RouteFailureText>> got;
    auto fut = got.get_future();
    runtime::spawn(
        [](std::string url, std::promise<std::expected<RouteResponse, RouteFailureText>>& out) -> runtime::Task<void> {
          auto r = co_await fetch_via_routes_default(std::move(url), {}, "VaroVodorez/0.1", std::nullopt, 15, 8 << 20);
          out.set_value(std::move(r));
        }(args[1], got));
    auto r = fut.get();
    runtime::stop();
    if (r) {
      std::fputs(r->body.c_str(), g_answer);
      return finish(0);
    }
    std::fprintf(g_answer, "%s\n", nlohmann::ordered_json(r.error().message).dump().c_str());
    return finish(1);
  }
  bool print_events = false;
  if (!args.empty() && args[0] == "--events") {
    print_events = true;
    args.erase(args.begin());
  }
  auto sink = std::make_shared<ScriptSink>(print_events);
  events::set_sink(sink);
  if (args.size() == 2 && args[0] == "--script") {
    const int code = run_script(registry, args[1], *sink);
    events::set_sink(nullptr);
    return finish(code);
  }
  if (args.empty() || args.size() > 3) return usage();

  app::CommandCall call;
  call.name = args[0];
  call.window_label = "main";
  if (args.size() == 2) {
    try {
      call.payload = nlohmann::ordered_json::parse(args[1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "payload is not JSON: %s\n", e.what());
      return usage();
    }
  } else if (args.size() == 3) {
    if (args[1] != "--raw") return usage();
    call.payload = std::vector<std::uint8_t>(args[2].begin(), args[2].end());
  }

  // The clipboard belongs to a UI loop; the tool starts one when there is a display, and otherwise
  // says that it cannot reach the clipboard rather than blaming another program.
  if (call.name.starts_with("clipboard_") && !clipboard::start_owner_loop()) {
    std::fprintf(g_answer, "%s\n", nlohmann::json(std::string(clipboard::kNoDisplay)).dump().c_str());
    return finish(1);
  }

  applog::log("info", "invoke", fmt::format("命令行调用：{}", call.name));
  if (args.size() == 2) applog::log("debug", "invoke", fmt::format("参数：{}", args[1]));

  runtime::start();
  app::HeadlessApp app_handle;
  app::Dispatcher dispatcher(registry, app_handle);
  std::promise<Result<nlohmann::ordered_json>> answer;
  auto done = answer.get_future();
  call.respond = [&answer](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); };
  if (!dispatcher.invoke_handler(call)) {
    std::fprintf(g_answer, "%s\n", nlohmann::ordered_json(app::command_not_found(call.name)).dump().c_str());
    return finish(2);
  }
  Result<nlohmann::ordered_json> r = done.get();
  runtime::stop();
  if (r) {
    std::fprintf(g_answer, "%s\n", r->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return finish(0);
  }
  std::fprintf(
      g_answer, "%s\n",
      nlohmann::ordered_json(r.error()).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return finish(1);
}
