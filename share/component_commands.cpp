#include "share/component_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/events.hpp"
#include "media/encode/ffmpeg.hpp"
#include "net/proxy.hpp"
#include "share/components/encoder_component.hpp"
#include "share/link/tunnel_install.hpp"

namespace varo::share {

using json = nlohmann::ordered_json;

json to_json(const ShareComponentStatus& s) {
  return json{{"ready", s.ready},
              {"encoderReady", s.encoder_ready},
              {"tunnelReady", s.tunnel_ready},
              {"missingLabels", s.missing_labels},
              {"downloadBytes", s.download_bytes}};
}

json to_json(const ShareDownloadSource& s) {
  return json{{"id", s.id},
              {"label", s.label},
              {"detail", s.detail},
              {"needsProxy", s.needs_proxy},
              {"available", s.available}};
}

ShareComponentStatus component_status() {
  ShareComponentStatus s;
  s.encoder_ready = media::encode::ffmpeg::locate_ffmpeg().has_value();
  s.tunnel_ready = tunnel::locate_tunnel_exe().has_value();
  if (!s.encoder_ready) {
    s.missing_labels.push_back("编码组件");
    s.download_bytes += kEncoderDownloadBytes;
  }
  if (!s.tunnel_ready) {
    s.missing_labels.push_back("隧道组件");
    s.download_bytes += kTunnelDownloadBytes;
  }
  s.ready = s.missing_labels.empty();
  return s;
}

std::string missing_components_text(const ShareComponentStatus& s) {
  // Megabytes rounded half away from zero (the sizes are never negative).
  const std::uint64_t mb = (s.download_bytes + 500'000) / 1'000'000;
  return fmt::format("共享组件尚未就绪（还缺{}）：请先在页面顶部点「下载共享组件（约 {} MB）」，装齐后即可开始共享",
                     fmt::join(s.missing_labels, "、"), mb);
}

Status start_gate(const ShareComponentStatus& s) {
  // The tunnel serves the public link alone, which fetches it itself when it starts: a share on the
  // LAN needs nothing but the encoder.
  if (s.encoder_ready) return {};
  return fail(missing_components_text(s));
}

Status require_components() { return start_gate(component_status()); }

void emit_component_progress(std::string_view stage, std::uint64_t received, std::optional<std::uint64_t> total) {
  json payload{{"stage", stage}, {"received", received}, {"total", total ? json(*total) : json(nullptr)}};
  events::emit_to_main(kProgressEvent, payload);
}

runtime::Task<Result<ShareComponentStatus>> prepare_components(std::string source) {
  auto before = component_status();
  auto wrap = [](std::string_view what, const std::string& error) {
    if (error.find(tunnel::kCancelMarker) != std::string::npos) return std::string(tunnel::kCancelMarker);
    return fmt::format("{}下载失败：{}", what, error);
  };
  // Named locals, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  tunnel::Progress encoder_progress = [](std::uint64_t r, std::optional<std::uint64_t> t) {
    emit_component_progress("encoder", r, t);
  };
  tunnel::Progress tunnel_progress = [](std::uint64_t r, std::optional<std::uint64_t> t) {
    emit_component_progress("tunnel", r, t);
  };
  if (!before.encoder_ready) {
    auto got = co_await ffmpeg::ensure_encoder_component(source, encoder_progress);
    if (!got) co_return fail(wrap("编码组件", got.error()));
  }
  if (!before.tunnel_ready) {
    auto got = co_await tunnel::download_tunnel_exe(source, tunnel_progress);
    if (!got) co_return fail(wrap("隧道组件", got.error()));
  }
  emit_component_progress("done", 0, std::nullopt);
  auto after = component_status();
  if (after.ready) co_return after;
  co_return fail(fmt::format("组件下载后仍不完整（还缺{}），请重试或手动放置", fmt::join(after.missing_labels, "、")));
}

runtime::Task<std::vector<ShareDownloadSource>> download_sources() {
  bool have_proxy = false;
  for (const auto& p : co_await net::route_proxies()) have_proxy = have_proxy || p.has_value();
  co_return std::vector<ShareDownloadSource>{
      {"auto", "自动", "按默认顺序依次尝试，失败自动换下一条", false, true},
      {"self", "自建服务器", "经 Cloudflare 加速，国内一般能通；速度取决于你到 CF 边缘的线路", false, true},
      {"github", "GitHub 直连", "官方源，国内常被墙或极慢；能通时最可信", false, true},
      {"proxy", "GitHub 经本机代理", "用你本机探测到的代理下载官方源；没开代理时不可用", true, have_proxy},
      {"gh-mirror", "公共镜像", "第三方 GitHub 反代，能通但通常最慢", false, true},
  };
}

void register_component_commands(varo::commands::CommandRegistry& registry) {
  using varo::commands::Args;
  using varo::commands::CallContext;
  registry.bind_sync("share_component_status",
                     [](CallContext&, const Args&) -> Result<json> { return to_json(component_status()); });
  registry.bind_sync("share_cancel_component_download", [](CallContext&, const Args&) -> Result<json> {
    tunnel::cancel_component_downloads();
    return json(nullptr);
  });
  registry.bind_async("share_prepare_components", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto r = co_await prepare_components(args.text("source"));
    if (!r) co_return fail(r.error());
    co_return to_json(*r);
  });
  registry.bind_async("share_download_sources", [](CallContext, Args) -> runtime::Task<Result<json>> {
    json out = json::array();
    for (const auto& s : co_await download_sources()) out.push_back(to_json(s));
    co_return out;
  });
}

}  // namespace varo::share
