// fakeworld: the outside world for tests. One local HTTP and HTTPS server that answers for every
// outside service of the program from fixture files, with faults on request.
//
//   fakeworld --fixtures DIR [--bind 127.0.0.1] [--http-port N] [--https-port N --cert PEM --key PEM]
//
// Prints "fakeworld http=PORT https=PORT" on standard output once it listens (port 0 picks a free
// one). A request is answered from DIR/<host>/<path>, else DIR/<path> (a path ending in '/' reads
// "index.html"). Faults come from query parameters of the request, or from rules stored for a path:
//   fw_status=N        answer with that status
//   fw_delay_ms=N      wait before answering
//   fw_hang=1          never answer (the connection stays open)
//   fw_reset=1         reset the connection instead of answering
//   fw_reset_body=1    send the headers and half of the body, then reset
//   fw_size=N          a body of N bytes with that Content-Length
//   fw_chunked_size=N  a chunked body of N bytes
//   fw_body=TEXT       the body text; fw_type=TYPE its Content-Type
//   fw_gzip=1 / fw_br=1  compress the body (Content-Encoding gzip / br)
//   fw_charset=gbk     send the body encoded in GBK, named in the Content-Type
//   fw_block=1         an anti-bot block page (403)
//   fw_chunk_delay_ms=N  send the body in blocks of 64 KiB with a pause of N ms before each
//   fw_store=1         a PUT's body is kept for the path and answered to later GETs (before the
//                      first PUT the rule's other parameters answer); a body that is a JSON object
//                      with a text "payload" is kept as a record {"revision","updated_at","payload"}
//                      and the PUT is answered {"revision":N}, N counting the PUTs of the path
//   fw_length=N        announce a Content-Length of N, send no body and close the connection
// A CONNECT request (from a proxy placed in front of the world) is answered with TLS inside the tunnel.
// Answers by request: a file "PATH.fw.json" beside the fixture (DIR/<host>/ or DIR/; for a path
// ending in '/', "index.fw.json") holds {"rules":[…]}; the first rule whose conditions all hold
// answers the request, else the plain fixture does. Conditions: "method"; "query" (an object of
// parameters the request must carry with these values, "*" for any value); "headers" (an object:
// a text the header must contain, or null when it must be absent); "times" (the rule answers its
// first N matches only). Answer: "file" (beside the index), "body" or "json" (a JSON value sent
// as text), "status", "type", "set_headers" (an object of header names to a text or a list of
// texts, e.g. several Set-Cookie lines), and any fw_ fault parameter.
// Types follow the file's ending (.json .html .m3u8 .ts .png .jpg .webp .gif .zip, else text).
// Control paths: /_fw/echo (the request as JSON), /_fw/requests (every request seen, as JSON, each
// saying whether it came over TLS), /_fw/stats (connections held open by fw_hang, and the peak
// number of requests in flight at once per path and, under "*", in all), /_fw/set?path=P&fw_...=... (rules for path P),
// /_fw/set?prefix=P&fw_...=... (rules for every path starting with P that has no rule of its own),
// /_fw/clear (forget rules, requests, rule counts and peaks).
#include <brotli/encode.h>
#include <iconv.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <zlib.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
// Ordered, so a request record shows its headers in the order they were sent.
using json = nlohmann::ordered_json;

namespace {

fs::path g_fixtures;
std::map<std::string, std::map<std::string, std::string>> g_rules;  // path -> fault params
// Path prefix -> fault params, for paths not known in advance; the longest prefix wins.
std::map<std::string, std::map<std::string, std::string>> g_prefix_rules;
json g_requests = json::array();
struct StoredBody {
  std::string body;
  long long revision = 0;
};
std::map<std::string, StoredBody> g_stored;                // path -> what its last PUT left (fw_store)
int g_hanging = 0;                                         // connections held open by fw_hang right now
std::map<std::string, int> g_in_flight, g_peak_in_flight;  // per path
std::map<std::string, int> g_rule_uses;                    // "index file#rule" -> matches so far

// Counts a request as in flight, for its path and under "*" for all paths, while it is answered.
struct InFlight {
  std::string path;
  explicit InFlight(std::string p) : path(std::move(p)) {
    for (const std::string& k : {path, std::string("*")}) {
      int now = ++g_in_flight[k];
      auto& peak = g_peak_in_flight[k];
      if (now > peak) peak = now;
    }
  }
  ~InFlight() {
    --g_in_flight[path];
    --g_in_flight["*"];
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};
asio::ssl::context* g_tls = nullptr;

std::string gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string to_gbk(const std::string& in) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string src = in, out(in.size() * 2 + 16, '\0');
  char* ip = src.data();
  size_t il = src.size();
  char* op = out.data();
  size_t ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  out.resize(out.size() - ol);
  iconv_close(cd);
  return out;
}

std::optional<std::string> read_fixture(const std::string& host, std::string path) {
  if (path.empty() || path.back() == '/') path += "index.html";
  if (path.find("..") != std::string::npos) return std::nullopt;
  for (const fs::path& candidate : {g_fixtures / host / path.substr(1), g_fixtures / path.substr(1)}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    std::ifstream in(candidate, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return std::nullopt;
}

std::string guess_type(const std::string& path) {
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".ts")) return "video/mp2t";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".jpg") || path.ends_with(".jpeg")) return "image/jpeg";
  if (path.ends_with(".webp")) return "image/webp";
  if (path.ends_with(".gif")) return "image/gif";
  if (path.ends_with(".html") || path.ends_with("/")) return "text/html";
  if (path.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
  if (path.ends_with(".zip")) return "application/zip";
  return "text/plain";
}

