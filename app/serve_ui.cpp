/*
 * Runs the program's commands behind an HTTP server on a loopback address, so a browser page can
 * stand in for the application window. An accept thread gives each connection a thread of its own,
 * which reads requests one after another and passes them to Impl::handle. Command calls go through
 * answer(), which picks a fixture, a built-in plugin reply or the dispatcher and waits for the
 * result. Events and channel messages flow the other way: push() numbers and queues them, and the
 * page collects them by long polling. stop() joins the threads before it closes the app's states.
 */
#include "app/serve_ui.hpp"

#ifdef VARO_TEST_BUILD

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/asset_protocol.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "app/store_files.hpp"
#include "core/applog.hpp"
#include "core/command_registry.hpp"
#include "core/error_detail.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/test_seams.hpp"
#include "core/threads.hpp"
#include "crosshair/lifecycle.hpp"
#include "streams/preview.hpp"
#include "ui/app_config.hpp"
#include "ui/assets.hpp"

namespace varo::app::serve_ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

// An event poll that finds nothing new is held this long, then answered with an empty list.
constexpr auto kPollWait = std::chrono::seconds(20);
// Bounds the wait for a command's or a preview's reply, because the connection thread blocks until
// one arrives.
constexpr auto kCommandWait = std::chrono::seconds(120);
// Request bodies the test bridge reads (larger ones are answered 413): room for the largest
// binary export (20 MiB) sent as a JSON array of numbers.
constexpr std::size_t kBodyLimit = 96 * 1024 * 1024;
// Beyond this the oldest events are dropped, so a page that polls too rarely misses them while the
// numbering runs on.
constexpr std::size_t kMaxQueuedEvents = 4096;

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell where two tokens of equal length differ. A different length is refused at once.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Joins two nonces and drops the base64 characters that would need escaping in a URL, so the
// length can vary from one token to the next.
std::string fresh_token() {
  std::string t;
  for (int i = 0; i < 2; ++i) t += ui::assets::make_nonce();
  std::erase_if(t, [](char c) { return c == '+' || c == '/' || c == '='; });
  return t;
}

// Returns the raw text of the first match, without percent-decoding, or an empty string when the
// key is absent. The character after the key must be '=': for
// "/__varo/events?afterwards=1&after=7" and the key "after", the first pair is passed over and "7"
// is returned.
std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// The state shared by the accept thread and the connection threads, under three locks: ev_mu for
// the event queue and its numbering, mu for the recorded calls and the fixtures, conn_mu for the
// open sockets and their threads.
struct Server::Impl {
  Options options;
  std::string token;

  commands::CommandRegistry registry;
  struct App : app::HeadlessApp {
    Impl* owner = nullptr;
    // Channel messages join the same numbered queue as events, so the page gets both in the order
    // they were pushed. It tells them apart by the "channel" or "event" key.
    void send_channel(std::string_view, std::uint64_t id, const json& message) override {
      owner->push(json{{"channel", id}, {"message", message}});
    }
  } app_handle;
  std::unique_ptr<app::Dispatcher> dispatcher;

  // Events for the page, numbered from 1.
  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<std::pair<std::uint64_t, json>> events;
  // The number the next item will get, so next_seq - 1 is the newest one handed out, and 0 while
  // nothing has been pushed.
  std::uint64_t next_seq = 1;

  std::mutex mu;
  json calls = json::array();
  json fixtures = json::object();
  app::StoreFiles stores;  // the window shell's store files, as the app has them

  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  // Atomic because it is read by threads that hold different locks or none.
  std::atomic<bool> stopping{false};
  std::optional<threads::Thread> accept_thread;
  std::mutex conn_mu;
  // Sockets being served, kept by descriptor so that stop() can shut them down and wake threads
  // blocked in a read.
  std::set<int> open_fds;
  std::list<threads::Thread> conn_threads;

  class Sink : public events::Sink {
   public:
    explicit Sink(Impl* i) : impl_(i) {}
    void emit_all(std::string_view event, const json& payload) override {
      impl_->push(json{{"event", event}, {"payload", payload}});
    }
    void emit_to(std::string_view label, std::string_view event, const json& payload) override {
      // The overlay page, opened beside the main page, listens on the same stream.
      if (label == "main" || label == "crosshair-overlay") impl_->push(json{{"event", event}, {"payload", payload}});
    }

