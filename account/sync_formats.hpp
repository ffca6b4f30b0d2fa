#pragma once
// Helpers the formats of settings sync and the cloud store share with their commands
// (account/sync_formats.cpp).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/settings_sync.hpp"

namespace varo::settings_sync::detail {

// The synced file of that name, none for any other name.
const SyncedFile* synced_file(std::string_view name);
// Compact JSON, members in ascending byte order of their keys at every level; throws on bad UTF-8.
std::string compact(const nlohmann::json& v);
// Removes the file's machine-specific keys from a parsed object; true when the object changed.
bool strip_object(const SyncedFile& file, nlohmann::json& doc);

}  // namespace varo::settings_sync::detail

namespace varo::cloud_sync {
// The platform as documents carry it: trimmed, upper-cased by the full Unicode mapping.
std::string upper_platform(std::string_view platform);
}  // namespace varo::cloud_sync