std::optional<std::string> read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RuleAnswer {
  std::optional<std::string> body;
  std::optional<unsigned> status;
  std::optional<std::string> type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> fault;
};

std::optional<RuleAnswer> match_rule(const std::string& host, std::string path,
                                     const http::request<http::string_body>& req,
                                     const std::map<std::string, std::string>& query) {
  if (path.find("..") != std::string::npos) return std::nullopt;
  std::string index_name = (path.empty() || path.back() == '/') ? path + "index.fw.json" : path + ".fw.json";
  for (const fs::path& index : {g_fixtures / host / index_name.substr(1), g_fixtures / index_name.substr(1)}) {
    auto text = read_file(index);
    if (!text) continue;
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded()) {
      std::cerr << "fakeworld: unreadable rule file " << index << std::endl;
      return std::nullopt;
    }
    const json rules = doc.is_array() ? doc : doc.value("rules", json::array());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const json& r = rules[i];
      if (!r.is_object()) continue;
      if (r.contains("method") && r["method"].get<std::string>() != std::string(req.method_string())) continue;
      bool ok = true;
      const json want_query = r.value("query", json::object());
      const json want_headers = r.value("headers", json::object());
      for (auto& [k, v] : want_query.items()) {
        auto it = query.find(k);
        if (it == query.end() || (v.get<std::string>() != "*" && it->second != v.get<std::string>())) ok = false;
      }
      for (auto& [k, v] : want_headers.items()) {
        auto it = req.find(k);
        if (v.is_null()) {
          if (it != req.end()) ok = false;
        } else if (it == req.end() || std::string(it->value()).find(v.get<std::string>()) == std::string::npos) {
          ok = false;
        }
      }
      if (!ok) continue;
      std::string use_key = index.string() + "#" + std::to_string(i);
      if (r.contains("times") && g_rule_uses[use_key] >= r["times"].get<int>()) continue;
      ++g_rule_uses[use_key];
      RuleAnswer a;
      if (r.contains("file")) {
        a.body = read_file(index.parent_path() / r["file"].get<std::string>());
        if (!a.body) a.status = 404;
        a.type = guess_type(r["file"].get<std::string>());
      }
      if (r.contains("body")) a.body = r["body"].get<std::string>();
      if (r.contains("json")) {
        a.body = r["json"].dump();
        a.type = "application/json";
      }
      if (r.contains("status")) a.status = r["status"].get<unsigned>();
      if (r.contains("type")) a.type = r["type"].get<std::string>();
      const json set_headers = r.value("set_headers", json::object());
      for (auto& [k, v] : set_headers.items()) {
        if (v.is_array()) {
          for (auto& line : v) a.headers.emplace_back(k, line.get<std::string>());
        } else {
          a.headers.emplace_back(k, v.get<std::string>());
        }
      }
      for (auto& [k, v] : r.items())
        if (k.starts_with("fw_")) a.fault[k] = v.is_string() ? v.get<std::string>() : v.dump();
      return a;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

const char* reason(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Status" : r.data();
}

template <class Stream>
void reset(Stream& stream) {
  auto& sock = beast::get_lowest_layer(stream).socket();
  linger lg{1, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  boost::system::error_code ec;
  sock.close(ec);
}

template <class Stream>
asio::awaitable<bool> write_raw(Stream& stream, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// fw_store: keeps a PUT's body, or answers a GET with what was kept; false when it does not answer.
bool stored_answer(const std::string& path, const http::request<http::string_body>& req, unsigned& status,
                   std::string& body, std::string& type) {
  if (req.method() == http::verb::put) {
    auto& kept = g_stored[path];
    ++kept.revision;
    auto doc = json::parse(req.body(), nullptr, false);
    if (!doc.is_discarded() && doc.is_object() && doc.contains("payload") && doc["payload"].is_string()) {
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      kept.body = json{{"revision", kept.revision}, {"updated_at", now}, {"payload", doc["payload"]}}.dump();
      body = json{{"revision", kept.revision}}.dump();
      type = "application/json";
    } else {
      kept.body = req.body();
      body.clear();
      type = "text/plain";
    }
    status = 200;
    return true;
  }
  auto it = g_stored.find(path);
  if (req.method() != http::verb::get || it == g_stored.end()) return false;
  status = 200;
  body = it->second.body;
  type = "application/json";
  return true;
}

// Answers one request; false when the connection is done.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, const http::request<http::string_body>& req) {
  std::string target(req.target());
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) parsed = boost::urls::parse_absolute_uri(target);
  std::string path = parsed ? std::string(parsed->path()) : target;
  std::map<std::string, std::string> q;
  if (parsed)
    for (auto p : parsed->params()) q[std::string(p.key)] = std::string(p.value);
  std::string host(req[http::field::host]);
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);

  json headers = json::object();
  for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
  json record = {{"method", std::string(req.method_string())},
                 {"target", target},
                 {"path", path},
                 {"host", host},
                 {"headers", headers},
                 {"body", req.body()},
                 {"tls", !std::is_same_v<Stream, beast::tcp_stream>}};
  std::optional<InFlight> in_flight;
  if (!path.starts_with("/_fw/")) in_flight.emplace(path);
  std::optional<RuleAnswer> ruled;
  if (!path.starts_with("/_fw/")) ruled = match_rule(host, path, req, q);

  // Control requests carry fault parameters for others; they never suffer them.
  std::map<std::string, std::string> fault;
  if (!path.starts_with("/_fw/")) {
    if (auto it = g_rules.find(path); it != g_rules.end()) {
      fault = it->second;
    } else {
      std::size_t best = 0;
      for (const auto& [prefix, rule] : g_prefix_rules)
        if (path.starts_with(prefix) && prefix.size() >= best) best = prefix.size(), fault = rule;
    }
    if (ruled)
      for (auto& [k, v] : ruled->fault) fault[k] = v;
    for (auto& [k, v] : q)
      if (k.starts_with("fw_")) fault[k] = v;
  }
  auto has = [&](const char* k) { return fault.count(k) > 0; };
  auto num = [&](const char* k) { return has(k) ? std::strtoull(fault[k].c_str(), nullptr, 10) : 0ULL; };

  unsigned status = 200;
  std::string body, type = guess_type(path);
  bool found = true;
  if (path == "/_fw/echo") {
    body = record.dump();
    type = "application/json";
  } else if (path == "/_fw/requests") {
    body = g_requests.dump();
    type = "application/json";
  } else if (path == "/_fw/set") {
    auto& rule = q.count("prefix") ? g_prefix_rules[q["prefix"]] : g_rules[q["path"]];
    for (auto& [k, v] : q)
      if (k.starts_with("fw_")) rule[k] = v;
    body = "ok";
  } else if (path == "/_fw/stats") {
    body = json{{"hanging", g_hanging}, {"peak_in_flight", g_peak_in_flight}}.dump();
    type = "application/json";
  } else if (path == "/_fw/clear") {
    g_rules.clear();
    g_prefix_rules.clear();
    g_requests = json::array();
    g_rule_uses.clear();
    g_peak_in_flight.clear();
    g_stored.clear();
    body = "ok";
  } else {
    g_requests.push_back(record);
    if (ruled) {
      body = ruled->body.value_or("");
      if (ruled->type) type = *ruled->type;
      if (ruled->status) status = *ruled->status;
      found = true;
    } else if (auto f = read_fixture(host, path)) {
      body = *f;
    } else {
      found = false;
    }
  }
  const bool kept = has("fw_store") && !path.starts_with("/_fw/") && stored_answer(path, req, status, body, type);
  if (!kept) {
    if (has("fw_body")) {
      body = fault["fw_body"];
      found = true;
    }
    if (has("fw_type")) type = fault["fw_type"];
    if (!found) {
      status = 404;
      body = "not found";
      type = "text/plain";
    }
    if (has("fw_status")) status = static_cast<unsigned>(num("fw_status"));
  }
  if (has("fw_block")) {
    status = 403;
    type = "text/html";
    body = "<html><body><h1>You've Been Blocked</h1></body></html>";
  }

  auto ex = co_await asio::this_coro::executor;
  if (auto ms = num("fw_delay_ms")) {
    asio::steady_timer t(ex, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (has("fw_hang")) {
    // Hold the connection until the client gives up.
    ++g_hanging;
    char b[256];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    --g_hanging;
    co_return false;
  }
  if (has("fw_reset")) {
    reset(stream);
    co_return false;
  }
  if (has("fw_size")) body.assign(num("fw_size"), 'x');

  std::string encoding;
  if (has("fw_charset")) {
    body = to_gbk(body);
    type += "; charset=" + fault["fw_charset"];
  }
  if (has("fw_gzip")) {
    body = gzip(body);
    encoding = "gzip";
  } else if (has("fw_br")) {
    body = brotli(body);
    encoding = "br";
  }

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: " + type + "\r\n";
  if (ruled)
    for (const auto& [name, value] : ruled->headers) head += name + ": " + value + "\r\n";
  if (!encoding.empty()) head += "Content-Encoding: " + encoding + "\r\n";
  if (has("fw_chunked_size")) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!co_await write_raw(stream, head)) co_return false;
    auto left = num("fw_chunked_size");
    const std::string block(16384, 'y');
    while (left > 0) {
      auto n = std::min<unsigned long long>(left, block.size());
      std::ostringstream chunk;
      chunk << std::hex << n << "\r\n" << block.substr(0, n) << "\r\n";
      if (!co_await write_raw(stream, chunk.str())) co_return false;
      left -= n;
    }
    co_return co_await write_raw(stream, "0\r\n\r\n");
  }
  if (has("fw_length")) {
    co_await write_raw(stream, head + "Content-Length: " + std::to_string(num("fw_length")) + "\r\n\r\n");
    co_return false;
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (has("fw_reset_body")) {
    co_await write_raw(stream, head + body.substr(0, body.size() / 2));
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    reset(stream);
    co_return false;
  }
  if (!co_await write_raw(stream, head)) co_return false;
  if (req.method() == http::verb::head) co_return req.keep_alive();
  if (auto pause = num("fw_chunk_delay_ms")) {
    for (std::size_t off = 0; off < body.size(); off += 65536) {
      asio::steady_timer t(ex, std::chrono::milliseconds(pause));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!co_await write_raw(stream, body.substr(off, 65536))) co_return false;
    }
    co_return req.keep_alive();
  }
  if (!co_await write_raw(stream, body)) co_return false;
  co_return req.keep_alive();
}

