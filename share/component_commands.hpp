#pragma once
// Whether the optional share components are present, their preparation with progress events, the
// cancel of running downloads and the list of download channels the share view offers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::share {

inline constexpr std::uint64_t kEncoderDownloadBytes = 80'991'903;
inline constexpr std::uint64_t kTunnelDownloadBytes = 54'976'432;
inline constexpr std::string_view kProgressEvent = "share-component-progress";

struct ShareComponentStatus {
  bool ready = false;
  bool encoder_ready = false;
  bool tunnel_ready = false;
  std::vector<std::string> missing_labels;
  std::uint64_t download_bytes = 0;
};
nlohmann::ordered_json to_json(const ShareComponentStatus& s);

struct ShareDownloadSource {
  std::string id, label, detail;
  bool needs_proxy = false;
  bool available = true;
};
nlohmann::ordered_json to_json(const ShareDownloadSource& s);

ShareComponentStatus component_status();
// Success when the encoder component is present, else the start refusal that names what is missing.
Status start_gate(const ShareComponentStatus& s);
Status require_components();
std::string missing_components_text(const ShareComponentStatus& s);
void emit_component_progress(std::string_view stage, std::uint64_t received, std::optional<std::uint64_t> total);
runtime::Task<Result<ShareComponentStatus>> prepare_components(std::string source);
runtime::Task<std::vector<ShareDownloadSource>> download_sources();

void register_component_commands(varo::commands::CommandRegistry& registry);

}  // namespace varo::share
