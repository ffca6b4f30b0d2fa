#include "account/api_client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/applog.hpp"
#include "core/async.hpp"
#include "core/error_detail.hpp"
#include "core/guarded.hpp"
#include "core/ignore.hpp"
#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "net/exchange.hpp"
#include "net/proxy.hpp"
#include "net/route_fetch.hpp"

namespace varo::account {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "varo_vodorez_lib::account";

void log(std::string_view level, std::string message) { applog::log(level, applog::short_target(kTarget), message); }

// ---- the address cache ---------------------------------------------------------------------------

struct CachedAddresses {
  std::string key;
  std::chrono::steady_clock::time_point at;
  std::vector<tcp::endpoint> list;
};

Guarded<std::optional<CachedAddresses>>& address_cache() {
  static auto* c = new Guarded<std::optional<CachedAddresses>>();
  return *c;
}
std::atomic<std::size_t> g_probe_runs{0};

struct FreeAddrinfo {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// The system resolver's answer for host:port; the resolver's error text on failure.
Result<std::vector<tcp::endpoint>> system_resolve(const std::string& host, std::uint16_t port) {
#ifdef VARO_TEST_BUILD
  // VARO_TEST_RESOLVE="host=127.0.0.2:P,127.0.0.3:P" answers for that host with loopback addresses.
  if (const char* fake = std::getenv("VARO_TEST_RESOLVE"); fake && *fake) {
    std::string_view table(fake);
    auto eq = table.find('=');
    if (eq != std::string_view::npos && text::iequals_ascii(text::trim_ascii(table.substr(0, eq)), host)) {
      std::vector<tcp::endpoint> out;
      std::string_view rest = table.substr(eq + 1);
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto entry = text::trim_ascii(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        auto colon = entry.rfind(':');
        if (colon == std::string::npos) continue;
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(entry.substr(0, colon), ec);
        if (ec || !addr.is_loopback()) continue;
        out.emplace_back(addr, static_cast<std::uint16_t>(std::strtoul(entry.substr(colon + 1).c_str(), nullptr, 10)));
      }
      if (out.empty()) return fail("测试解析表中没有可用的回环地址");
      return out;
    }
  }
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, FreeAddrinfo> held(raw);
  if (rc != 0)
    return fail(text::with_detail("无法解析账号服务器的地址：请检查网络连接与 DNS 设置", ::gai_strerror(rc)));
  std::vector<tcp::endpoint> out;
  for (auto* a = raw; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out.push_back(ep);
    }
  }
  return out;
}

struct ProbeRun {
  std::mutex mu;
  std::vector<tcp::endpoint> reached;  // in the order the connections succeeded
  std::size_t left = 0;
  async::Notify done;
};

runtime::Task<void> probe_one(tcp::endpoint endpoint, std::shared_ptr<ProbeRun> run) {
  const bool connected = co_await net::connects_within(endpoint, kProbeLimit);
  bool last = false;
  {
    std::lock_guard lk(run->mu);
    if (connected) run->reached.push_back(endpoint);
    last = --run->left == 0;
  }
  if (last) run->done.notify_one();
}

// ---- one attempt ---------------------------------------------------------------------------------

struct Route {
  std::optional<std::string> proxy;
  std::string label;
};

enum class AttemptFail { Connection, RequestPhase, BodyRead, Refused };

struct AttemptError {
  AttemptFail kind;
  std::string message;
};

std::string pin_line(const std::string& host, std::uint16_t port, const tcp::endpoint& to) {
  const auto addr = to.address();
  std::string a = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return fmt::format("{}:{}:{}:{}", text::ascii_lower(host), port, a, to.port());
}

runtime::Task<std::expected<net::ExchangeReply, AttemptError>> send_on_route(
    const Route& route, const std::optional<tcp::endpoint>& address, const ApiRequest& request) {
  net::Exchange ex;
  ex.method = request.method;
  const ServiceAddress& service = service_address();
  ex.url = service.base + request.path;
  ex.ca_file = service.ca_file;
  if (request.token) ex.headers.emplace_back("Authorization", "Bearer " + *request.token);
  ex.headers.emplace_back("X-Client-Version", std::string(kClientVersion));
  ex.headers.emplace_back("X-Client-Os", client_os_label());
  if (request.body) {
    ex.headers.emplace_back("Content-Type", "application/json");
    ex.body = request.body->dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
  ex.proxy = route.proxy;
  if (address) ex.pin = pin_line(service.host, service.port, *address);
  ex.connect_timeout = kConnectLimit;
  ex.total_timeout = kTotalLimit;
  ex.max_body_bytes = kMaxReplyBytes;
  auto reply = co_await net::exchange(std::move(ex));
  if (reply) co_return std::move(*reply);
  const auto& e = reply.error();
  switch (e.fault) {
    case net::ExchangeFault::Build:
      co_return std::unexpected(AttemptError{AttemptFail::Connection, "网络初始化失败：" + e.text});
    case net::ExchangeFault::Connect:
      co_return std::unexpected(
          AttemptError{AttemptFail::Connection, fmt::format("{}通道连接失败：{}", route.label, e.text)});
    case net::ExchangeFault::Body:
      co_return std::unexpected(AttemptError{AttemptFail::BodyRead, "读取响应失败：" + e.text});
    case net::ExchangeFault::TooLarge:
      co_return std::unexpected(AttemptError{AttemptFail::Refused, std::string(kReplyRefused)});
    case net::ExchangeFault::Request: break;
  }
  co_return std::unexpected(AttemptError{
      AttemptFail::RequestPhase, fmt::format("{}通道在请求阶段失败（无法证明服务端未处理）：{}", route.label, e.text)});
}

// What one route came to.
struct RouteOutcome {
  enum Kind { Success, Final, Transport, Unknown } kind = Transport;
  std::string body;     // Success
  ApiError error;       // Final
  std::string message;  // Transport, Unknown
};

runtime::Task<RouteOutcome> run_route(const Route& route, const std::vector<tcp::endpoint>& addresses,
                                      const ApiRequest& request) {
  std::vector<std::optional<tcp::endpoint>> attempts;
  if (route.proxy || addresses.size() < 2) {
    attempts.emplace_back();
  } else {
    for (const auto& a : addresses) attempts.emplace_back(a);
  }
  std::string last_connection_error;
  for (const auto& address : attempts) {
    auto sent = co_await send_on_route(route, address, request);
    if (!sent) {
      auto& err = sent.error();
      switch (err.kind) {
        case AttemptFail::Connection:
          log("info", fmt::format("账号通道 {} 在 {} 上连接失败，换下一个可达地址：{}", route.label,
                                  address_text(address), err.message));
          last_connection_error = err.message;
          continue;
        case AttemptFail::Refused:
          co_return RouteOutcome{RouteOutcome::Final, {}, ApiError{err.message, std::nullopt}, {}};
        case AttemptFail::RequestPhase:
        case AttemptFail::BodyRead: co_return RouteOutcome{RouteOutcome::Unknown, {}, {}, err.message};
      }
    }
    auto& reply = *sent;
    if (reply.body.size() > kMaxReplyBytes)
      co_return RouteOutcome{RouteOutcome::Final, {}, ApiError{std::string(kReplyRefused), std::nullopt}, {}};
    if (reply.status >= 200 && reply.status <= 299)
      co_return RouteOutcome{RouteOutcome::Success, std::move(reply.body), {}, {}};
    // Every other answer, a redirect included, is an error reply: a redirect is never followed, so
    // the token cannot travel to another host.
    const std::string code = error_code_of(reply.body);
    log("debug", fmt::format("账号请求 {} 返回 HTTP {}（{}）", request.path, reply.status, code));
    co_return RouteOutcome{RouteOutcome::Final, {}, ApiError{error_text(reply.status, code), reply.status}, {}};
  }
  if (last_connection_error.empty()) last_connection_error = fmt::format("{}通道连接失败", route.label);
  co_return RouteOutcome{RouteOutcome::Transport, {}, {}, std::move(last_connection_error)};
}

bool repeatable(const ApiRequest& r) {
  return r.method == "GET" || r.method == "HEAD" || r.path == "/login" || r.path == "/logout" || r.path == "/avatar";
}

bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

ServiceAddress service_address_from(const char* base_setting, const char* ca_setting) {
  ServiceAddress maker{std::string(kDefaultApiBase), std::string(kApiHost), kApiPort, std::nullopt, {}};
  std::string base = base_setting ? text::trim_ascii(base_setting) : std::string();
  while (base.ends_with('/')) base.pop_back();
  const std::string ca = ca_setting ? text::trim_ascii(ca_setting) : std::string();
  if (base.empty()) {
    if (!ca.empty()) maker.refused = "VARO_ACCOUNT_CA_FILE 只用于本机回环地址上的账号服务，已忽略";
    return maker;
  }
  auto refuse = [&](std::string why) {
    maker.refused = fmt::format("VARO_ACCOUNT_BASE（{}）{}，使用默认账号服务", base, why);
    return maker;
  };
  constexpr std::string_view scheme = "https://";
  if (!base.starts_with(scheme)) return refuse("不是 https 地址");
  if (base.find_first_of(" \t?#@\\") != std::string::npos) return refuse("含有不允许的字符");
  const std::string rest = base.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  ServiceAddress out;
  out.base = base;
  std::string port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return refuse("主机名无效");
    out.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return refuse("主机名无效");
      port_text = after.substr(1);
    }
    boost::system::error_code ec;
    (void)asio::ip::make_address_v6(out.host, ec);
    if (ec) return refuse("主机名无效");
  } else {
    const auto colon = authority.find(':');
    out.host = text::ascii_lower(authority.substr(0, colon));
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return refuse("没有主机名");
  if (!port_text.empty() || authority.ends_with(':')) {
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse("端口无效");
    const unsigned long p = std::strtoul(port_text.c_str(), nullptr, 10);
    if (p == 0 || p > 65535) return refuse("端口无效");
    out.port = static_cast<std::uint16_t>(p);
  }
  if (!ca.empty()) {
    if (loopback_host(out.host)) out.ca_file = ca;
    else out.refused = "VARO_ACCOUNT_CA_FILE 只用于本机回环地址上的账号服务，已忽略";
  }
  return out;
}

const ServiceAddress& service_address() {
  static const ServiceAddress address = [] {
    auto a = service_address_from(std::getenv("VARO_ACCOUNT_BASE"), std::getenv("VARO_ACCOUNT_CA_FILE"));
    if (!a.refused.empty()) log("warn", a.refused);
    if (a.base != kDefaultApiBase) log("info", fmt::format("账号服务：{}", a.base));
    return a;
  }();
  return address;
}

const std::string& client_os_label() {
  static const std::string label = [] {
    std::ifstream in("/etc/os-release");
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    return os_label_from(ss.str());
  }();
  return label;
}

std::string address_text(const std::optional<tcp::endpoint>& address) {
  if (!address) return "系统解析地址";
  const auto a = address->address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), address->port())
                   : fmt::format("{}:{}", a.to_string(), address->port());
}

