#pragma once
// The stream preview: turning a Douyu, Douyin or Bilibili room into its HLS playlist address
// (with a cache of answers), the gate that admits one room at a time, the playlist fetched ahead
// of the player, and the "streampreview" scheme that proxies the playlist and its segments.
// Every address taken from a platform's answer is fetched over https from public hosts only.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/route_fetch.hpp"
#include "platform/shell.hpp"

namespace varo::stream_preview {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kPlaylistLimit = 1'048'576;
inline constexpr std::size_t kSegmentLimit = 25'165'824;
inline constexpr std::uint64_t kUpstreamTimeoutSecs = 8;
// Process-wide tables keyed by room or route hold at most this many entries (oldest out).
inline constexpr std::size_t kTableLimit = 64;

struct ResolvedStream {
  std::string playlist_url;
  std::string base_url;
  std::uint64_t expires_at = 0;  // unix seconds; used while now < expires_at
};

// Resolved play addresses by room key ("douyu:123").
class ResolveCache {
 public:
  std::optional<ResolvedStream> lookup(const std::string& key, std::uint64_t now) const;
  void store(const std::string& key, ResolvedStream stream);
  void invalidate(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::list<std::pair<std::string, ResolvedStream>> entries_;  // oldest first
  std::unordered_map<std::string, std::list<std::pair<std::string, ResolvedStream>>::iterator> index_;
};

// The one room the scheme serves, or none.
class PreviewGate {
 public:
  void admit(std::string key);
  void clear();
  bool admits(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> key_;
};

// Playlists fetched right after a preview begins, served once to the first playlist request.
class PlaylistPrefetch {
 public:
  void put(const std::string& key, std::string body);
  std::optional<std::string> take_fresh(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> entries_;
};

struct PreviewStates {
  std::shared_ptr<ResolveCache> cache;
  std::shared_ptr<PreviewGate> gate;
  std::shared_ptr<PlaylistPrefetch> prefetch;
};

void register_states(commands::StateRegistry& states);
PreviewStates states_of(commands::AppHandle& app);

// ---- resolving ----

runtime::Task<Result<ResolvedStream>> resolve_play_url(ResolveCache& cache, std::string platform, std::string room);
runtime::Task<Result<ResolvedStream>> reresolve_play_url(ResolveCache& cache, std::string platform, std::string room);
// An upstream text GET (playlists, the platforms' play-address answers): direct first, then
// every route; the body exactly as sent, at most 1 MiB.
runtime::Task<Result<RouteResponse>> fetch_preview_text(std::string url);
runtime::Task<void> preview_warm_task(std::shared_ptr<ResolveCache> cache, std::string platform, std::string room);

// Up to and including the last '/' before any query; none without one.
std::optional<std::string> url_base(std::string_view url);
std::optional<std::uint64_t> parse_tx_time(std::string_view url);
std::optional<std::uint64_t> parse_expire(std::string_view url);
std::optional<std::string> pick_douyin_hls_url(const json& map);

namespace testing {
// Forgets the Douyin visitor cookie and the rooms found not live.
void reset_douyin_state();
}  // namespace testing

// ---- the gate commands and the scheme ----

struct PreviewTarget {
  std::string platform;
  std::string room_id;
  std::optional<std::string> segment;
};
std::optional<PreviewTarget> parse_preview_path(std::string_view path);
bool valid_segment_query(std::string_view query);

Result<json> stream_preview_begin(const PreviewStates& states, const std::string& platform, const std::string& room);
Result<json> stream_preview_warm(const PreviewStates& states, const std::string& platform, const std::string& room);
Result<json> stream_preview_end(const PreviewStates& states);

struct PreviewResponse {
  int status = 200;
  std::string content_type;  // empty: none
  std::string body;
};
runtime::Task<PreviewResponse> handle_stream_preview(PreviewStates states, std::string path,
                                                     std::optional<std::string> query);
// The scheme's answer as the window shell takes it: Cache-Control no-store, and no allowed
// origin (the program adds its own origin; a "*" here would win over it).
shell::SchemeResponse to_scheme_response(PreviewResponse r);
// Takes the path and query of a request address ("streampreview://localhost/douyu/1/playlist.m3u8",
// "http://streampreview.localhost/…", or a bare path), runs the handler on the runtime and answers
// through the responder exactly once.
void serve_stream_preview_request(commands::AppHandle& app, const shell::SchemeRequest& request,
                                  shell::SchemeResponder respond);
// The same for a path already cut from its address (serve-ui's "/streampreview/…").
void serve_stream_preview_path(commands::AppHandle& app, std::string path_and_query, shell::SchemeResponder respond);

}  // namespace varo::stream_preview
