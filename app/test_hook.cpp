/*
 * In test builds, lets a test drive the running program through a local socket. start listens only
 * when the environment supplies a socket path and a long enough token; each connection then
 * carries one JSON request per line and gets one JSON line back. handle dispatches on "op" and
 * posts window and tray work to the event loop, either answering at once or waiting in on_loop for
 * the result.
 */
#ifdef VARO_TEST_BUILD
#include "app/test_hook.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/local_socket.hpp"
#include "app/tray.hpp"
#include "core/applog.hpp"
#include "core/command_registry.hpp"
#include "core/test_seams.hpp"

namespace varo::app::test_hook {

namespace {

// Differences are gathered over the whole length instead of returning at the first one, so the
// time taken doesn't tell how many leading characters matched. Only a difference in length returns
// early.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Runs `work` on the event loop and waits (bounded) for the answer it gives.
json on_loop(shell::Shell& sh, std::function<void(std::function<void(json)>)> work) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<json> value;
  };
  // Shared ownership matters on a timeout: on_loop returns while the posted work may still be
  // pending, and a late answer must find the mutex and the value alive.
  auto w = std::make_shared<Wait>();
  // Call this from a thread other than the event loop's, which the wait below would otherwise
  // block.
  sh.post([w, work = std::move(work)] {
    work([w](json v) {
      std::lock_guard lk(w->mu);
      // The first answer stands; a callback that fires twice can't replace it.
      if (!w->value) w->value = std::move(v);
      w->cv.notify_all();
    });
  });
  std::unique_lock lk(w->mu);
  // The predicate covers an answer that arrives before the wait begins, when its notification
  // would reach nobody.
  if (!w->cv.wait_for(lk, std::chrono::seconds(15), [&] { return w->value.has_value(); }))
    return json{{"ok", false}, {"error", "timeout"}};
  return *w->value;
}

json result_json(const Result<json>& r) {
  return r ? json{{"ok", true}, {"value", *r}} : json{{"ok", false}, {"error", r.error()}};
}

