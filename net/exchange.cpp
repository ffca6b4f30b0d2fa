// The core's single-exchange operation (core/net_exchange.hpp) on this layer's HTTP client.
#include "net/exchange.hpp"

#include "core/net_exchange.hpp"
#include "net/http_client.hpp"
#include "net/route_fetch.hpp"

namespace varo::net {

namespace {

using net_access::ExchangeError;
using net_access::ExchangeFault;

runtime::Task<net_access::ExchangeResult> run_exchange(net_access::Exchange ex) {
  const auto total_secs = static_cast<std::uint64_t>((ex.total_timeout.count() + 999) / 1000);
  // A client of its own for every exchange: nothing is shared with another attempt.
  auto client = build_client(ex.proxy, std::max<std::uint64_t>(total_secs, 1), std::string(), false);
  if (!client) co_return std::unexpected(ExchangeError{ExchangeFault::Build, client.error()});
  HttpRequest req;
  req.url = std::move(ex.url);
  req.method = std::move(ex.method);
  // The headers go out in the caller's order, Content-Type included (the client would add its own
  // after them).
  for (auto& [name, value] : ex.headers) req.headers.emplace_back(name, value);
  req.raw_body = std::move(ex.body);
  req.max_body_bytes = ex.max_body_bytes;
  req.connect_timeout_ms = static_cast<std::uint64_t>(ex.connect_timeout.count());
  req.pin = std::move(ex.pin);
  req.ca_file = std::move(ex.ca_file);
  req.follow_redirects = false;
  req.fresh_connection = true;
  req.exact_headers = true;
  req.bytes = true;
  auto sent = co_await (*client)->send(req);
  if (sent) co_return net_access::ExchangeReply{sent->status, std::move(sent->body)};
  const auto& err = sent.error();
  if (err.too_large) co_return std::unexpected(ExchangeError{ExchangeFault::TooLarge, err.text()});
  const ClientError& ce = *err.client;
  ExchangeFault fault = ExchangeFault::Request;
  if (!ce.connected) {
    fault = ExchangeFault::Connect;
  } else if (ce.kind == ErrorKind::Body) {
    fault = ExchangeFault::Body;
  }
  co_return std::unexpected(ExchangeError{fault, ce.text});
}

}  // namespace

void install_exchange() {
  net_access::install_exchange({run_exchange, [](const std::vector<std::string>& failures, std::size_t routes) {
                                  return describe_network_failure(failures, routes);
                                }});
}

}  // namespace varo::net
