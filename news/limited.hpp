#pragma once
// The game's limited-time events and the store rotation, from two feeds of the maker's server
// read side by side; a failed feed leaves its half null with a Chinese sentence, the other half
// still comes.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::news::limited {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kFeedBodyLimit = 200'000;

// "YYYY-MM-DD" with a month of 1..12 and a day of 1..31 (not checked against the month).
bool is_calendar_date(std::string_view text);

// {events, store, eventsError, storeError} from the two fetch outcomes.
json build_result(const Result<std::string>& events_body, const Result<std::string>& store_body);

// The command: both feeds fetched concurrently.
runtime::Task<json> varo_limited();

}  // namespace varo::news::limited