json handle(const Context& ctx, const json& req) {
  auto& sh = ctx.app->window_shell();
  std::string op = req.value("op", "");
  if (op == "tray-menu") {
    std::string id = req.value("id", "");
    // The reply means that the event was posted, not that its handler has run; a test has to
    // observe the effect separately. The id is captured by value because this call returns first.
    sh.post([app = ctx.app, id] { on_tray_menu_event(*app, id); });
    return json{{"ok", true}};
  }
  if (op == "tray-icon") {
    shell::TrayIconEvent ev;
    std::string b = req.value("button", "left"), s = req.value("state", "up");
    // Unrecognised names fall back to the defaults: a button other than "right" or "middle" is
    // left, and a state other than "down" is up.
    ev.button = b == "right"    ? shell::MouseButton::Right
                : b == "middle" ? shell::MouseButton::Middle
                                : shell::MouseButton::Left;
    ev.state = s == "down" ? shell::ButtonState::Down : shell::ButtonState::Up;
    sh.post([app = ctx.app, ev] { on_tray_icon_event(*app, ev); });
    return json{{"ok", true}};
  }
  if (op == "invoke") {
    std::string label = req.value("window", "main");
    std::string url = req.value("url", std::string(shell::kAppOrigin) + "/index.html");
    std::string cmd = req.value("cmd", "");
    if (auto it = req.find("args"); it != req.end())
      if (auto e = commands::nesting_error(cmd, *it)) return json{{"ok", false}, {"error", *e}};  // before any copy
    json args = req.value("args", json::object());
    return on_loop(sh, [&ctx, label, url, cmd, args](std::function<void(json)> done) {
      ctx.bridge->call(label, url, cmd, args, {}, [done](Result<json> r) { done(result_json(r)); });
    });
  }
  // The program's clocks moved on (cache ages, expiries): {"op":"clock","advanceMs":N}.
  if (op == "clock") {
    // Without an integer advanceMs the clocks stay put and the reply just reports the current
    // offset, so the same op serves as a query.
    if (auto it = req.find("advanceMs"); it != req.end() && it->is_number_integer())
      test_seams::advance_clocks(std::chrono::milliseconds(it->get<std::int64_t>()));
    return json{{"ok", true}, {"value", test_seams::wall_offset().count()}};
  }
  if (op == "events") {
    json out = json::array();
    for (auto& e : ctx.recorder->take())
      out.push_back({{"target", e.target}, {"event", e.name}, {"payload", e.payload}});
    return json{{"ok", true}, {"value", out}};
  }
  if (op == "eval") {
    std::string label = req.value("window", "main"), js = req.value("js", "");
    return on_loop(sh, [&ctx, label, js](std::function<void(json)> done) {
      ctx.eval(label, js, [done](Result<std::string> r) {
        if (!r) return done(json{{"ok", false}, {"error", r.error()}});
        done(json{{"ok", true}, {"value", json::parse(*r, nullptr, false)}});
      });
    });
  }
  // {"op":"frame-script","window":…,"js":…}: script that each frame of the window's documents
  // loaded from now on runs in its own page world.
  if (op == "frame-script") {
    // The frame script hook is optional; an unset one is answered with an error because calling an
    // empty std::function would throw.
    if (!ctx.frame_script) return json{{"ok", false}, {"error", "no frame scripts here"}};
    // The lambda gives VARO_TRY a function returning Result to leave early from; handle itself
    // returns plain json. result_json then shapes either outcome.
    return result_json([&]() -> Result<json> {
      VARO_TRY(ctx.frame_script(req.value("window", "main"), req.value("js", "")));
      return json(nullptr);
    }());
  }
  if (op == "open-window") {
    shell::WindowSpec spec;
    spec.label = req.value("label", "");
    spec.url = req.value("url", "");
    spec.title = req.value("title", spec.label);
    spec.width = 400;
    spec.height = 300;
    // The window is created on the event loop and done is called in the same turn, so the reply
    // already tells whether creation worked.
    return on_loop(sh, [&sh, spec](std::function<void(json)> done) {
      done(result_json([&]() -> Result<json> {
        VARO_TRY(sh.create_window(spec));
        return json(nullptr);
      }()));
    });
  }
  return json{{"ok", false}, {"error", "unknown op"}};
}

}  // namespace

void start(Context ctx) {
  const char* sock = std::getenv("VARO_TEST_HOOK_SOCKET");
  const char* token = std::getenv("VARO_TEST_HOOK_TOKEN");
  // A missing variable, an empty path or a token under 16 characters leaves the hook off without a
  // log entry; only a failed listen is logged.
  if (!sock || !*sock || !token || std::string_view(token).size() < 16) return;
  auto fd = local_socket::listen_at(sock);
  if (!fd) {
    applog::log("warn", "app", "测试钩子无法监听：" + fd.error());
    return;
  }
  std::string expected = token;
  // The handler captures copies of the context and token, so it doesn't lean on the locals of
  // start.
  local_socket::serve_forever(*fd, "test-hook", [ctx, expected](int conn) {
    while (auto line = local_socket::read_line(conn, 60000)) {
      // Parsing without exceptions turns malformed JSON into a discarded value. That isn't an
      // object, so it gets the same "bad token" reply as a wrong token, and the connection stays
      // open for the next line.
      json req = json::parse(*line, nullptr, false);
      json res;
      if (!req.is_object() || !same_token(req.value("token", ""), expected))
        res = json{{"ok", false}, {"error", "bad token"}};
      else res = handle(ctx, req);
      // The replace handler substitutes invalid UTF-8 in a reply, where the default would throw.
      // The compact dump escapes newlines inside strings, so the one added here is the only one
      // and marks the end of the reply.
      if (!local_socket::write_all(conn, res.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) break;
    }
    ::close(conn);
  });
}

}  // namespace varo::app::test_hook
#endif