   private:
    // Not owned. stop() takes the sink out of the event system before the Impl goes away.
    Impl* impl_;
  };

  // The number is given under the lock, so queue order and numbering agree. Waiters are notified
  // after the lock is released, so they do not wake only to block on it.
  void push(json item) {
    {
      std::lock_guard lock(ev_mu);
      events.emplace_back(next_seq++, std::move(item));
      while (events.size() > kMaxQueuedEvents) events.pop_front();
    }
    ev_cv.notify_all();
  }

  // Waits until something newer than `after` exists, the server stops or the wait runs out. With
  // next_seq at 6 and `after` at 3 it returns at once with items 4 and 5 and "next" 5, which the
  // page sends as its next `after`.
  json poll(std::uint64_t after) {
    std::unique_lock lock(ev_mu);
    ev_cv.wait_for(lock, kPollWait, [&] { return stopping || next_seq - 1 > after; });
    json out = json::array();
    for (const auto& [seq, item] : events)
      if (seq > after) out.push_back(item);
    return json{{"next", next_seq - 1}, {"events", out}};
  }

  // Stands in for the window shell's plugin commands where there is no window. Only the few
  // handled here work; the rest fail with a text naming the command, unless a fixture answered
  // earlier in answer().
  Result<json> builtin_plugin(const std::string& cmd, const json& args) {
    if (cmd == "plugin:app|version") return json(VARO_APP_VERSION);
    if (cmd == "plugin:app|name") return json("VaroVodorez");
    // Nothing is kept per listener on this side, so there is nothing to remove.
    if (cmd == "plugin:event|unlisten") return json(nullptr);
    if (constexpr std::string_view kStore = "plugin:store|"; cmd.starts_with(kStore)) {
      // The arguments are passed on by name as raw JSON values. Arguments that are not an object
      // leave the set empty.
      commands::Args decoded;
      if (args.is_object())
        for (auto it = args.begin(); it != args.end(); ++it) decoded.set(it.key(), it.value());
      return stores.call(std::string_view(cmd).substr(kStore.size()), decoded);
    }
    if (cmd == "plugin:event|emit") {
      push(json{{"event", args.value("event", "")}, {"payload", args.value("payload", json(nullptr))}});
      return json(nullptr);
    }
    return fail(fmt::format("测试模式未提供该命令：{}", cmd));
  }

  // Tries a fixture first, then the plugin replies, then the dispatcher. With the fixture
  // {"value": 5}, an unbuilt command answers 5 while a built one still runs; adding "replace":
  // true makes the built one answer 5 too. It blocks the calling connection thread until the reply
  // or the time limit.
  Result<json> answer(const std::string& cmd, const json& args, std::map<std::string, std::string> headers) {
    const commands::CommandDef* def = registry.find(cmd);
    // True for a name the registry does not know as well as for one it lists without a bound
    // handler.
    const bool stub = !def || !def->bound;
    {
      // Held for the fixture lookup only. Commands run without it, so a slow one does not hold up
      // other connections' calls or fixture changes.
      std::lock_guard lock(mu);
      // A built command answers for itself, unless its fixture asks to stand in for it ("replace"):
      // views are tested against answers of outside services that no test can reach.
      if (fixtures.contains(cmd) && (stub || (fixtures[cmd].is_object() && fixtures[cmd].value("replace", false)))) {
        const json& f = fixtures[cmd];
        // An "error" key wins over "value", and an error that is not a string is sent as its JSON
        // text. A fixture with neither key answers null.
        if (f.is_object() && f.contains("error"))
          return fail(f["error"].is_string() ? f["error"].get<std::string>() : f["error"].dump());
        return f.is_object() && f.contains("value") ? f["value"] : json(nullptr);
      }
    }
    if (cmd.starts_with("plugin:")) return builtin_plugin(cmd, args);

    // Shared with the respond callback, because a reply may arrive after the time limit, when this
    // function has already returned.
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    app::CommandCall call;
    call.name = cmd;
    call.payload = args;
    call.window_label = "main";
    call.headers = std::move(headers);
    call.respond = [done](Result<json> r) { done->set_value(std::move(r)); };
    if (!dispatcher->invoke_handler(call)) return fail(app::command_not_found(cmd));
    if (answer.wait_for(kCommandWait) != std::future_status::ready) return fail(fmt::format("命令超时：{}", cmd));
    return answer.get();
  }

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // Invalid UTF-8 in a string is written as the replacement character; the default handling would
  // throw and the request would get no answer.
  static Response json_response(const Request& req, http::status status, const json& body) {
    Response res(status, req.version());
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return res;
  }

