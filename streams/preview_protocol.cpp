#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/http_status.hpp"
#include "core/test_seams.hpp"
#include "net/http_client.hpp"
#include "streams/endpoints.hpp"
#include "streams/preview.hpp"

namespace varo::stream_preview {

namespace {

constexpr const char* kLog = "stream_preview";

PreviewResponse status_only(int status) { return PreviewResponse{status, "", ""}; }

void log_resolve_failure(const std::string& platform, const std::string& room, const std::string& error) {
  applog::log(error == "抖音房间未开播或已结束" ? "info" : "warn", kLog,
              fmt::format("resolve 失败 platform={} room={}: {}", platform, room, error));
}

// One GET of upstream bytes: the direct route first; when that fails outright, every route at once.
runtime::Task<Result<RouteResponse>> fetch_bytes_via_routes(std::string url) {
  net::ClientOptions options;
  options.https_only = true;
  options.public_only = true;
  RouteRequest request;
  request.url = std::move(url);
  request.user_agent = streams::kStreamUserAgent;
  request.timeout_secs = kUpstreamTimeoutSecs;
  request.max_body_bytes = kSegmentLimit;
  request.bytes = true;
  request.client_options = options;
  if (auto client = net::shared_client(std::nullopt, kUpstreamTimeoutSecs, streams::kStreamUserAgent, false, options)) {
    auto direct = co_await fetch_on_route(*client, request);
    if (direct) co_return std::move(*direct);
  }
  auto routed = co_await fetch_via_routes(std::move(request));
  if (!routed) co_return fail(std::move(routed.error().message));
  co_return std::move(*routed);
}

runtime::Task<PreviewResponse> serve_playlist(PreviewStates states, PreviewTarget target, std::string key) {
  if (auto body = states.prefetch->take_fresh(key))
    co_return PreviewResponse{200, "application/vnd.apple.mpegurl", std::move(*body)};
  auto resolved = co_await resolve_play_url(*states.cache, target.platform, target.room_id);
  if (!resolved) {
    log_resolve_failure(target.platform, target.room_id, resolved.error());
    co_return status_only(502);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      resolved = co_await reresolve_play_url(*states.cache, target.platform, target.room_id);
      if (!resolved) {
        applog::log("warn", kLog,
                    fmt::format("playlist 重解析失败 platform={} room={}", target.platform, target.room_id));
        co_return status_only(502);
      }
    }
    auto answer = co_await fetch_preview_text(resolved->playlist_url);
    if (!answer) {
      applog::log("warn", kLog,
                  fmt::format("playlist 上游取流失败 attempt={} room={}: {}", attempt, target.room_id, answer.error()));
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299)
      co_return PreviewResponse{200, "application/vnd.apple.mpegurl", std::move(answer->body)};
    applog::log("warn", kLog,
                fmt::format("playlist 上游非成功状态 attempt={} room={} status={}", attempt, target.room_id,
                            text::http_status_text(answer->status)));
  }
  co_return status_only(502);
}

runtime::Task<PreviewResponse> proxy_segment(PreviewStates states, PreviewTarget target,
                                             std::optional<std::string> query) {
  auto resolved = co_await resolve_play_url(*states.cache, target.platform, target.room_id);
  if (!resolved) {
    log_resolve_failure(target.platform, target.room_id, resolved.error());
    co_return status_only(502);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      resolved = co_await reresolve_play_url(*states.cache, target.platform, target.room_id);
      if (!resolved) co_return status_only(502);
    }
    std::string url = resolved->base_url + *target.segment + ".ts";
    if (query) url += "?" + *query;
    auto answer = co_await fetch_bytes_via_routes(url);
    if (!answer) {
      applog::log("warn", kLog,
                  fmt::format("segment 上游取流失败 attempt={} seg={}: {}", attempt, *target.segment, answer.error()));
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299)
      co_return PreviewResponse{200, "video/mp2t", std::move(answer->body)};
    applog::log("warn", kLog,
                fmt::format("segment 上游非成功状态 attempt={} seg={} status={}", attempt, *target.segment,
                            text::http_status_text(answer->status)));
  }
  co_return status_only(502);
}

runtime::Task<void> playlist_prefetch_task(PreviewStates states, std::string platform, std::string room,
                                           std::string key) {
  auto resolved = co_await resolve_play_url(*states.cache, platform, room);
  if (!resolved) co_return;
  auto answer = co_await fetch_preview_text(resolved->playlist_url);
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  states.prefetch->put(key, std::move(answer->body));
}

}  // namespace

// ---- states ----

