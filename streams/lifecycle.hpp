#pragma once
// The "streampreview" scheme: the program registers this handler for it (see streams/preview.hpp).
#include "streams/preview.hpp"

namespace varo::stream_preview {
inline void handle_request(commands::AppHandle& app, const shell::SchemeRequest& request,
                           shell::SchemeResponder respond) {
  serve_stream_preview_request(app, request, std::move(respond));
}
}  // namespace varo::stream_preview
