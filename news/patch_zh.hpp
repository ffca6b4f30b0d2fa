#pragma once
// The Chinese patch-note translations the maker publishes, checked, kept as the last good copy in
// "patch-zh.json", and answered from that copy (with a 600-second pause) when the server fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::news::patch_zh {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::uint64_t kTimeoutSecs = 8;
inline constexpr std::chrono::seconds kRetryPause{600};

// The document in its written form (members in their fixed order, unknown members left out), or
// the reader's message.
Result<json> parse_payload(std::string_view text);
// The first failed check's reason; nothing when the document may be used.
std::optional<std::string> validate(const json& payload);

// The command: the payload or null; it never fails.
runtime::Task<json> patch_zh();

namespace testing {
void reset_gate();
}

}  // namespace varo::news::patch_zh
