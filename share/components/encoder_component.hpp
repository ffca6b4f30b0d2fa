#pragma once
// The encoder component: one pinned build archive of the ffmpeg program, downloaded over the
// component channels, checked against its pinned SHA-256, unpacked (refusing anything that would
// land outside the component folder) and installed as a whole "bin" folder, then proved by its
// version line. One installation at a time.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "share/components/download.hpp"

namespace varo::share::ffmpeg {

inline constexpr std::string_view kArchiveName = "ffmpeg-n8.1.3-27-g8dca1586f4-linux64-lgpl-8.1.tar.xz";
inline constexpr std::string_view kReleaseTag = "autobuild-2026-10-31-12-59";
inline constexpr std::string_view kMirrorEnv = "VARO_SHARE_FFMPEG_MIRROR";
// The setting that holds the accepted SHA-256 of the archive; unset, the released archive's digest.
inline constexpr std::string_view kPinEnv = "VARO_SHARE_FFMPEG_SHA256";
inline constexpr std::uint64_t kArchiveMinBytes = 70'000'000;
inline constexpr std::chrono::seconds kUnpackLimit{900};
inline constexpr std::string_view kBusyText = "编码组件正在下载中，请稍候（同一时刻只允许一个下载流程）";

// Admits one encoder installation at a time (also taken by the encoder-download command).
extern std::atomic<bool> encoder_install_busy;

tunnel::ComponentSource encoder_component();
std::string archive_pin();

// The whole installation: the path of the program (found, or installed now).
runtime::Task<Result<std::filesystem::path>> ensure_encoder_component(std::string source, tunnel::Progress progress);
// Downloads and checks the archive; on success it is at `archive` and nothing else is left behind.
runtime::Task<Status> download_encoder_archive(std::filesystem::path archive, std::string source,
                                               tunnel::Progress progress);
// Blocking: unpacks the archive and replaces the component's "bin" as a whole.
Status unpack_encoder_archive(const std::filesystem::path& archive, const std::filesystem::path& component_dir);
// Blocking: the first line of "-hide_banner -version".
Result<std::string> read_encoder_version(const std::filesystem::path& program);
std::optional<std::filesystem::path> find_bin_dir(const std::filesystem::path& folder);

// Where a reinstall keeps the previous "bin" until the new one has been checked.
inline constexpr std::string_view kReinstallPrevious = "bin.prev";
// Downloads the archive again whatever is installed; the previous "bin" is put back on any failure.
// A cancelled download fails with exactly the cancel marker.
runtime::Task<Result<std::filesystem::path>> reinstall(std::string source, tunnel::Progress progress);

}  // namespace varo::share::ffmpeg