  // Does not throw on bad JSON but returns a discarded value, which also fails is_object(), so
  // either check in a caller rejects it.
  static json body_of(const Request& req) { return json::parse(req.body(), nullptr, false); }

  // Turns the callback-style preview handler into a blocking call. `preview_path` keeps its
  // leading slash and its query: "/streampreview/x?y=1" arrives here as "/x?y=1". A missing reply
  // becomes a 504 answer after the command wait.
  Response preview_response(const Request& req, const std::string& preview_path) {
    auto done = std::make_shared<std::promise<shell::SchemeResponse>>();
    auto answer = done->get_future();
    stream_preview::serve_stream_preview_path(app_handle, preview_path,
                                              [done](shell::SchemeResponse r) { done->set_value(std::move(r)); });
    if (answer.wait_for(kCommandWait) != std::future_status::ready)
      return json_response(req, http::status::gateway_timeout, json{{"ok", false}, {"error", "预览请求超时"}});
    auto r = answer.get();
    Response res(static_cast<http::status>(r.status), req.version());
    if (r.status == 200) res.set(http::field::content_type, r.mime);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    if (req.method() != http::verb::head) res.body() = std::move(r.body);
    return res;
  }

  static Response asset_response(const Request& req, const std::string& asset_path) {
    // Built once, on the first picture request, and shared by the later ones.
    static const ui::AssetScope scope = ui::build_app_config().asset_scope;
    auto r =
        app::asset_protocol::serve(scope, std::string(app::asset_protocol::kScheme) + "://localhost/" + asset_path);
    Response res(static_cast<http::status>(r.status), req.version());
    if (r.status == 200) res.set(http::field::content_type, r.mime);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.set(http::field::cache_control, "no-store");
    // A HEAD answer carries no body, so its length is set by hand; serve_connection skips
    // prepare_payload for HEAD.
    if (req.method() == http::verb::get) res.body() = std::move(r.body);
    else res.content_length(r.body.size());
    return res;
  }

  // The page's own files.
  static Response page_response(const Request& req, const std::string& target) {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return json_response(req, http::status::method_not_allowed, json{{"ok", false}, {"error", "不支持的请求方法"}});
    auto a = ui::assets::serve(target);
    Response res(static_cast<http::status>(a.status), req.version());
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.set(http::field::cache_control, "no-store");
    if (req.method() == http::verb::get) res.body() = std::move(a.body);
    else res.content_length(a.body.size());
    return res;
  }

  // HTTP errors are kept for malformed requests. A command that fails still answers 200, with "ok"
  // false and the error, so the page can tell a refused call from a broken one.
  Response invoke_response(const Request& req) {
    json b = body_of(req);
    if (b.is_discarded() || !b.is_object() || !b.contains("cmd") || !b["cmd"].is_string())
      return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", "命令格式无效"}});
    std::string cmd = b["cmd"].get<std::string>();
    json args = json::object();
    if (auto it = b.find("args"); it != b.end()) args = std::move(*it);  // a copy would recurse
    // Checked before the arguments are copied into the call list or handed on, since copying a
    // JSON value recurses once per level.
    if (auto e = commands::nesting_error(cmd, args))
      return json_response(req, http::status::ok, json{{"ok", false}, {"error", *e}});
    std::map<std::string, std::string> headers;
    if (b.contains("headers") && b["headers"].is_object())
      for (auto& [k, v] : b["headers"].items())
        if (v.is_string()) headers[k] = v.get<std::string>();
    {
      // Recorded before the command runs, so calls that fail or time out are listed too.
      std::lock_guard lock(mu);
      calls.push_back(json{{"cmd", cmd}, {"args", args}});
    }
    auto r = answer(cmd, args, std::move(headers));
    return json_response(req, http::status::ok,
                         r ? json{{"ok", true}, {"value", *r}} : json{{"ok", false}, {"error", r.error()}});
  }

