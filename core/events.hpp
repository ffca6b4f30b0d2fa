#pragma once
// One event bus from the features to the web views: "to every web view" and "to one window".
// The window shell installs the sink; until then (and in headless runs) events are dropped.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varo::events {

using json = nlohmann::ordered_json;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void emit_all(std::string_view event, const json& payload) = 0;
  virtual void emit_to(std::string_view window_label, std::string_view event, const json& payload) = 0;
};

void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

void emit_all(std::string_view event, const json& payload);
void emit_to(std::string_view window_label, std::string_view event, const json& payload);

// The names other parts of the program use for the same two operations.
inline void emit_to_all(std::string_view event, const json& payload) { emit_all(event, payload); }
inline void emit_event(std::string_view event, const json& payload) { emit_all(event, payload); }
inline void emit_to_main(std::string_view event, const json& payload) { emit_to("main", event, payload); }
inline void emit_to_window(std::string_view label, std::string_view event, const json& payload) {
  emit_to(label, event, payload);
}

// A sink that records everything (tests and the headless runner).
class RecordingSink : public Sink {
 public:
  struct Event {
    std::string target;  // "*" for every web view
    std::string name;
    json payload;
  };
  void emit_all(std::string_view event, const json& payload) override;
  void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
  std::vector<Event> take();

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace varo::events
