#pragma once
// The "streampreview" scheme handler (placeholder until the stream preview lands: every request
// is answered 404).
#include "platform/shell.hpp"

namespace varo::stream_preview {
inline void handle_request(const shell::SchemeRequest& request, shell::SchemeResponder respond) {
  (void)request;
  respond(shell::SchemeResponse{404, "text/plain", "not found", {}});
}
}  // namespace varo::stream_preview
