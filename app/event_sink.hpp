#pragma once
// Carries the features' events into the shell's web views (and, in test builds, keeps a copy for
// the test hook).
#include <memory>

#include "core/events.hpp"
#include "platform/shell.hpp"

namespace varo::app {

class ShellSink : public events::Sink {
 public:
  explicit ShellSink(shell::Shell& shell) : shell_(shell) {}
  void emit_all(std::string_view event, const json& payload) override {
    if (recorder_) recorder_->emit_all(event, payload);
    shell_.emit_all(event, payload);
  }
  void emit_to(std::string_view label, std::string_view event, const json& payload) override {
    if (recorder_) recorder_->emit_to(label, event, payload);
    shell_.emit_to(label, event, payload);
  }
  void record_into(std::shared_ptr<events::RecordingSink> r) { recorder_ = std::move(r); }

 private:
  shell::Shell& shell_;
  std::shared_ptr<events::RecordingSink> recorder_;
};

}  // namespace varo::app
