#include "app/placeholder_ui.hpp"

#include "ui/assets.hpp"

namespace varo::app {

std::string served_csp(const std::string& csp) {
  // Here the stream preview is reached as "streampreview://localhost/…" rather than through the
  // http form the policy names, so the policy also admits that scheme for the same requests.
  std::string out = csp;
  const std::string http_form = "http://streampreview.localhost";
  if (auto pos = out.find(http_form); pos != std::string::npos)
    out.insert(pos + http_form.size(), " " + std::string(shell::kStreamPreviewScheme) + ":");
  return out;
}

shell::SchemeResponse serve_app_asset(const ui::AppConfig& config, const std::string& uri) {
  std::string origin(shell::kAppOrigin);
  if (uri.rfind(origin, 0) != 0) return {404, "text/plain", "not found", {}};
  auto a = ui::assets::serve(std::string_view(uri).substr(origin.size()), served_csp(config.csp));
  shell::SchemeResponse r{a.status, a.headers["Content-Type"], std::move(a.body), {}};
  for (auto& [name, value] : a.headers)
    if (name != "Content-Type") r.headers[name] = value;
  r.headers["Cache-Control"] = "no-store";
  return r;
}

}  // namespace varo::app
