#include "core/net_access.hpp"

#include <memory>
#include <mutex>

namespace varo::net_access {

namespace {
std::mutex g_mu;
std::shared_ptr<const Services>& current() {
  static auto* s = new std::shared_ptr<const Services>(std::make_shared<const Services>());
  return *s;
}
std::shared_ptr<const Services> snapshot() {
  std::lock_guard lk(g_mu);
  return current();
}
}  // namespace

void install(Services services) {
  auto next = std::make_shared<const Services>(std::move(services));
  std::lock_guard lk(g_mu);
  current() = std::move(next);
}

runtime::Task<std::vector<std::optional<std::string>>> proxy_candidates() {
  auto s = snapshot();
  if (!s->proxy_candidates) co_return std::vector<std::optional<std::string>>{};
  co_return co_await s->proxy_candidates();
}

std::optional<std::string> detect_accelerator() {
  auto s = snapshot();
  return s->detect_accelerator ? s->detect_accelerator() : std::nullopt;
}

runtime::Task<Result<std::uint16_t>> get_status(std::string url, std::uint64_t timeout_secs, std::string user_agent) {
  auto s = snapshot();
  if (!s->get_status) co_return fail("网络模块未就绪");
  co_return co_await s->get_status(std::move(url), timeout_secs, std::move(user_agent));
}

}  // namespace varo::net_access