runtime::Task<std::vector<tcp::endpoint>> resolve_api_addresses(std::string host, std::uint16_t port) {
  const std::string key = fmt::format("{}:{}", host, port);
  auto cached =
      address_cache().with([&](std::optional<CachedAddresses>& c) -> std::optional<std::vector<tcp::endpoint>> {
        if (c && c->key == key && !c->list.empty() && std::chrono::steady_clock::now() - c->at < kAddressCacheAge)
          return c->list;
        return std::nullopt;
      });
  if (cached && *cached) co_return **cached;

  // A named closure: GCC 12 destroys a capturing temporary of a co_await expression twice.
  auto lookup = [host, port] { return system_resolve(host, port); };
  auto resolved = co_await runtime::blocking_flat("账号服务地址解析", std::move(lookup));
  if (!resolved) {
    log("debug", fmt::format("账号服务地址解析失败（{}）：{}", key, resolved.error()));
    co_return std::vector<tcp::endpoint>{};
  }
  std::vector<tcp::endpoint> unique;
  for (const auto& ep : *resolved) {
    const bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const tcp::endpoint& u) { return u.address() == ep.address(); });
    if (!seen) unique.push_back(ep);
  }
  if (unique.size() < 2) co_return std::vector<tcp::endpoint>{};

  ++g_probe_runs;
  auto run = std::make_shared<ProbeRun>();
  run->left = unique.size();
  auto ex = co_await asio::this_coro::executor;
  for (const auto& ep : unique) asio::co_spawn(ex, probe_one(ep, run), asio::detached);
  co_await run->done.wait();
  std::vector<tcp::endpoint> reached;
  {
    std::lock_guard lk(run->mu);
    reached = run->reached;
  }
  if (!reached.empty()) {
    ignore_failure(address_cache().set(CachedAddresses{key, std::chrono::steady_clock::now(), reached}), "account",
                   "only a cache of reachable addresses: the next request probes again");
  }
  co_return reached;
}

