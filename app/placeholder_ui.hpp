#pragma once
// The program's own pages on the app scheme: the embedded web UI ("index.html" for "main",
// "overlay.html" for the crosshair overlay) with this platform's form of the security policy.
#include "platform/shell.hpp"
#include "ui/app_config.hpp"

namespace varo::app {

// The security policy as the pages here are served: the configured text plus this platform's form
// of the stream preview scheme.
std::string served_csp(const std::string& csp);

// Serves the app scheme ("varo://localhost/<path>") with the configured security policy.
shell::SchemeResponse serve_app_asset(const ui::AppConfig& config, const std::string& uri);

}  // namespace varo::app
