#pragma once
// Asking one platform whether one (already validated) room is live, and the batch command that
// checks up to 60 rooms with the cache in front.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "streams/status.hpp"

namespace varo::streams {

// Never fails and logs nothing: every failure becomes an "unknown" result with a reason.
runtime::Task<StreamStatusResult> fetch_room_status(std::string platform, std::string room_id, std::string key);

// A route failure text cut to a short reason that names no proxy address.
std::string network_failure_reason(std::string_view failure);

struct StreamQuery {
  std::string platform;
  std::string room_id;
};

// The command: results from the cache first (query order), then fetched ones (finishing order).
runtime::Task<Result<json>> stream_status_batch(std::vector<StreamQuery> queries, bool force);

// At most this many room fetches of one batch are unfinished at a time.
inline constexpr std::size_t kMaxFetchesInFlight = 4;
inline constexpr std::size_t kMaxQueries = 60;

}  // namespace varo::streams
