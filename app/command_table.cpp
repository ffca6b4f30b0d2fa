#include "app/command_table.hpp"

#include <fmt/format.h>

#include "core/lifecycle.hpp"
#include "core/text.hpp"

#include "account/commands.hpp"
#include "app/core_commands.hpp"
#include "app/net/commands.hpp"
#include "app/system_commands.hpp"
#include "app/window_state.hpp"
#include "crosshair/commands.hpp"
#include "display/commands.hpp"
#include "esports/commands.hpp"
#include "gamecfg/commands.hpp"
#include "launcher/commands.hpp"
#include "liveapi/commands.hpp"
#include "maintenance/commands.hpp"
#include "matches/commands.hpp"
#include "news/commands.hpp"
#include "performance/commands.hpp"
#include "recorder/commands.hpp"
#include "replay/commands.hpp"
#include "share/commands.hpp"
#include "streams/commands.hpp"
#include "ui/commands.hpp"

namespace varo::app {

using commands::ArgSpec;
using commands::CommandDef;
using commands::Kind;
using commands::Mode;

namespace {

struct Row {
  const char* name;
  Mode mode;
  // "key:kind; key:kind?" — kinds: text bool u8 u16 u32 u64 int bytes channel object <TypeName>,
  // "[kind]" for a list, a trailing "?" for optional.
  const char* args;
  const char* state = "";
  const char* state_param = "";
};

// Every command the web UI can call, grouped by the feature that serves it.
const Row kTable[] = {
    // Application core
    {"app_window_engaged", Mode::Sync, ""},
    {"autostart_status", Mode::Async, ""},
    {"autostart_set", Mode::Async, "enabled:bool; silent:bool"},
    {"clipboard_write_text", Mode::Async, "text:text"},
    {"get_custom_proxy", Mode::Sync, ""},
    {"set_custom_proxy", Mode::Sync, "proxy:text"},
    {"logs_info", Mode::Sync, ""},
    {"logs_open_dir", Mode::Sync, ""},
    {"logs_tail", Mode::Sync, "maxBytes:u64?"},
    {"read_text_file", Mode::Async, "path:text"},
    {"save_text_file", Mode::Async, "path:text; content:text"},
    {"save_binary_file", Mode::Async, "path:text; data:bytes"},
    {"watchdog_state", Mode::Sync, ""},
    {"set_watchdog_enabled", Mode::Sync, "enabled:bool"},
    // Share session
    {"share_status", Mode::Sync, ""},
    {"share_request_keyframe", Mode::Sync, ""},
    {"share_retry_public_link", Mode::Sync, ""},
    {"share_retarget", Mode::Sync, "request:ShareStartRequest"},
    {"share_set_bitrate", Mode::Sync, "layer:u8; bitrate:u32"},
    // Share publishing and viewer access
    {"share_player_open", Mode::Async, "url:text", "SharePlayerState", "state"},
    {"share_player_close", Mode::Async, ""},
    {"share_player_reload", Mode::Async, ""},
    {"share_player_fullscreen", Mode::Async, "enabled:bool"},
    {"share_player_set_topmost", Mode::Async, "enabled:bool"},
    // Share components and commands
    {"share_start", Mode::Async, "request:ShareStartRequest"},
    {"share_stop", Mode::Async, ""},
    {"share_rotate_public_link", Mode::Async, ""},
    {"share_sources", Mode::Async, ""},
    {"share_source_thumbnail", Mode::Async, "kind:text; sourceId:text; pid:u32; creationTime:text; width:u32?; height:u32?"},
    {"share_capabilities", Mode::Async, ""},
    {"share_network_addresses", Mode::Async, ""},
    {"share_download_sources", Mode::Async, ""},
    {"share_prepare_components", Mode::Async, "source:text"},
    {"share_download_tunnel", Mode::Async, "source:text"},
    {"share_download_encoder", Mode::Async, "source:text; force:bool"},
    {"share_encoder_status", Mode::Async, ""},
    {"share_capture_service_repair", Mode::Async, ""},
    {"share_capture_service_check", Mode::Sync, ""},
    {"share_component_status", Mode::Sync, ""},
    {"share_cancel_component_download", Mode::Sync, ""},
    // Recorder commands and settings
    {"recorder_process_running", Mode::Sync, "executable:text"},
    {"recorder_display_defaults", Mode::Sync, ""},
    {"recorder_settings", Mode::Sync, ""},
    {"recorder_save_settings", Mode::Sync, "settings:RecorderSettings"},
    {"recorder_status", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_pause", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_resume", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_stop", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_open_dir", Mode::Sync, ""},
    {"recorder_microphones", Mode::Sync, ""},
    {"recorder_mic_test_start", Mode::Sync, "device:text?", "RecorderState", "state"},
    {"recorder_mic_test_stop", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_codec_availability", Mode::Sync, ""},
    {"recorder_codec_hardware", Mode::Sync, ""},
    {"recorder_disk_info", Mode::Sync, "saveDir:text?"},
    {"recorder_resolved_dir", Mode::Sync, ""},
    {"recorder_recent", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_notify_saved", Mode::Sync, "path:text"},
    {"recorder_start", Mode::Async, "settings:RecorderSettings", "RecorderState", "state"},
    {"recorder_sources", Mode::Async, ""},
    {"recorder_process_sources", Mode::Async, ""},
    {"start_recorder_preview_stream", Mode::Sync, "kind:text; sourceId:text; pid:u32; creationTime:text; width:u32?; height:u32?; fps:u32?", "PreviewStreamState", "state"},
    {"stop_recorder_preview_stream", Mode::Sync, "", "PreviewStreamState", "state"},
    // Replay buffer
    {"replay_settings_get", Mode::Sync, ""},
    {"replay_settings_save", Mode::Sync, "settings:ReplaySettings"},
    {"replay_status", Mode::Sync, "", "ReplayState", "state"},
    {"replay_open_dir", Mode::Sync, "", "ReplayState", "state"},
    {"replay_resolved_dir", Mode::Sync, ""},
    {"replay_recent", Mode::Sync, "", "ReplayState", "state"},
    {"replay_recorder_busy", Mode::Sync, "", "RecorderState", "recorder"},
    {"replay_start", Mode::Async, "", "ReplayState", "state"},
    {"replay_stop", Mode::Async, "", "ReplayState", "state"},
    {"replay_save_now", Mode::Async, "", "ReplayState", "state"},
    // Match recognition
    {"matches_list", Mode::Sync, ""},
    {"matches_status", Mode::Sync, "", "MatchCaptureState", "capture"},
    {"matches_set_enabled", Mode::Sync, "enabled:bool", "MatchCaptureState", "capture"},
    {"matches_import_screenshot", Mode::Sync, "path:text"},
    {"matches_update_record", Mode::Sync, "id:text; patch:MatchPatch"},
    {"matches_evidence", Mode::Sync, "id:text"},
    {"matches_evidence_thumb", Mode::Async, "id:text"},
    // Game live-data receiver
    {"liveapi_start", Mode::Async, "port:u16?", "LiveApiState", "state"},
    {"liveapi_status", Mode::Async, "", "LiveApiState", "state"},
    {"liveapi_stop", Mode::Async, "", "LiveApiState", "state"},
    // Performance planner and transactions
    {"performance_preview", Mode::Async, "mode:text; selectedCapabilities:[text]; backgroundPids:[u32]"},
    {"performance_apply", Mode::Async, "planId:text; confirmed:bool; selectedCapabilities:[text]; backgroundPids:[u32]"},
    {"performance_restore", Mode::Async, "confirmed:bool"},
    {"performance_recover", Mode::Async, "confirmed:bool"},
    {"performance_status", Mode::Async, ""},
    {"performance_audit", Mode::Async, ""},
    {"performance_capabilities", Mode::Sync, ""},
    {"performance_diagnostics", Mode::Async, ""},
    {"performance_background_processes", Mode::Async, ""},
    // Automatic game mode, diagnostics and elevated helper
    {"auto_game_mode_status", Mode::Async, ""},
    {"auto_game_mode_set_config", Mode::Async, "enabled:bool; whitelist:[text]?; optimizeMode:text?"},
    {"auto_game_mode_config", Mode::Async, ""},
    // Crosshair overlay
    {"crosshair_get_config", Mode::Sync, "", "CrosshairState", "state"},
    {"crosshair_status", Mode::Sync, "", "CrosshairState", "state"},
    {"crosshair_import_image", Mode::Sync, "path:text"},
    {"crosshair_foreground_app", Mode::Sync, "", "CrosshairState", "state"},
    {"crosshair_import_code", Mode::Async, "code:text", "CrosshairState", "state"},
    {"crosshair_export_code", Mode::Async, "id:text", "CrosshairState", "state"},
    {"crosshair_reset_preset", Mode::Async, "id:text", "CrosshairState", "state"},
    {"crosshair_list_processes", Mode::Async, ""},
    {"crosshair_per_game_remove", Mode::Async, "exe:text", "CrosshairState", "state"},
    {"crosshair_per_game_save", Mode::Async, "exe:text", "CrosshairState", "state"},
    {"crosshair_overlay_ready", Mode::Async, "", "CrosshairState", "state"},
    {"crosshair_set_enabled", Mode::Async, "enabled:bool", "CrosshairState", "state"},
    {"crosshair_save_config", Mode::Async, "config:CrosshairConfig", "CrosshairState", "state"},
    // Game configuration files
    {"read_profile_cfg", Mode::Async, ""},
    {"write_profile_cfg", Mode::Async, "patches:object"},
    {"restore_profile_cfg", Mode::Async, ""},
    {"profile_lock_enable", Mode::Async, "keys:object; readOnlyGuard:bool"},
    {"profile_lock_disable", Mode::Async, ""},
    {"profile_lock_status", Mode::Async, ""},
    {"profile_cfg_status", Mode::Async, ""},
    {"varo_save_path_status", Mode::Async, ""},
    {"varo_save_path_set", Mode::Async, "dir:text"},
    {"varo_save_path_clear", Mode::Async, ""},
    {"read_videoconfig", Mode::Async, ""},
    {"write_videoconfig", Mode::Async, "settings:object"},
    {"restore_videoconfig", Mode::Async, ""},
    {"videoconfig_status", Mode::Async, ""},
    // Display colour and custom resolutions
    {"filter_apply", Mode::Async, "params:FilterParams"},
    {"filter_reset", Mode::Async, ""},
    {"filter_status", Mode::Async, ""},
    {"filter_autoswitch", Mode::Async, "config:AutoSwitchConfig"},
    {"filter_capture_foreground", Mode::Async, "delayMs:u64?"},
    {"filter_list_processes", Mode::Async, ""},
    {"nv_status", Mode::Async, ""},
    {"nv_create_custom_resolution", Mode::Async, "width:u32; height:u32; refresh:u32"},
    {"nv_delete_custom_resolution", Mode::Async, "width:u32; height:u32; refresh:u32"},
    // Game launcher
    {"apply_and_launch", Mode::Async, "platform:text; argLines:[text]; managedCfg:text; confirmExternalOptions:bool; reviewFingerprint:text"},
    {"apply_launch_plan", Mode::Async, "platform:text; argLines:[text]; managedCfg:text; confirmExternalOptions:bool; reviewFingerprint:text"},
    {"launch_only", Mode::Async, "platform:text; options:text?"},
    {"check_launch_live_state", Mode::Async, "platform:text"},
    {"inspect_launch_target", Mode::Async, "platform:text; argLines:[text]; managedCfg:text"},
    {"detect_platforms_cmd", Mode::Sync, ""},
    {"game_running", Mode::Sync, ""},
    {"steam_running", Mode::Sync, ""},
    {"set_ea_game_path", Mode::Sync, "gamePath:text"},
    {"list_launch_snapshots", Mode::Sync, "platform:text"},
    {"restore_launch_snapshot", Mode::Sync, "snapshotId:text"},
    {"launch_steam_client", Mode::Async, ""},
    {"quit_steam", Mode::Async, ""},
    // Live streams and stream preview
    {"stream_status_batch", Mode::Async, "queries:[StreamQuery]; force:bool?"},
    {"stream_preview_begin", Mode::Async, "platform:text; roomId:text", "PreviewGate", "gate"},
    {"stream_preview_warm", Mode::Async, "platform:text; roomId:text"},
    {"stream_preview_end", Mode::Async, "", "PreviewGate", "gate"},
    // News, patch notes and player statistics
    {"patch_zh", Mode::Async, ""},
    {"patch_feed", Mode::Async, ""},
    {"news", Mode::Async, "key:text"},
    {"news_zh", Mode::Async, ""},
    {"news_article", Mode::Async, "slug:text"},
    {"predator", Mode::Async, "key:text"},
    {"maprotation", Mode::Async, "key:text"},
    {"predator_history", Mode::Async, ""},
    {"predator_leaderboard", Mode::Async, ""},
    {"varo_limited", Mode::Async, ""},
    {"ea_recap_stats", Mode::Async, "player:text"},
    {"player_stats", Mode::Async, "key:text; trnKey:text?; tavilyKey:text?; uidHint:text?; player:text; platform:text"},
    {"cache_map_assets", Mode::Async, "urls:[text]"},
    // Esports content
    {"algs_content_cached", Mode::Sync, ""},
    {"algs_content_sync", Mode::Async, ""},
    {"algs_calendar", Mode::Async, ""},
    {"algs_scoreboard", Mode::Async, "region:text?; league:text?; day:text?; split:text?"},
    {"algs_poi_draft", Mode::Async, ""},
    {"algs_champions", Mode::Async, "force:bool?"},
    // Esports tournament statistics
    {"algs_bracket", Mode::Async, "league:text?; split:text?; force:bool?"},
    {"algs_matrix", Mode::Async, "region:text?; league:text?; split:text?; stage:text?; day:text?; immutable:bool?; force:bool?"},
    {"algs_matrix_batch", Mode::Async, "queries:[MatrixQuery]; force:bool?"},
    // Account and cloud sync
    {"account_local_state", Mode::Sync, ""},
    {"account_stored_email", Mode::Sync, ""},
    {"settings_synced_files", Mode::Sync, ""},
    {"cloud_identity_hash", Mode::Sync, "player:text; platform:text"},
    {"account_login", Mode::Async, "email:text; password:text"},
    {"account_logout", Mode::Async, ""},
    {"account_register", Mode::Async, "email:text; code:text; password:text"},
    {"account_request_code", Mode::Async, "email:text"},
    {"account_password_reset_request", Mode::Async, "email:text"},
    {"account_password_reset", Mode::Async, "email:text; code:text; password:text"},
    {"account_set_avatar", Mode::Async, "avatar:text"},
    {"account_state", Mode::Async, ""},
    {"settings_push", Mode::Async, "local:object; baseRevision:int; expectedEmail:text"},
    {"settings_pull", Mode::Async, "applyFiles:bool; expectedEmail:text"},
    {"cos_snapshots_push", Mode::Async, "hash:text; player:text; platform:text; snapshots:[object]"},
    {"cos_snapshots_pull", Mode::Async, "hash:text; player:text; platform:text"},
    // Maintenance and updates
    {"is_updater_build", Mode::Sync, ""},
    {"spawn_update_watchdog", Mode::Sync, ""},
    {"cancel_update_watchdog", Mode::Sync, ""},
    {"updater_pending_status", Mode::Sync, ""},
    {"notify_update_ready", Mode::Sync, "version:text"},
    {"updater_download_busy", Mode::Sync, ""},
    {"updater_background_download", Mode::Async, "onProgress:channel"},
    {"updater_install_pending", Mode::Async, ""},
    {"log_upload_state", Mode::Sync, ""},
    {"set_log_upload_enabled", Mode::Sync, "enabled:bool"},
    {"upload_log_now", Mode::Async, ""},
    {"runtime_repair_status", Mode::Async, ""},
    {"runtime_repair_install", Mode::Async, "ids:[text]"},
    {"fix_open_sound_settings", Mode::Async, ""},
    {"fix_open_mic_privacy", Mode::Async, ""},
    {"fix_open_ea_ban_page", Mode::Async, ""},
    {"fix_open_event_viewer", Mode::Async, ""},
    {"fix_open_firewall", Mode::Async, ""},
    {"fix_run_eac_setup", Mode::Async, ""},
    {"fix_run_eac_repair", Mode::Async, ""},
    {"fix_delete_eac_drivers", Mode::Async, ""},
    {"fix_disable_ipv6", Mode::Async, ""},
    {"fix_network_reset", Mode::Async, ""},
    {"fix_delete_profile", Mode::Async, ""},
    {"fix_delete_config_files", Mode::Async, ""},
    {"fix_delete_settings_cfg", Mode::Async, ""},
    {"fix_delete_videoconfig", Mode::Async, ""},
};

ArgSpec parse_arg(std::string_view text) {
  ArgSpec a;
  auto colon = text.find(':');
  a.key = std::string(text.substr(0, colon));
  std::string_view kind = text.substr(colon + 1);
  if (kind.ends_with('?')) {
    a.optional = true;
    kind.remove_suffix(1);
  }
  if (kind.starts_with('[')) {
    a.list = true;
    kind = kind.substr(1, kind.size() - 2);
  }
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"text", Kind::Text}, {"bool", Kind::Bool},           {"u8", Kind::U8},           {"u16", Kind::U16},
      {"u32", Kind::U32},   {"u64", Kind::U64},             {"int", Kind::I64},         {"bytes", Kind::ByteArray},
      {"channel", Kind::Channel}, {"object", Kind::Object},
  };
  for (auto& [n, k] : kinds)
    if (kind == n) {
      a.kind = k;
      return a;
    }
  a.kind = Kind::Object;
  a.type_name = std::string(kind);
  return a;
}

std::string kind_text(const ArgSpec& a) {
  std::string k;
  switch (a.kind) {
    case Kind::Text: k = "text"; break;
    case Kind::Bool: k = "bool"; break;
    case Kind::U8: k = "u8"; break;
    case Kind::U16: k = "u16"; break;
    case Kind::U32: k = "u32"; break;
    case Kind::U64: k = "u64"; break;
    case Kind::I64: k = "int"; break;
    case Kind::ByteArray: k = "bytes"; break;
    case Kind::Channel: k = "channel"; break;
    case Kind::Any: k = "any"; break;
    case Kind::Object: k = a.type_name.empty() ? "object" : a.type_name; break;
  }
  if (a.list) k = "[" + k + "]";
  if (a.optional) k += "?";
  return k;
}

}  // namespace

void declare_command_table(commands::CommandRegistry& registry) {
  for (const Row& r : kTable) {
    CommandDef d;
    d.name = r.name;
    d.mode = r.mode;
    std::string_view rest = r.args;
    while (!rest.empty()) {
      auto semi = rest.find("; ");
      d.args.push_back(parse_arg(rest.substr(0, semi)));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 2);
    }
    d.state_type = r.state;
    d.state_param = r.state_param;
    registry.declare(std::move(d));
  }
}

