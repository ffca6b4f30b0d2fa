#pragma once
// Signed updates: the pending cache (the downloaded package and its record), the background
// download, the verified installation into a per-user install tree with a switch of its `current`
// link, the restart watchdog that brings the program back (and goes back to the previous version
// when the new one does not report in), and the update-ready notice.
//
// An updatable build is one installed by scripts/install-user:
//   <root>/<version>/bin/varo-vodorez   the program of each installed version
//   <root>/current -> <version>         the version that starts
//   <root>/updater.json                 {"endpoints": [...], "pubkey": "<base64 of a minisign key file>"}
// Any other build is portable: no update is asked for, downloaded or installed.
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"

namespace varo::update_cache {

inline constexpr std::string_view kPendingFolder = "update-pending";
inline constexpr std::string_view kPendingFile = "pending.json";
// The record holds a version, a time and a signature: a file beyond this is no record.
inline constexpr std::size_t kMaxPendingBytes = 64u << 10;
// The record of a finished download and the installer's settings, for the one reader
// (core/state_file.hpp).
extern const state_file::Kind kPendingKind;
extern const state_file::Kind kUpdaterKind;
inline constexpr std::string_view kWatchdogScript = "update-watchdog.sh";
inline constexpr std::string_view kCancelMarker = "update-restart.cancel";
// Written by a program of an installed build once it has started; the watchdog waits for it.
inline constexpr std::string_view kHealthyMarker = "update-healthy";
// Written by the watchdog when it went back to the previous version: the version that failed.
inline constexpr std::string_view kRolledBackMarker = "update-rolled-back";
inline constexpr std::string_view kPlatform = "linux-x86_64";
// A store file of the web UI (roaming app folder): {"rolledBack": {"failed", "restored", "atMs"}}
// after the watchdog went back, so the About view can say what happened.
inline constexpr std::string_view kUpdateStateStore = "update-state.json";
inline constexpr std::string_view kTrayTooltip = "Varo Vodorez — 新版本已下载，重启后生效";

struct Settings {
  std::vector<std::string> endpoints;
  std::optional<std::string> pubkey;  // none: missing or not a JSON string
  std::string running_version;
  std::optional<std::filesystem::path> install_root;  // none: a portable build
};

// The settings of this run: read once from the install tree the program runs from.
const Settings& settings();
// Reads `<root>/updater.json` for a program at `executable` (…/<root>/<version>/bin/<name>);
// none when the program is not inside such a tree.
std::optional<Settings> settings_for_executable(const std::filesystem::path& executable, std::string running_version);

struct PendingMeta {
  std::string version;
  std::uint64_t downloaded_at_ms = 0;
  std::string signature;
};

extern std::atomic<bool> DOWNLOAD_IN_PROGRESS;
extern std::atomic<bool> INSTALL_IN_PROGRESS;

// Versions the server may name: digits in two to four parts and an optional pre-release. Only such
// a text is ever made part of a file name.
bool is_safe_version(std::string_view version);
std::string installer_name(std::string_view version);  // "installer-<version>.tar.gz"

Result<std::filesystem::path> pending_dir();
std::optional<PendingMeta> read_pending_meta(const std::filesystem::path& file);
std::string pending_meta_text(const PendingMeta& meta);
Status write_pending_meta(const std::filesystem::path& dir, const PendingMeta& meta);
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
std::uint64_t now_ms();
void clear_pending(const std::filesystem::path& meta_file, const std::filesystem::path& installer);

// The status query on `dir` for a program of `running_version`: the pending version or none.
std::optional<std::string> pending_status(const std::filesystem::path& dir, std::string_view running_version);

// The trusted comment a package of `version` is signed with.
std::string trusted_comment_for(std::string_view version);
// A package file read whole, with the BLAKE2b-512 digest taken on the way (one pass over it).
struct PackageRead {
  std::string bytes;
  std::array<unsigned char, 64> digest{};
};
// The system's error number when the file cannot be opened or read.
std::expected<PackageRead, int> read_package(const std::filesystem::path& file);

// The bytes (or the signature over them) were changed after signing.
inline constexpr std::string_view kBytesDiffer = "本地安装包与下载时签名不符（文件可能被改动），已放弃安装";
// Key, signature and bytes as signed for `version`; the texts of the installer's checks. `digest`:
// the bytes' BLAKE2b-512 when already known (from read_package).
Status verify_package(const Settings& settings, std::string_view bytes, std::string_view signature,
                      std::string_view version, const std::array<unsigned char, 64>* digest = nullptr);

struct UpdateRecord {
  std::string version;
  std::string signature;
  std::string url;
  // Newer than the running program; an older or equal offer carries no package (a release the
  // maker took back shows here).
  bool newer = true;
};

// The manifest answer of an endpoint: what the server offers, none (no release at all), or an
// error text.
Result<std::optional<UpdateRecord>> parse_manifest(std::string_view body, std::string_view running);
// Asks the configured endpoints in order. Errors: "初始化更新器失败：…", "检查更新失败：…".
runtime::Task<Result<std::optional<UpdateRecord>>> check_online(Settings settings, std::uint64_t timeout_secs);

using ProgressFn = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// The progress message on the channel: "R T", or "R " when the total is unknown.
std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total);

// The background download into `dir` (the pending folder): the version downloaded, none when
// nothing newer is offered, or the error text.
runtime::Task<Result<std::optional<std::string>>> background_download(Settings settings, std::filesystem::path dir,
                                                                      ProgressFn progress);
// The installation of the pending package of `dir`: success means the program should now end.
runtime::Task<Status> install_pending(Settings settings, std::filesystem::path dir);

// Unpacks the verified package into `<root>/<version>` and switches `current` to it. An unpack or
// switch failure leaves `current` as it was.
Status install_tree(const std::filesystem::path& root, std::string_view version, std::string_view package_bytes);

struct WatchdogPlaces {
  std::filesystem::path dir;   // the application cache folder (markers)
  std::filesystem::path root;  // the install tree
  std::string previous;        // the version `current` names now (what a failed start goes back to)
  long pid = 0;                // the running program
};
// The sh script of the watchdog.
std::string watchdog_script(const WatchdogPlaces& places);
Status spawn_watchdog(const Settings& settings);
Status cancel_watchdog();

// The notice texts for a trimmed version.
std::string notice_text(std::string_view version);
inline constexpr std::string_view kNoticeTitle = "Varo 工具箱有新版本";

// Called once an installed build's program has started: reports it healthy to a waiting watchdog,
// and tells of a start that the watchdog had to undo.
void report_started();

// How the program ends after a successful installation (the application's quit sequence).
void set_exit_handler(std::function<void(commands::AppHandle&)> handler);

// Binds the eight update commands.
void register_commands(commands::CommandRegistry& registry);

namespace testing {
void set_settings(Settings settings);
}  // namespace testing

}  // namespace varo::update_cache
