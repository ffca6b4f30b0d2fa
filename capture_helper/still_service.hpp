#pragma once
// The still service: one helper process that answers source-list and still-preview requests
// (still_format.hpp) until its standard input closes, so that a caller asking every few seconds
// does not start a process for each.

#include <string>
#include <string_view>

namespace lumo::capture {

struct StillAnswer {
  bool ok = false;
  std::string payload;
};

// One request line (without its line feed) answered: what the matching one-shot run would have
// written on standard output, or on standard error when it failed.
StillAnswer AnswerStillRequest(std::string_view line);

// The mode's body; the process exit code.
int RunStillService();

}  // namespace lumo::capture
