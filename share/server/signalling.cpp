#include "share/server/signalling.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/applog.hpp"
#include "core/async.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "share/publishing/sdp_text.hpp"
#include "share/publishing/webrtc_peer.hpp"

namespace varo::share::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::server";

json error_message(std::string text) { return json{{"type", "error"}, {"message", std::move(text)}}; }

// A JSON text as the log shows it: cut to a number of characters.
std::string cut(std::string_view s) { return std::string(varo::text::first_chars(s, kDiagTextLimit)); }

using Socket = websocket::stream<beast::tcp_stream>;

// Writes of one socket, the replies and the keepalive pings, go out one at a time.
struct WriteGate {
  bool busy = false;
  async::Notify freed;
  runtime::Task<void> lock() {
    while (busy) co_await freed.wait();
    busy = true;
  }
  void unlock() {
    busy = false;
    freed.notify_one();
  }
};

runtime::Task<Status> send_signal(Socket& ws, WriteGate& gate, const json& message) {
  const std::string text = signal_text(message);
  co_await gate.lock();
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  gate.unlock();
  if (ec) co_return fail("发送信令消息失败：" + text::socket_error_text_with_detail(ec));
  co_return Status{};
}

// Closes the socket from this side with a close frame the page reads.
// A page that does not answer it within a second is gone; the socket ends all the same.
runtime::Task<void> close_socket(Socket& ws, WriteGate& gate, websocket::close_code code, std::string_view reason) {
  using namespace asio::experimental::awaitable_operators;
  co_await gate.lock();
  asio::steady_timer limit(co_await asio::this_coro::executor, 1s);
  auto r = co_await (ws.async_close(websocket::close_reason(code, reason), asio::as_tuple(asio::use_awaitable)) ||
                     limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  gate.unlock();
  ignore_failure(r.index() == 0 && !std::get<0>(std::get<0>(r)), "share",
                 "a page that cannot take the close frame is gone already");
}

runtime::Task<Status> reader(Socket& ws, WriteGate& gate, SignalHandler& handler, bool& said_goodbye) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // A close frame is the page itself leaving (closed, reloaded, or starting over): a lost
    // connection sends none, and its media may still be flowing. A page that reloads can be gone
    // before the server's side of the closing is over; the read then ends with the reset that
    // meets it, but the page's reason is in.
    if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) said_goodbye = true;
    // A page that closes or reloads ends its socket in any of these ways; none is a fault.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::not_connected ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      co_return Status{};
    if (ec == asio::error::operation_aborted) co_return fail(std::string(kSignallingStopped));
    if (ec) co_return fail("读取信令消息失败：" + text::socket_error_text_with_detail(ec));
    if (!ws.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    const std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    SignalAction action = co_await handler.on_text(message);
    if (!action.reply) continue;
    Status sent = co_await send_signal(ws, gate, *action.reply);
    if (action.end_after) {
      // Closed in order, so the page reads the refusal as the end, not as a broken line.
      if (sent) co_await close_socket(ws, gate, websocket::close_code::normal, "refused");
      co_return sent;
    }
    if (!sent && !action.ignore_send_failure) co_return sent;
  }
}

runtime::Task<Status> pinger(Socket& ws, WriteGate& gate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kKeepalive);
    co_await timer.async_wait(asio::use_awaitable);
    co_await gate.lock();
    auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    gate.unlock();
    // A peer that cannot take a ping is gone: the server logs it like a close.
    if (ec) co_return Status{};
  }
}

