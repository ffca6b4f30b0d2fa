#pragma once
// The actions that open a page or a settings program, and the ones this platform has no
// counterpart for.
#include <string_view>

#include "core/result.hpp"
#include "maintenance/repair/fix_actions.hpp"

namespace varo::fix_actions {

inline constexpr const char* kEaHelpHost = "help.ea.com";
inline constexpr const char* kEaBanPath = "/help/account/information-about-ban-suspensions/";

Result<FixResult> open_sound_settings();
Result<FixResult> open_ea_ban_page();
// {success:false} with "Linux 上没有对应的操作：{name}".
FixResult no_counterpart(std::string_view command);

}  // namespace varo::fix_actions