  Response events_response(const Request& req, const std::string& target) {
    std::string after_text = query_value(target, "after");
    // Gives the current position without waiting, so a page that has just opened can start there
    // and skip what was queued earlier.
    if (after_text == "now") {
      std::lock_guard lock(ev_mu);
      return json_response(req, http::status::ok, json{{"next", next_seq - 1}, {"events", json::array()}});
    }
    std::uint64_t after = 0;
    // A missing or unreadable number leaves 0, which asks for everything still in the queue.
    try {
      after = std::stoull(after_text);
    } catch (...) {
    }
    return json_response(req, http::status::ok, poll(after));
  }

  // Merges into the existing fixtures instead of replacing them: {"a": null, "b": {"value": 1}}
  // removes the one for "a", sets the one for "b" and leaves the others. The depth is checked
  // first because the values are copied here and again when they answer.
  Response fixtures_response(const Request& req) {
    json b = body_of(req);
    if (!b.is_object() || commands::nested_deeper_than(b))
      return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", "夹具格式无效"}});
    std::lock_guard lock(mu);
    for (auto& [k, v] : b.items()) {
      if (v.is_null()) fixtures.erase(k);
      else fixtures[k] = v;
    }
    return json_response(req, http::status::ok, json{{"ok", true}});
  }

  // The program's clocks, moved on for cache ages and expiries: {"advanceMs": N} or
  // {"wallOffsetMs": N, "steadyOffsetMs": N}; answers the wall clock's offset.
  static Response clock_response(const Request& req) {
    json b = body_of(req);
    if (!b.is_object())
      return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", "时钟参数无效"}});
    if (b.contains("advanceMs") && b["advanceMs"].is_number_integer()) {
      test_seams::advance_clocks(std::chrono::milliseconds(b["advanceMs"].get<std::int64_t>()));
    } else if (b.contains("wallOffsetMs") && b["wallOffsetMs"].is_number_integer()) {
      // Without its own offset the steady clock gets the wall clock's: {"wallOffsetMs": 5000} sets
      // both to 5000 ms.
      std::int64_t steady = b.contains("steadyOffsetMs") && b["steadyOffsetMs"].is_number_integer()
                                ? b["steadyOffsetMs"].get<std::int64_t>()
                                : b["wallOffsetMs"].get<std::int64_t>();
      test_seams::set_clock_offsets(std::chrono::milliseconds(b["wallOffsetMs"].get<std::int64_t>()),
                                    std::chrono::milliseconds(steady));
    } else {
      return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", "时钟参数无效"}});
    }
    return json_response(req, http::status::ok,
                         json{{"ok", true}, {"wallOffsetMs", test_seams::wall_offset().count()}});
  }

  static Response emit_response(const Request& req) {
    json b = body_of(req);
    if (!b.is_object() || !b.contains("event") || !b["event"].is_string() || commands::nested_deeper_than(b))
      return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", "事件格式无效"}});
    // Goes through the program's event system rather than straight to push(), so it reaches the
    // page by the route the program's own events take.
    events::emit_all(b["event"].get<std::string>(), b.value("payload", json(nullptr)));
    return json_response(req, http::status::ok, json{{"ok", true}});
  }

  // Routes by path, with the query cut off. Pages, pictures and previews need no token, since a
  // browser loading a page or an image element cannot add a custom header; everything under
  // "/__varo/" does.
  Response handle(const Request& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    // The stream preview, as the window reaches it through its own scheme.
    if (constexpr std::string_view kPreview = "/streampreview/"; path.starts_with(kPreview))
      return preview_response(req, target.substr(kPreview.size() - 1));
    // Local pictures, as the window loads them through the asset scheme, within the same scope.
    if (constexpr std::string_view kAsset = "/asset/"; path.starts_with(kAsset))
      return asset_response(req, path.substr(kAsset.size()));
    if (!path.starts_with("/__varo/")) return page_response(req, target);

    // Checked ahead of the routes, so without the token an unknown interface answers 403 as well,
    // not 404.
    auto given = req.find("X-Varo-Token");
    if (given == req.end() || !same_token(given->value(), token))
      return json_response(req, http::status::forbidden, json{{"ok", false}, {"error", "测试令牌无效，拒绝访问"}});

    if (path == "/__varo/invoke" && req.method() == http::verb::post) return invoke_response(req);
    if (path == "/__varo/events" && req.method() == http::verb::get) return events_response(req, target);
    if (path == "/__varo/test/calls" && req.method() == http::verb::get) {
      std::lock_guard lock(mu);
      return json_response(req, http::status::ok, json{{"calls", calls}});
    }
    // Clears the recorded calls alone; fixtures, queued events and clock offsets stay as they are.
    if (path == "/__varo/test/reset" && req.method() == http::verb::post) {
      std::lock_guard lock(mu);
      calls = json::array();
      return json_response(req, http::status::ok, json{{"ok", true}});
    }
    if (path == "/__varo/test/fixtures" && req.method() == http::verb::post) return fixtures_response(req);
    if (path == "/__varo/test/clock" && req.method() == http::verb::post) return clock_response(req);
    if (path == "/__varo/test/emit" && req.method() == http::verb::post) return emit_response(req);
    // Also reached by a known path with the wrong method.
    return json_response(req, http::status::not_found, json{{"ok", false}, {"error", "未知的测试接口"}});
  }