// The socket's own ends: the share ended, nothing it brought is left, or it brought nothing.
runtime::Task<Status> watch_viewers(Socket& ws, WriteGate& gate, const SignalHandler& handler,
                                    std::shared_ptr<SharePublisherState> state) {
  const auto tick = std::clamp<std::chrono::milliseconds>(state->connect_bound / 4, 10ms, 1s);
  for (;;) {
    if (state->ended.load()) {
      json notice = error_message(std::string(kShareEnded));
      notice["retry"] = false;
      notice["ended"] = true;
      Status told = co_await send_signal(ws, gate, notice);
      if (told) co_await close_socket(ws, gate, websocket::close_code::going_away, "share ended");
      co_return fail(std::string(kSignallingStopped));
    }
    if (!handler.offering()) {
      const auto& own = handler.own_viewers();
      const bool idle = own.empty()
                            ? std::chrono::steady_clock::now() >= handler.last_offer_end() + state->connect_bound
                            : !publisher::any_viewer_left(*state, {own.begin(), own.end()});
      if (idle) {
        VARO_LOG("info", kModule, "[share] 信令连接{}，由本端关闭",
                 own.empty() ? "一直没有发来 offer" : "的观众都已移出观众表");
        co_await close_socket(ws, gate, websocket::close_code::normal, "no viewer");
        co_return Status{};
      }
    }
    const bool woken = co_await state->ended_signal->wait_for(tick);
    (void)woken;
  }
}

}  // namespace

std::string signal_text(const json& message) {
  // nlohmann keeps object members ordered by name.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool LineLimit::admit(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < 1s) {
    ++skipped_;
    return false;
  }
  last_ = now;
  return true;
}

std::string LineLimit::skipped_note() {
  std::string note = skipped_ ? fmt::format("（此前 {} 条过密回报未记）", skipped_) : "";
  skipped_ = 0;
  return note;
}

void SignalHandler::visibility(const json& msg) {
  // A page sending reports in a loop must not flood the log: its lines go at the diagnostics' rate,
  // while every report still takes effect.
  auto line = [&](const std::string& text) {
    if (!visibility_lines_.admit(std::chrono::steady_clock::now())) return;
    VARO_LOG("info", kModule, "{}{}", text, visibility_lines_.skipped_note());
  };
  auto hidden = msg.find("hidden");
  if (hidden == msg.end() || !hidden->is_boolean()) {
    line(fmt::format("viewerVisibility 缺少 hidden 字段，忽略：{}", cut(signal_text(msg))));
    return;
  }
  std::optional<std::uint64_t> id;
  if (auto v = msg.find("viewerId"); v != msg.end()) {
    if (v->is_number_unsigned()) id = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      id = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  // A page may only change the viewers it created itself; without an id that is its latest one.
  if (!id) id = latest_own_;
  if (!id) {
    line("viewerVisibility 本连接还没有观众，忽略");
    return;
  }
  if (!own_viewers_.contains(*id)) {
    line(fmt::format("viewerVisibility 观众 #{} 不是本连接创建的，忽略", *id));
    return;
  }
  const bool h = hidden->get<bool>();
  const auto changed = publisher::change_viewer_hidden(*state_, *id, h);
  if (!changed.found)
    line(fmt::format("viewerVisibility 观众 #{} 已被摘除（hidden {}），忽略", *id, h ? "true" : "false"));
  else if (changed.changed && h)
    line(fmt::format("[share] 观众 #{} 页面被浏览器判为后台，暂停视频发送（音频继续）", *id));
  else if (changed.changed) line(fmt::format("[share] 观众 #{} 页面回到前台，恢复视频发送（等自然关键帧 ≤1 秒）", *id));
}

void SignalHandler::diagnostics(const json& msg) {
  // A page sending reports in a loop must not flood the log: one line a second per socket.
  if (!diag_lines_.admit(std::chrono::steady_clock::now())) return;
  auto event = msg.find("event");
  auto summary = msg.find("summary");
  const std::string e = event != msg.end() && event->is_string() ? cut(event->get<std::string>()) : "unknown";
  const std::string s = summary != msg.end() && summary->is_string() ? cut(summary->get<std::string>()) : "";
  VARO_LOG("info", kModule, "[share] 观众诊断回报（尽力归号 #{}）：{} {}{}", publisher::latest_viewer_id(*state_), e, s,
           diag_lines_.skipped_note());
}

runtime::Task<SignalAction> SignalHandler::on_text(std::string_view text) {
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded()) {
    // The peer is told where its text broke, in Chinese; the parser's own words go to the log.
    std::string why = "无法解析";
    try {
      [[maybe_unused]] const json strict = json::parse(text);
    } catch (const json::exception& e) {
      if (const auto* at = dynamic_cast<const json::parse_error*>(&e))
        why = fmt::format("第 {} 个字节处无法解析", at->byte);
      VARO_LOG("info", kModule, "{}", text::with_detail("[share] 信令消息不是合法 JSON", e.what()));
    }
    co_return SignalAction{error_message(fmt::format("信令消息不是合法 JSON：{}", why)), true, false};
  }
  std::string type;
  if (msg.is_object())
    if (auto t = msg.find("type"); t != msg.end() && t->is_string()) type = t->get<std::string>();

  if (type == "offer") {
    std::string sdp;
    if (auto s = msg.find("sdp"); s != msg.end() && s->is_string()) sdp = s->get<std::string>();
    bool opus = false;
    if (auto a = msg.find("audioCodecs"); a != msg.end() && a->is_array())
      for (const auto& c : *a) opus |= c.is_string() && c.get<std::string>() == "opus";
    if (own_viewers_.size() >= kMaxPeersPerSocket) {
      const std::string full = fmt::format("本连接的观众数已达上限（{} 个），请刷新页面重新连接", kMaxPeersPerSocket);
      publisher::note_refusal(*state_, full, sdp);
      co_return SignalAction{error_message(full), false, true};
    }
    offering_ = true;
    auto created = co_await publisher::create_viewer_peer(state_, sdp, opus);
    offering_ = false;
    last_offer_end_ = std::chrono::steady_clock::now();
    if (!created) {
      publisher::note_refusal(*state_, created.error(), sdp);
      json refusal = error_message(created.error());
      // The page stops retrying: the same browser would be refused again.
      if (publisher::is_lasting_refusal(created.error())) refusal["retry"] = false;
      co_return SignalAction{std::move(refusal), false, true};
    }
    own_viewers_.insert(created->viewer_id);
    latest_own_ = created->viewer_id;
    co_return SignalAction{json{{"type", "answer"}, {"sdp", created->answer_sdp}, {"viewerId", created->viewer_id}},
                           false, false};
  }
  if (type == "viewerDiag") {
    diagnostics(msg);
    co_return SignalAction{};
  }
  if (type == "viewerVisibility") {
    visibility(msg);
    co_return SignalAction{};
  }
  if (type == "ping") co_return SignalAction{json{{"type", "pong"}}, false, false};
  co_return SignalAction{error_message(fmt::format("不支持的信令类型：{}", type)), false, false};
}

