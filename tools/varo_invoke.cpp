// varo-invoke: runs one command through the real dispatcher in-process, without a window.
//   varo-invoke --list
//   varo-invoke <command> ['<json payload>']
//   varo-invoke <command> --raw '<bytes>'     (a raw byte body instead of JSON)
//   varo-invoke --fetch <url>                 (one GET over the route list, as the features fetch)
// Prints the answer as JSON on standard output; exit 0 on success, 1 on an error answer,
// 2 when the command does not exist, 3 on bad usage. With --events, events go to standard error.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "app/net/route_fetch.hpp"
#include "core/applog.hpp"
#include "core/events.hpp"
#include "core/lifecycle.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"

namespace {

class StderrSink : public varo::events::Sink {
 public:
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::fprintf(stderr, "event * %.*s %s\n", static_cast<int>(event.size()), event.data(), payload.dump().c_str());
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    std::fprintf(stderr, "event %.*s %.*s %s\n", static_cast<int>(label.size()), label.data(),
                 static_cast<int>(event.size()), event.data(), payload.dump().c_str());
  }
};

int usage() {
  std::fprintf(stderr, "usage: varo-invoke --list | varo-invoke [--events] <command> ['<json>' | --raw '<bytes>']\n");
  return 3;
}

// The log copies every line to standard output; the answer gets the real standard output to itself
// and the log's copy goes to standard error.
FILE* g_answer = stdout;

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

}  // namespace

int main(int argc, char** argv) {
  using namespace varo;
  redirect_log_output();
  threads::mark_main_thread();
  threads::set_current_name("main");
  fatal::install_hook();

  commands::CommandRegistry registry;
  app::register_all_commands(registry);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list") {
    std::fputs(app::describe_table(registry).c_str(), g_answer);
    return finish(0);
  }
  if (args.size() == 2 && args[0] == "--fetch") {
    applog::log("info", "invoke", fmt::format("命令行取数：{}", mask_url_secrets(args[1])));
    runtime::start();
    std::promise<std::expected<RouteResponse, RouteFailureText>> got;
    auto fut = got.get_future();
    runtime::spawn([](std::string url, std::promise<std::expected<RouteResponse, RouteFailureText>>& out)
                       -> runtime::Task<void> {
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
  if (!args.empty() && args[0] == "--events") {
    events::set_sink(std::make_shared<StderrSink>());
    args.erase(args.begin());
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
  std::fprintf(g_answer, "%s\n", nlohmann::ordered_json(r.error()).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return finish(1);
}