  // A body over the limit gets its answer (413 with a text) rather than a silently closed
  // connection; the rest of what the client sends is read and dropped for a moment, so the
  // answer is not lost to a reset.
  static void refuse_too_large(tcp::socket& sock) {
    // Built by hand as HTTP/1.1 (11), because reading failed and there is no complete request to
    // take the version from.
    Response res(http::status::payload_too_large, 11);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = json{{"ok", false}, {"error", fmt::format("请求体过大：上限为 {} 字节", kBodyLimit)}}.dump();
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    // Closes the sending side alone, so the client sees the end of the answer while its remaining
    // data can still be read.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    timeval tv{2, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[65536];
    // Draining ends at about 192 MiB, twice the limit, however much more the client sends.
    for (std::size_t total = 0; total < 2 * kBodyLimit;) {
      std::size_t n = sock.read_some(asio::buffer(sink), ec);
      if (ec) break;
      total += n;
    }
  }

  void serve_connection(tcp::socket sock) {
    // Lives across requests, since a read may already have taken in the first bytes of the next
    // one. The parser is new each time because it handles a single message.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec == http::error::body_limit) {
        refuse_too_large(sock);
        break;
      }
      // The usual way out: the client has closed the connection, or stop() has shut the socket
      // down.
      if (ec) break;
      Request req = parser.release();
      Response res = handle(req);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body. For HEAD the body is empty, and this would overwrite
      // the length already set by page and asset answers with 0.
      if (req.method() != http::verb::head) res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive() || stopping) break;
    }
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  void accept_loop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor->accept(sock, ec);
      if (ec) {
        // stop() shuts the listening socket down to make accept fail; other failures are retried.
        if (stopping) break;
        continue;
      }
      int fd = sock.native_handle();
      std::lock_guard lock(conn_mu);
      // A connection accepted while the server is stopping is dropped here, and its socket closes
      // as it goes out of scope.
      if (stopping) break;
      open_fds.insert(fd);
      auto t =
          threads::spawn("serve-ui-conn", [this, fd, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
            serve_connection(std::move(*s));
            std::lock_guard l(conn_mu);
            open_fds.erase(fd);
          });
      if (t) conn_threads.push_back(std::move(*t));
    }
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->token = impl_->options.token.empty() ? fresh_token() : impl_->options.token;
  // The Impl is on the heap, so this pointer stays valid for as long as the server owns it.
  impl_->app_handle.owner = impl_.get();
}

Server::~Server() { stop(); }

// 0 until start() has bound the socket.
std::uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }

// The accept thread is started last, because requests may come in as soon as it runs; this is also
// why the fixtures can be set here without their lock. A failure at any step is returned as text.
Result<std::uint16_t> Server::start() {
  auto& d = *impl_;
  beast::error_code ec;
  auto addr = asio::ip::make_address(d.options.host, ec);
  if (ec || !addr.is_loopback()) return fail(fmt::format("只允许监听回环地址：{}", d.options.host));

  if (!d.options.fixtures.empty()) {
    std::ifstream in(d.options.fixtures);
    json f = json::parse(in, nullptr, false);
    if (!in || f.is_discarded() || !f.is_object())
      return fail(fmt::format("夹具文件无效：{}", d.options.fixtures.string()));
    d.fixtures = std::move(f);
  }

  app::register_all_commands(d.registry);
  runtime::start();
  // The crosshair's state as the app's start-up makes it (no window shell: no overlay window).
  crosshair::init_state(d.app_handle);
  d.dispatcher = std::make_unique<app::Dispatcher>(d.registry, d.app_handle);
  events::set_sink(std::make_shared<Impl::Sink>(&d));

  d.acceptor = std::make_unique<tcp::acceptor>(d.io);
  tcp::endpoint ep(addr, d.options.port);
  // Each step runs only if the one before it succeeded, so `ec` still holds the first error when
  // it is reported.
  d.acceptor->open(ep.protocol(), ec);
  if (!ec) d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor->bind(ep, ec);
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(
        fmt::format("监听 {}:{} 失败：{}", d.options.host, d.options.port, text::socket_error_text_with_detail(ec)));
  // Read back from the socket because port 0 lets the system choose one.
  d.port = d.acceptor->local_endpoint().port();
  auto t = threads::spawn("serve-ui", [&d] { d.accept_loop(); });
  if (!t) return fail("无法启动测试服务线程");
  d.accept_thread = std::move(*t);
  applog::log("info", "serve-ui", fmt::format("测试界面服务已启动：http://{}:{}/", d.options.host, d.port));
  return d.port;
}