runtime::Task<Status> run_signalling(asio::ip::tcp::socket stream, std::shared_ptr<SharePublisherState> state,
                                     std::chrono::steady_clock::time_point handshake_deadline) {
  Socket ws(beast::tcp_stream(std::move(stream)));
  ws.read_message_max(kMaxSignalMessage);
  ws.write_buffer_bytes(kSignalWriteBuffer);
  ws.auto_fragment(false);
  websocket::stream_base::timeout limits{};
  const auto now = std::chrono::steady_clock::now();
  // The whole request head, the upgrade included, has to arrive within the same bound as a page's.
  limits.handshake_timeout =
      handshake_deadline > now
          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_deadline - now)
          : std::chrono::steady_clock::duration(1ms);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("WebSocket 握手失败：" + text::socket_error_text_with_detail(ec));
  VARO_LOG("info", kModule, "[share] 信令已连接（握手完成）");

  WriteGate gate;
  SignalHandler handler(state);
  bool said_goodbye = false;
  using namespace asio::experimental::awaitable_operators;
  auto ended =
      co_await (reader(ws, gate, handler, said_goodbye) || pinger(ws, gate) || watch_viewers(ws, gate, handler, state));
  const std::vector<std::uint64_t> own(handler.own_viewers().begin(), handler.own_viewers().end());
  // However the socket ended, a viewer of it that has not connected has nobody left to join it.
  publisher::signalling_ended(*state, own);
  if (said_goodbye && !own.empty()) co_await publisher::retire_viewers(state, own);
  co_return std::visit([](Status s) { return s; }, std::move(ended));
}

}  // namespace varo::share::server