runtime::Task<ApiResult<std::string>> api_exchange(ApiRequest request) {
  const auto addresses = co_await resolve_api_addresses(service_address().host, service_address().port);
  std::vector<Route> routes;
  for (auto& proxy : co_await net::route_proxies())
    if (proxy) routes.push_back(Route{std::move(proxy), "代理"});
  routes.insert(routes.begin(), Route{std::nullopt, routes.empty() ? "网络" : "直连"});
  const std::size_t n = routes.size();
  bool retried = false;
  std::string last_error;
  for (std::size_t i = 0; i < n;) {
    const Route& route = routes[i];
    auto outcome = co_await run_route(route, addresses, request);
    bool transport = false;
    switch (outcome.kind) {
      case RouteOutcome::Success: co_return std::move(outcome.body);
      case RouteOutcome::Final: co_return std::unexpected(std::move(outcome.error));
      case RouteOutcome::Transport:
        log("warn",
            fmt::format("账号请求 {} {}通道（{}/{}）失败：{}", request.path, route.label, i + 1, n, outcome.message));
        transport = true;
        break;
      case RouteOutcome::Unknown:
        log("warn", fmt::format("账号请求 {} 结果未知，停止自动重试：{}", request.path, outcome.message));
        if (!repeatable(request))
          co_return std::unexpected(ApiError{std::string(kUnknownOutcome) + outcome.message, std::nullopt});
        break;
    }
    last_error = std::move(outcome.message);
    if (n == 1 && !retried) {
      retried = true;
      if (transport)
        log("debug", fmt::format("账号请求 {} 单通道传输层失败，{}ms 后重试一次", request.path, kRetryPause.count()));
      co_await runtime::sleep_for(kRetryPause);
      continue;
    }
    ++i;
  }
  if (last_error.empty()) last_error = std::string(kNoService);
  co_return std::unexpected(ApiError{net::describe_network_failure({last_error}, n), std::nullopt});
}

namespace testing {
void reset_address_cache() {
  ignore_failure(address_cache().set(std::nullopt), "account", "a poisoned cache is probed past anyway");
}
std::size_t probe_runs() { return g_probe_runs.load(); }
}  // namespace testing

}  // namespace varo::account