// Does nothing if start() did not get as far as the accept thread, or on a second call, such as
// the destructor's after run(). The accept thread is joined first, so no connection can be added
// while the open ones are being shut down.
void Server::stop() {
  auto& d = *impl_;
  if (!d.accept_thread || d.stopping.exchange(true)) return;
  d.ev_cv.notify_all();
  ::shutdown(d.acceptor->native_handle(), SHUT_RDWR);
  d.accept_thread->join();
  std::list<threads::Thread> threads;
  {
    std::lock_guard lock(d.conn_mu);
    for (int fd : d.open_fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins below happen without conn_mu: each connection thread takes that lock
    // as it ends, and joining while holding it would deadlock.
    threads.swap(d.conn_threads);
  }
  // A thread in the middle of a command leaves only when answer() returns, so this can last as
  // long as the command wait.
  for (auto& t : threads) t.join();
  // Comes after the joins, because connection threads run commands against these states.
  d.app_handle.states().close();
  beast::error_code ec;
  d.acceptor->close(ec);
  events::set_sink(nullptr);
}

// Splits at the last colon, so "[::1]:8080" gives the host "::1" and the port 8080. Whether the
// host is an address at all is left to start().
Result<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("监听地址无效：{}", text));
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text(text.substr(colon + 1));
  // The order matters: at most five characters, all digits, means stoul sees no more than 99999
  // and cannot throw, and the range check then refuses anything above 65535. Port 0 is accepted.
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535)
    return fail(fmt::format("监听地址无效：{}", text));
  return std::pair{host, static_cast<std::uint16_t>(std::stoul(port_text))};
}

// Returns 2 for bad arguments, 1 when the server cannot start and 0 after a signal has ended it.
// The address may stand before or after the options.
int run(const std::vector<std::string>& args) {
  Options opt;
  bool have_listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option given last, without its value, does not match here and is treated as an address or
    // a usage error.
    if (args[i] == "--fixtures" && i + 1 < args.size()) {
      opt.fixtures = args[++i];
    } else if (args[i] == "--token" && i + 1 < args.size()) {
      opt.token = args[++i];
    } else if (!have_listen) {
      auto l = parse_listen(args[i]);
      if (!l) {
        std::fprintf(stderr, "%s\n", l.error().c_str());
        return 2;
      }
      std::tie(opt.host, opt.port) = *l;
      have_listen = true;
    } else {
      std::fprintf(stderr, "用法：--serve-ui HOST:PORT [--fixtures 文件] [--token 令牌]\n");
      return 2;
    }
  }
  if (!have_listen) {
    std::fprintf(stderr, "用法：--serve-ui HOST:PORT [--fixtures 文件] [--token 令牌]\n");
    return 2;
  }

  // Signals are taken by sigwait below, never by a handler on some other thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Done before the server creates its threads, since new threads inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Server server(opt);
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
  json line{{"url", fmt::format("http://{}:{}/", host, *port)}, {"port", *port}, {"token", server.token()}};
  // Printed after start() has succeeded, so whoever reads this line can connect at once with the
  // real port and token.
  std::printf("VARO_SERVE_UI %s\n", line.dump().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  // The connection threads, which run commands, are joined here before the runtime is stopped.
  server.stop();
  runtime::stop();
  return 0;
}

}  // namespace varo::app::serve_ui

#endif  // VARO_TEST_BUILD
