#pragma once
// Desktop notices (the notification area's balloons): the freedesktop notification service on the
// session bus. Without a session bus or a service nothing is shown and one info line says why.
#include <cstdint>
#include <optional>
#include <string>

namespace varo::platform::notify {

// Shows a notice with that title and text; its id, or none when it could not be shown.
std::optional<std::uint32_t> add_notice(const std::string& title, const std::string& text);
// Takes a shown notice away; nothing happens when it is gone already.
void remove_notice(std::uint32_t id);

}  // namespace varo::platform::notify
