#include "app/placeholder_ui.hpp"

#include <map>

namespace varo::app {

namespace {

struct Asset {
  const char* mime;
  const char* body;
};

const std::map<std::string, Asset>& assets() {
  static const std::map<std::string, Asset> table = {
      {"index.html", {"text/html; charset=utf-8", R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Varo Vodorez</title>
<link rel="stylesheet" href="/style.css">
<script src="/main.js" defer></script>
</head>
<body>
<main>
  <h1>Varo Vodorez</h1>
  <p id="version">版本：…</p>
  <p>日志信息（logs_info）：</p>
  <pre id="answer">正在调用…</pre>
</main>
</body>
</html>
)HTML"}},
      {"style.css", {"text/css; charset=utf-8", R"CSS(
html, body { margin: 0; height: 100%; background: #10161c; color: #e8f4f5; font: 16px/1.5 sans-serif; }
main { padding: 48px; }
h1 { margin: 0 0 16px; font-size: 40px; color: #3fd0d8; }
pre { background: #1b252e; padding: 16px; border-radius: 8px; white-space: pre-wrap; word-break: break-all; font-size: 18px; }
#answer.ok { border-left: 6px solid #3fd0d8; }
#answer.err { border-left: 6px solid #e05a5a; }
)CSS"}},
      {"main.js", {"text/javascript; charset=utf-8", R"JS(
(async () => {
  const bridge = window.__VARO__;
  const answer = document.getElementById('answer');
  const version = document.getElementById('version');
  if (!bridge) { answer.textContent = '命令桥不可用'; answer.className = 'err'; return; }
  try { version.textContent = '版本：' + await bridge.invoke('plugin:app|version'); } catch (e) { version.textContent = '版本：' + e; }
  try {
    const info = await bridge.invoke('logs_info');
    answer.textContent = JSON.stringify(info, null, 2);
    answer.className = 'ok';
  } catch (e) {
    answer.textContent = '调用失败：' + e;
    answer.className = 'err';
  }
  document.title = 'Varo Vodorez';
  document.body.dataset.ready = '1';
})();
)JS"}},
      {"overlay.html", {"text/html; charset=utf-8", R"HTML(<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>crosshair</title></head>
<body style="margin:0;background:transparent"></body>
</html>
)HTML"}},
  };
  return table;
}

}  // namespace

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
  std::string prefix = std::string(shell::kAppOrigin) + "/";
  if (uri.rfind(prefix, 0) != 0) return {404, "text/plain", "not found", {}};
  std::string path = uri.substr(prefix.size());
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (path.empty()) path = "index.html";
  auto it = assets().find(path);
  if (it == assets().end()) return {404, "text/plain", "not found", {}};
  shell::SchemeResponse r{200, it->second.mime, it->second.body, {}};
  r.headers["Content-Security-Policy"] = served_csp(config.csp);
  r.headers["Cache-Control"] = "no-store";
  return r;
}

}  // namespace varo::app
