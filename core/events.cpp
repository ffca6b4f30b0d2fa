#include "core/events.hpp"

namespace varo::events {

namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
}  // namespace

void set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(s);
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lk(g_mu);
  return g_sink;
}

void emit_all(std::string_view event, const json& payload) {
  if (auto s = sink()) s->emit_all(event, payload);
}

void emit_to(std::string_view window_label, std::string_view event, const json& payload) {
  if (auto s = sink()) s->emit_to(window_label, event, payload);
}

void RecordingSink::emit_all(std::string_view event, const json& payload) {
  std::lock_guard lk(mu_);
  events_.push_back({"*", std::string(event), payload});
}

void RecordingSink::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
  std::lock_guard lk(mu_);
  events_.push_back({std::string(window_label), std::string(event), payload});
}

std::vector<RecordingSink::Event> RecordingSink::take() {
  std::lock_guard lk(mu_);
  return std::exchange(events_, {});
}

}  // namespace varo::events