void register_all_commands(commands::CommandRegistry& registry) {
  declare_command_table(registry);
  register_core_commands(registry);
  net::register_commands(registry);
  register_system_commands(registry);
  register_window_commands(registry);
  share::register_commands(registry);
  recorder::register_commands(registry);
  replay::register_commands(registry);
  matches::register_commands(registry);
  liveapi::register_commands(registry);
  performance::register_commands(registry);
  crosshair::register_commands(registry);
  gamecfg::register_commands(registry);
  display::register_commands(registry);
  launcher::register_commands(registry);
  streams::register_commands(registry);
  news::register_commands(registry);
  esports::register_commands(registry);
  account::register_commands(registry);
  maintenance::register_commands(registry);
  ui::register_commands(registry);
}

std::string describe_table(const commands::CommandRegistry& registry) {
  std::string out;
  for (const auto& d : registry.all()) {
    std::string args;
    for (const auto& a : d.args) {
      if (!args.empty()) args += "; ";
      args += a.key + ":" + kind_text(a);
    }
    out += fmt::format("{}\t{}\t{}\t{}\n", d.name, d.mode == Mode::Sync ? "sync" : "async", args.empty() ? "-" : args,
                       d.state_type.empty() ? "-" : d.state_type + "(" + d.state_param + ")");
  }
  return out;
}

}  // namespace varo::app
