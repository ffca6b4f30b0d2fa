#pragma once
// Saving a recognised summary screenshot as a record: its evidence file, the record itself, its
// thumbnail and the update event, all under the store lock.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "matches/recognize.hpp"
#include "matches/store.hpp"

namespace varo::matches {

inline constexpr std::string_view kUpdatedEvent = "varo-matches-updated";

namespace store {
Result<MatchRecord> save_recognized_match(const recognize::MatchRecognitionResult& result, std::string_view image_bytes,
                                          std::string_view source);
}  // namespace store

// "varo-matches-updated" to the window "main"; nothing while the program quits.
void notify_updated();

}  // namespace varo::matches
