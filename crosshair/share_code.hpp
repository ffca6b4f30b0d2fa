#pragma once
// Share codes: a drawn crosshair's shape as "vrx2-" and lower-case base32 of a small payload
// (version, flags, the present sections, an XOR check byte), and the preset an imported code
// becomes. Pure functions: no state, no clock of their own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "crosshair/config.hpp"

namespace varo::crosshair {

// Pasted texts longer than this (after trimming) are refused before decoding: the longest payload
// any version can carry is far shorter, whatever hyphens were put in.
inline constexpr std::size_t kMaxPastedCode = 4096;

// The payload of a shape, version 2 (3 to 21 bytes).
std::vector<std::uint8_t> share_payload(const CrosshairShape& shape);
// "vrx2-" and the base32 of the payload.
std::string encode_share_code(const CrosshairShape& shape);
// The shape a pasted code carries (versions 1 and 2, prefixes "vrx1-" and "vrx2-"), not yet
// repaired; the error is the text the user is shown.
Result<CrosshairShape> decode_share_code(std::string_view pasted);

// The preset an imported shape becomes, repaired: id "user-{now_ms}" ("-2", "-3"… appended while
// another preset holds that id), name "导入准星" or "导入准星 {n}" counted over `existing`.
CrosshairPreset imported_preset(CrosshairShape shape, const std::vector<CrosshairPreset>& existing,
                                std::uint64_t now_ms);

// The three changes of a configuration copy behind the share-code and reset commands; the
// errors are the user's texts.
Result<std::string> export_preset_code(const CrosshairConfig& config, std::string_view id);
// Appends the code's preset and makes it active.
Status import_code_into(CrosshairConfig& config, std::string_view pasted, std::uint64_t now_ms);
// Puts a built-in preset back to its factory values, at its place, and makes it active.
Status reset_builtin_preset(CrosshairConfig& config, std::string_view id);

}  // namespace varo::crosshair
