/*
 * Collects pointers to the file descriptions that the feature modules define into one fixed table
 * and hands it out as a read-only span.
 */
#include "app/state_files.hpp"

#include "app/autostart.hpp"
#include "app/icon_cache.hpp"
#include "app/watchdog_switch.hpp"
#include "app/window_bounds.hpp"
#include "crosshair/lifecycle.hpp"
#include "display/filter.hpp"
#include "esports/content.hpp"
#include "esports/extras.hpp"
#include "gamefiles/profile_lock.hpp"
#include "gamefiles/save_path.hpp"
#include "launcher/launcher.hpp"
#include "maintenance/log_upload/log_upload.hpp"
#include "maintenance/update/update_cache.hpp"
#include "matches/store.hpp"
#include "media/encode/children.hpp"
#include "net/proxy.hpp"
#include "news/ea_recap.hpp"
#include "performance/auto_mode_files.hpp"
#include "platform/nvdrv/custom_modes_file.hpp"
#include "platform/registry.hpp"
#include "recorder/settings.hpp"
#include "replay/segments.hpp"
#include "replay/settings.hpp"

namespace varo::app {

// A file kind declared in some module isn't reached through this table until its address is added
// here; nothing registers itself.
std::span<const state_file::Kind* const> state_files() {
  // Static storage keeps the returned span valid after the call. The entries are pointers, not
  // copies, so the described objects remain their modules' own and callers see them as they are.
  static const state_file::Kind* const kAll[] = {
      &recorder::kSettingsFile,
      &replay::kSettingsFile,
      &net::kProxyFile,
      &watchdog::kStateFile,
      &window_bounds::kStateFile,
      &varo_save_path::kStateFile,
      &performance::auto_mode::kConfigStateFile,
      &performance::auto_mode::kSuppressionStateFile,
      &matches::store::kStateFile,
      &log_upload::kStateKind,
      &profile_cfg::kLockStateFile,
      &kLastRunVersionFile,
      &color_filter::kBaselineFile,
      &media::encode::children::kRegistryFile,
      &platform::nvdrv::kCustomModesFile,
      &crosshair::kConfigFile,
      &algs::kContentCacheKind,
      &algs::kChampionsCacheKind,
      &news::ea_recap::kCacheKind,
      &launcher::kSnapshotKind,
      &replay::kSegmentListKind,
      &update_cache::kPendingKind,
      &update_cache::kUpdaterKind,
      &autostart::kEntryFile,
      &platform::registry::kStoreFile,
  };
  // The span takes its length from the array type, so adding or removing an entry needs no count
  // to be changed.
  return kAll;
}

}  // namespace varo::app