void PreviewGate::admit(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

void PreviewGate::clear() {
  std::lock_guard lock(mu_);
  key_.reset();
}

bool PreviewGate::admits(std::string_view key) const {
  std::lock_guard lock(mu_);
  return key_ && *key_ == key;
}

void PlaylistPrefetch::put(const std::string& key, std::string body) {
  std::lock_guard lock(mu_);
  entries_[key] = {test_seams::steady_now(), std::move(body)};
  // Rooms are admitted one at a time; entries nobody asked for only wait for the next purge.
  while (entries_.size() > kTableLimit) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.first < oldest->second.first) oldest = it;
    entries_.erase(oldest);
  }
}

std::optional<std::string> PlaylistPrefetch::take_fresh(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = test_seams::steady_now();
  std::erase_if(entries_, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.first) >= std::chrono::seconds(4);
  });
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto body = std::move(it->second.second);
  entries_.erase(it);
  return body;
}

void register_states(commands::StateRegistry& states) {
  states.manage("ResolveCache", std::make_shared<ResolveCache>());
  states.manage("PreviewGate", std::make_shared<PreviewGate>());
  states.manage("PlaylistPrefetch", std::make_shared<PlaylistPrefetch>());
}

PreviewStates states_of(commands::AppHandle& app) {
  auto& s = app.states();
  return PreviewStates{s.get<ResolveCache>("ResolveCache"), s.get<PreviewGate>("PreviewGate"),
                       s.get<PlaylistPrefetch>("PlaylistPrefetch")};
}

// ---- paths and commands ----

Result<json> stream_preview_begin(const PreviewStates& states, const std::string& platform, const std::string& room) {
  if (!parse_preview_path(fmt::format("/{}/{}/playlist.m3u8", platform, room))) return fail("预览目标不合法");
  std::string key = fmt::format("{}:{}", platform, room);
  states.gate->admit(key);
  runtime::spawn(playlist_prefetch_task(states, platform, room, std::move(key)));
  return json(nullptr);
}

Result<json> stream_preview_warm(const PreviewStates& states, const std::string& platform, const std::string& room) {
  if (!parse_preview_path(fmt::format("/{}/{}/playlist.m3u8", platform, room))) return fail("预热目标不合法");
  runtime::spawn(preview_warm_task(states.cache, platform, room));
  return json(nullptr);
}

Result<json> stream_preview_end(const PreviewStates& states) {
  states.gate->clear();
  return json(nullptr);
}

// ---- the scheme ----

runtime::Task<PreviewResponse> handle_stream_preview(PreviewStates states, std::string path,
                                                     std::optional<std::string> query) {
  auto target = parse_preview_path(path);
  if (!target) co_return status_only(404);
  std::string key = fmt::format("{}:{}", target->platform, target->room_id);
  if (!states.gate->admits(key)) co_return status_only(403);
  if (!target->segment) co_return co_await serve_playlist(std::move(states), std::move(*target), std::move(key));
  if (query && (target->platform != "douyu" || !valid_segment_query(*query))) co_return status_only(400);
  co_return co_await proxy_segment(std::move(states), std::move(*target), std::move(query));
}

shell::SchemeResponse to_scheme_response(PreviewResponse r) {
  shell::SchemeResponse s;
  s.status = r.status;
  s.mime = r.content_type.empty() ? "text/plain" : r.content_type;
  s.body = std::move(r.body);
  s.headers["Cache-Control"] = "no-store";
  return s;
}

void serve_stream_preview_path(commands::AppHandle& app, std::string path_and_query, shell::SchemeResponder respond) {
  std::optional<std::string> query;
  if (auto q = path_and_query.find('?'); q != std::string::npos) {
    query = path_and_query.substr(q + 1);
    path_and_query.resize(q);
  }
  if (auto hash = path_and_query.find('#'); hash != std::string::npos) path_and_query.resize(hash);
  auto states = states_of(app);
  auto responder = std::make_shared<shell::SchemeResponder>(std::move(respond));
  runtime::spawn([](PreviewStates states, std::string path, std::optional<std::string> query,
                    std::shared_ptr<shell::SchemeResponder> responder) -> runtime::Task<void> {
    PreviewResponse r = status_only(502);
    try {
      r = co_await handle_stream_preview(std::move(states), std::move(path), std::move(query));
    } catch (...) {
      // Answered below all the same: the page must never wait on a request that is gone.
    }
    (*responder)(to_scheme_response(std::move(r)));
  }(std::move(states), std::move(path_and_query), std::move(query), responder));
}

void serve_stream_preview_request(commands::AppHandle& app, const shell::SchemeRequest& request,
                                  shell::SchemeResponder respond) {
  std::string_view uri = request.uri;
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    auto slash = uri.find('/', scheme + 3);
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  serve_stream_preview_path(app, std::string(uri), std::move(respond));
}

}  // namespace varo::stream_preview
