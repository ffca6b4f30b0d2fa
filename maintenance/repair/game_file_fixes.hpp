#pragma once
// Removing the game's damaged configuration so that it rebuilds defaults, each item copied into the
// backup folder first and deleted only after the copy succeeded.
#include "core/result.hpp"
#include "maintenance/repair/fix_actions.hpp"

namespace varo::fix_actions {

Result<FixResult> delete_videoconfig();
Result<FixResult> delete_settings_cfg();
Result<FixResult> delete_config_files();
Result<FixResult> delete_profile();

}  // namespace varo::fix_actions
