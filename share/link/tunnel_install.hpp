#pragma once
// The tunnel program: where a copy is looked for, the download of a fresh one into the product's
// local folder over the component channels, and the proof of every copy before it is used (its
// SHA-256 against the pinned digest).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "share/components/download.hpp"

namespace varo::share::tunnel {

// The program's file name on this system.
inline constexpr std::string_view kTunnelExeName = "cloudflared";
inline constexpr std::string_view kTunnelExeEnv = "VARO_SHARE_TUNNEL_EXE";
inline constexpr std::string_view kTunnelMirrorEnv = "VARO_SHARE_TUNNEL_MIRROR";
// The setting that holds the accepted SHA-256 of the tunnel program (64 hexadecimal characters);
// unset, the digest of the release this build was made for.
inline constexpr std::string_view kTunnelPinEnv = "VARO_SHARE_TUNNEL_SHA256";
inline constexpr std::uint64_t kTunnelMinBytes = 40'000'000;

// <product local folder>/tunnel/cloudflared; none when no local application-data folder is known.
std::optional<std::filesystem::path> tunnel_install_path();
Result<std::filesystem::path> locate_tunnel_exe();
// The pinned digest in force (lowercase), empty when this build knows of none.
std::string tunnel_pin();
// The release whose digest is pinned by default; empty when this build knows of none.
std::string_view tunnel_pinned_version();
// Success when the file's SHA-256 equals the pin, or when it is the system's own copy (in
// /usr/bin or /usr/local/bin, owned and writable by root alone); never skipped otherwise.
Status verify_tunnel_signer(const std::filesystem::path& path);
// A checked copy: an existing one that passes, or a fresh download. One download at a time; a
// second caller waits and then takes the copy the first one installed.
runtime::Task<Result<std::filesystem::path>> download_tunnel_exe(std::string source, Progress progress);

// The component values of the tunnel program for the download channels.
ComponentSource tunnel_component();

}  // namespace varo::share::tunnel
