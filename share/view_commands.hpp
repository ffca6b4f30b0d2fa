#pragma once
// The share view's commands around the session: sources and their previews, what the machine can
// capture, the encoder and tunnel components (status and downloads with progress events), the
// addresses viewers on the local network can use, and the capture service repair.
#include <chrono>
#include <cstdint>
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
#include "media/capture/capture_client.hpp"
#include "platform/elevation/client.hpp"
#include "platform/net_adapters.hpp"

namespace varo::share {

using ojson = nlohmann::ordered_json;

inline constexpr std::string_view kEncoderProgressEvent = "share-encoder-progress";
inline constexpr std::string_view kTunnelProgressEvent = "share-tunnel-progress";

// ---- capabilities and presets ----
ojson capabilities_json(const media::capture::Capabilities& caps);
runtime::Task<Result<ojson>> share_capabilities();

// ---- sources ----
runtime::Task<Result<ojson>> share_sources();
// Width and height apply only when both are given (else 320 × 180).
runtime::Task<Result<std::string>> share_source_thumbnail(media::capture::CaptureSource source,
                                                          std::optional<std::uint32_t> width,
                                                          std::optional<std::uint32_t> height);

// ---- encoder status ----
struct ShareEncoderStatus {
  bool ready = false;
  std::string version;
  std::vector<std::string> encoders, encoderLabels;
};
ojson to_json(const ShareEncoderStatus& s);
// Never fails: a probe that cannot run leaves its fields empty.
ShareEncoderStatus encoder_status_for(const std::filesystem::path& ffmpeg);
runtime::Task<ShareEncoderStatus> share_encoder_status();

// ---- component downloads ----
// The first non-blank line of a program's standard output, trimmed ("" when there is none).
std::string first_nonblank_line(std::string_view output);
runtime::Task<Result<ojson>> share_download_tunnel(std::string source);
runtime::Task<Result<ojson>> share_download_encoder(std::string source, bool force);

// ---- network addresses ----
struct ShareNetworkAddress {
  std::string address, interface_name;
  bool virtualLike = false, recommended = false;
  bool operator==(const ShareNetworkAddress&) const = default;
};
ojson to_json(const ShareNetworkAddress& a);
extern const std::vector<std::string_view> kVirtualAdapterKeywords;
// The list from an adapter table and the default outgoing address (pure; the command feeds it).
std::vector<ShareNetworkAddress> build_network_addresses(const std::vector<platform::net::Adapter>& adapters,
                                                         const std::optional<std::string>& default_address);
std::vector<ShareNetworkAddress> share_network_addresses();

// ---- capture service repair ----
// Starts the privileged copy; 0 when started, else the system's error code.
using ElevatedLauncher = std::function<long(const std::filesystem::path&, const std::vector<std::string>&,
                                            const std::optional<std::filesystem::path>&)>;
// The message for the first action result of the envelope, or its failure text.
Result<std::string> repair_message(const elevation::client::ElevatedResultEnvelope& envelope);
runtime::Task<Result<std::string>> repair_capture_service(std::filesystem::path data_dir, ElevatedLauncher launch,
                                                          std::chrono::milliseconds wait_limit);
runtime::Task<Result<std::string>> share_capture_service_repair();

void register_share_view_commands(varo::commands::CommandRegistry& registry);

}  // namespace varo::share