template <class Stream>
asio::awaitable<void> serve(Stream stream);

// A proxy in front of the world asks for a tunnel: the world answers TLS inside it itself.
asio::awaitable<void> tunnel(beast::tcp_stream stream) {
  if (!g_tls) co_return;
  static const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!co_await write_raw(stream, ok)) co_return;
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *g_tls);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve(std::move(tls));
}

template <class Stream>
asio::awaitable<void> serve(Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (parser.get().method() == http::verb::connect) {
        co_await tunnel(std::move(stream));
        co_return;
      }
    }
    bool more = false;
    try {
      more = co_await answer(stream, parser.get());
    } catch (const std::exception& e) {
      std::cerr << "fakeworld: " << e.what() << std::endl;
    }
    if (!more) co_return;
  }
}

asio::awaitable<void> accept_plain(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(beast::tcp_stream(std::move(sock))), asio::detached);
  }
}

asio::awaitable<void> serve_tls(tcp::socket sock, asio::ssl::context& ctx) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ctx);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve(std::move(stream));
}

asio::awaitable<void> accept_tls(tcp::acceptor acceptor, asio::ssl::context& ctx) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(sock), ctx), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A test that crashes must not leave its world running.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::string bind = "127.0.0.1", cert, key;
  int http_port = 0, https_port = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--fixtures") g_fixtures = v;
    else if (a == "--bind") bind = v;
    else if (a == "--http-port") http_port = std::atoi(v.c_str());
    else if (a == "--https-port") https_port = std::atoi(v.c_str());
    else if (a == "--cert") cert = v;
    else if (a == "--key") key = v;
  }
  auto address = asio::ip::make_address(bind);
  if (!address.is_loopback()) {
    std::cerr << "fakeworld: loopback addresses only" << std::endl;
    return 2;
  }
  asio::io_context io;
  tcp::acceptor plain(io, tcp::endpoint(address, static_cast<unsigned short>(http_port)));
  int plain_port = plain.local_endpoint().port();
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  std::optional<tcp::acceptor> tls;
  int tls_port = 0;
  if (https_port >= 0) {
    ctx.use_certificate_chain_file(cert);
    ctx.use_private_key_file(key, asio::ssl::context::pem);
    tls.emplace(io, tcp::endpoint(address, static_cast<unsigned short>(https_port)));
    tls_port = tls->local_endpoint().port();
    g_tls = &ctx;
  }
  asio::co_spawn(io, accept_plain(std::move(plain)), asio::detached);
  if (tls) asio::co_spawn(io, accept_tls(std::move(*tls), ctx), asio::detached);
  std::cout << "fakeworld http=" << plain_port << " https=" << tls_port << std::endl;
  io.run();
}
