#include "share/view_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/sources.hpp"
#include "platform/elevate.hpp"
#include "platform/elevation/client.hpp"
#include "platform/unicode.hpp"
#include "share/components/encoder_component.hpp"
#include "share/link/tunnel_install.hpp"
#include "share/session/session.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::commands";

json total_json(std::optional<std::uint64_t> total) { return total ? json(*total) : json(nullptr); }

tunnel::Progress progress_emitter(std::string_view event) {
  return [event = std::string(event)](std::uint64_t received, std::optional<std::uint64_t> total) {
    events::emit_to_main(event, json{{"received", received}, {"total", total_json(total)}});
  };
}

bool private_v4(std::string_view a) {
  unsigned b0 = 0, b1 = 0;
  if (std::sscanf(std::string(a).c_str(), "%u.%u.", &b0, &b1) != 2) return false;
  return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
}

bool unusable_for_viewers(std::string_view a) {
  unsigned b[4] = {};
  if (std::sscanf(std::string(a).c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4) return true;
  if (b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) return true;
  if (a == "0.0.0.0" || a == "255.255.255.255") return true;
  return b[0] == 169 && b[1] == 254;
}

}  // namespace

// ---- capabilities and presets ----------------------------------------------------------------

ojson capabilities_json(const media::capture::Capabilities& caps) {
  ojson adapters = ojson::array();
  bool any_h264 = false;
  for (const auto& a : caps.adapters) {
    any_h264 = any_h264 || !a.hardware_h264.empty();
    ojson one;
    one["index"] = a.index;
    one["name"] = a.name;
    one["hardwareH264"] = a.hardware_h264.size();
    adapters.push_back(std::move(one));
  }
  ojson presets = ojson::array();
  for (const auto& p : kSharePresets) {
    ojson one;
    one["id"] = p.id;
    one["label"] = p.label;
    one["width"] = p.width;
    one["height"] = p.height;
    presets.push_back(std::move(one));
  }
  ojson o;
  o["protocol"] = caps.protocol;
  o["platformBuild"] = caps.platform_build;
  o["videoCapture"] = caps.video_capture;
  o["systemAudio"] = caps.system_audio;
  o["processAudio"] = caps.process_audio;
  o["softwareVp8"] = caps.software_vp8;
  o["hardwareH264"] = any_h264;
  o["adapters"] = std::move(adapters);
  o["recommendedCodec"] = "auto";
  o["presets"] = std::move(presets);
  o["framerateMin"] = kFramerateMin;
  o["framerateMax"] = kFramerateMax;
  o["bitrateMin"] = kBitrateMin;
  o["bitrateMax"] = kBitrateMax;
  return o;
}

runtime::Task<Result<ojson>> share_capabilities() {
  auto job = []() -> Result<ojson> {
    auto exe = VARO_TRY(media::capture::helper_exe_path());
    auto caps = VARO_TRY(media::capture::probe_capabilities(exe));
    return capabilities_json(*caps);
  };
  co_return co_await runtime::blocking_flat("共享能力", std::move(job));
}

// ---- sources -----------------------------------------------------------------------------------

runtime::Task<Result<ojson>> share_sources() {
  auto listed = co_await media::list_sources();
  if (!listed) co_return fail(listed.error());
  ojson out = ojson::array();
  for (const auto& e : *listed) {
    ojson one;
    one["kind"] = e.source.kind;
    one["sourceId"] = e.source.source_id;
    one["pid"] = e.source.pid;
    one["creationTime"] = e.source.creation_time;
    one["title"] = e.source.title;
    one["audioSupported"] = e.audioSupported;
    if (e.screenAreaOnly) one["note"] = std::string(media::kScreenAreaOnlyNote);
    out.push_back(std::move(one));
  }
  co_return out;
}

runtime::Task<Result<std::string>> share_source_thumbnail(media::capture::CaptureSource source,
                                                          std::optional<std::uint32_t> width,
                                                          std::optional<std::uint32_t> height) {
  const bool sized = width && height;
  const std::uint32_t w = sized ? *width : 320, h = sized ? *height : 180;
  auto job = [source = std::move(source), w, h]() -> Result<std::string> {
    auto exe = VARO_TRY(media::capture::helper_exe_path());
    auto bmp = VARO_TRY(media::capture::preview_bitmap(exe, source, w, h, media::capture::kThumbnailLimit));
    return "data:image/bmp;base64," + text::base64_encode(bmp);
  };
  co_return co_await runtime::blocking_flat("共享源缩略图", std::move(job));
}

// ---- encoder status ------------------------------------------------------------------------------

ojson to_json(const ShareEncoderStatus& s) {
  ojson o;
  o["ready"] = s.ready;
  o["version"] = s.version;
  o["encoders"] = s.encoders;
  o["encoderLabels"] = s.encoderLabels;
  return o;
}

ShareEncoderStatus encoder_status_for(const fs::path& program) {
  ShareEncoderStatus s;
  s.ready = true;
  if (auto v = ffmpeg::read_encoder_version(program)) s.version = *v;
  if (auto kinds = media::encode::list_hw_encoders(program)) {
    for (auto k : media::encode::usable_encoders(program, *kinds)) {
      s.encoders.emplace_back(media::encode::ffmpeg::kind_id(k));
      s.encoderLabels.emplace_back(media::encode::ffmpeg::kind_label(k));
    }
  }
  return s;
}

runtime::Task<ShareEncoderStatus> share_encoder_status() {
  auto found = media::encode::ffmpeg::locate_ffmpeg();
  if (!found) co_return ShareEncoderStatus{};
  auto job = [p = *found] { return encoder_status_for(p); };
  auto r = co_await runtime::blocking("编码组件状态", std::move(job));
  if (!r) co_return ShareEncoderStatus{.ready = true};
  co_return std::move(*r);
}

// ---- component downloads -------------------------------------------------------------------------

std::string first_nonblank_line(std::string_view output) {
  const std::string text = text::lossy_utf8(output);
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    auto line = text::trim_unicode(std::string_view(text).substr(at, end - at));
    if (!line.empty()) return std::string(line);
    at = end + 1;
  }
  return {};
}

runtime::Task<Result<ojson>> share_download_tunnel(std::string source) {
  tunnel::Progress progress = progress_emitter(kTunnelProgressEvent);
  auto got = co_await tunnel::download_tunnel_exe(source, progress);
  if (!got) co_return fail(got.error());
  progress(0, std::nullopt);
  auto version_of = [path = *got]() -> std::string {
    process::Spec spec{.program = path, .args = {"--version"}};
    spec.pipe_stdin = false;
    auto out = process::run(spec, 30s, 1 << 20);
    return out ? first_nonblank_line(out->out) : std::string();
  };
  auto version = co_await runtime::blocking("隧道组件版本", std::move(version_of));
  ojson o;
  o["ready"] = true;
  o["path"] = paths::display(*got);
  o["version"] = version ? *version : std::string();
  co_return o;
}

runtime::Task<Result<ojson>> share_download_encoder(std::string source, bool force) {
  tunnel::Progress progress = progress_emitter(kEncoderProgressEvent);
  Result<fs::path> got = fail(std::string());
  if (force) got = co_await ffmpeg::reinstall(source, progress);
  else got = co_await ffmpeg::ensure_encoder_component(source, progress);
  if (!got) co_return fail(got.error());
  progress(0, std::nullopt);
  co_return to_json(encoder_status_for(*got));
}

// ---- network addresses ---------------------------------------------------------------------------

const std::vector<std::string_view> kVirtualAdapterKeywords = {
    "virtual", "vmware", "virtualbox", "hyper-v",  "vethernet", "loopback",  "tap-",     "tap0",
    "wintun",  "clash",  "mihomo",     "sing-box", "singbox",   "tailscale", "zerotier", "radmin",
    "docker",  "wsl",    "vpn",        "npcap",    "bluetooth", "虚拟",      "环回"};

ojson to_json(const ShareNetworkAddress& a) {
  ojson o;
  o["address"] = a.address;
  o["interface"] = a.interface_name;
  o["virtualLike"] = a.virtualLike;
  o["recommended"] = a.recommended;
  return o;
}

std::vector<ShareNetworkAddress> build_network_addresses(const std::vector<platform::net::Adapter>& adapters,
                                                         const std::optional<std::string>& default_address) {
  std::vector<ShareNetworkAddress> list;
  for (const auto& adapter : adapters) {
    if (!adapter.up) continue;
    const std::string name = text::utf16_length(adapter.friendly_name) > 256 ? std::string() : adapter.friendly_name;
    const std::string lower = unicode::lower(name);
    const bool virtual_like = std::any_of(kVirtualAdapterKeywords.begin(), kVirtualAdapterKeywords.end(),
                                          [&](std::string_view k) { return lower.find(k) != std::string::npos; });
    for (const auto& a : adapter.ipv4) {
      if (unusable_for_viewers(a)) continue;
      if (std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.address == a; })) continue;
      list.push_back({a, name, virtual_like, false});
    }
  }
  if (list.empty()) {
    if (default_address) return {{*default_address, "默认出口", false, true}};
    return {};
  }
  for (auto& e : list) e.recommended = default_address && e.address == *default_address;
  std::stable_sort(list.begin(), list.end(), [](const ShareNetworkAddress& x, const ShareNetworkAddress& y) {
    return std::make_tuple(!x.recommended, x.virtualLike, !private_v4(x.address), std::string_view(x.address)) <
           std::make_tuple(!y.recommended, y.virtualLike, !private_v4(y.address), std::string_view(y.address));
  });
  return list;
}

std::vector<ShareNetworkAddress> share_network_addresses() {
  auto default_address = detect_lan_ip();
  return build_network_addresses(platform::net::adapters(), default_address);
}

// ---- capture service repair ----------------------------------------------------------------------

constexpr std::string_view kNoCaptureService =
    "Linux 上没有对应的屏幕捕获服务：窗口分享直接通过 X 服务器捕获，无需修复，也不需要重启。";

Result<std::string> repair_message(const elevation::client::ElevatedResultEnvelope& envelope) {
  if (envelope.results.empty()) return fail("提权执行没有返回结果");
  const auto& first = envelope.results.front();
  if (!first.ok) return fail(first.error.value_or("修复未成功（未给出原因）"));
  VARO_LOG("info", kModule, "屏幕捕获服务修复完成：{}", first.after);
  return first.after +
         "\n\n**请重启电脑（或注销后重新登录）**：CaptureService 的每用户实例由登录时重建，不重启不会生效。重启后再试窗口分享。";
}

runtime::Task<Result<std::string>> repair_capture_service(fs::path data_dir, ElevatedLauncher launch,
                                                          std::chrono::milliseconds wait_limit) {
  namespace client = elevation::client;
  auto committed = client::build_request(data_dir, {"capture_service_repair"});
  if (!committed) co_return fail(committed.error());
  const auto exe = paths::executable_path();
  if (!exe) co_return fail(fmt::format("读取自身路径失败：{}", text::error_code_text_with_detail(exe.error())));
  const fs::path& self = *exe;
  std::optional<fs::path> cwd;
  if (self.has_parent_path()) cwd = self.parent_path();
  // The launch waits for the confirmation prompt and the copy it starts: off the runtime's threads.
  auto start = [launch, self, cwd, request = committed->path.string()] {
    return launch(self, {"--performance-elevated-helper", request}, cwd);
  };
  auto launched = co_await runtime::blocking("提权启动", std::move(start));
  if (!launched) co_return fail(fmt::format("提权结果等待任务执行失败：{}", launched.error()));
  const long code = *launched;
  if (code == platform::elevate::kCancelled)
    co_return fail("已取消管理员授权（polkit 认证窗口被关闭或密码未通过），本次操作未执行");
  if (code == platform::elevate::kTimedOut) co_return fail("等待提权结果超时（120s）");
  if (code != 0) co_return fail(fmt::format("提权启动失败（pkexec 退出码 {}）", code));
  auto wait = [data_dir, id = committed->request.requestId, nonce = committed->request.nonce, wait_limit] {
    return client::wait_result(data_dir, id, nonce, wait_limit);
  };
  auto waited = co_await runtime::blocking("提权结果等待", std::move(wait));
  if (!waited) co_return fail(fmt::format("提权结果等待任务执行失败：{}", waited.error()));
  if (!*waited) co_return fail(waited->error());
  co_return repair_message(**waited);
}

// Window sharing here captures through the X server: there is no capture service to repair, so
// no administrator prompt is worth showing. Test builds can stand a Windows service manager in (an
// "sc" among VARO_TEST_TOOL_DIR's tools) to drive the elevated helper end to end.
bool capture_service_present() {
#ifdef VARO_TEST_BUILD
  const char* dir = std::getenv("VARO_TEST_TOOL_DIR");
  std::error_code ec;
  return dir && *dir && fs::exists(fs::path(dir) / "sc", ec);
#else
  return false;
#endif
}

runtime::Task<Result<std::string>> share_capture_service_repair() {
  if (!capture_service_present()) co_return std::string(kNoCaptureService);
  auto data_dir = paths::app_roaming_dir();
  if (!data_dir) co_return fail("获取应用数据目录失败：找不到应用数据目录");
  auto launch = [](const fs::path& program, const std::vector<std::string>& args, const std::optional<fs::path>& cwd) {
    return platform::elevate::run_as_admin(program, args, cwd, elevation::client::kWaitLimit);
  };
  co_return co_await repair_capture_service(*data_dir, launch, elevation::client::kWaitLimit);
}

// ---- registration --------------------------------------------------------------------------------

void register_share_view_commands(varo::commands::CommandRegistry& registry) {
  using varo::commands::Args;
  using varo::commands::CallContext;
  registry.bind_async("share_capabilities", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto r = co_await share_capabilities();
    if (!r) co_return fail(r.error());
    co_return *r;
  });
  registry.bind_async("share_sources", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto r = co_await share_sources();
    if (!r) co_return fail(r.error());
    co_return *r;
  });
  registry.bind_async("share_source_thumbnail", [](CallContext, Args a) -> runtime::Task<Result<json>> {
    media::capture::CaptureSource source;
    source.kind = a.text("kind");
    source.source_id = a.text("sourceId");
    source.pid = static_cast<std::uint32_t>(a.u64("pid"));
    source.creation_time = a.text("creationTime");
    auto w = a.opt_u64("width"), h = a.opt_u64("height");
    std::optional<std::uint32_t> width, height;
    if (w) width = static_cast<std::uint32_t>(*w);
    if (h) height = static_cast<std::uint32_t>(*h);
    auto r = co_await share_source_thumbnail(std::move(source), width, height);
    if (!r) co_return fail(r.error());
    co_return json(*r);
  });
  registry.bind_async("share_encoder_status", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return to_json(co_await share_encoder_status());
  });
  registry.bind_async("share_download_tunnel", [](CallContext, Args a) -> runtime::Task<Result<json>> {
    auto r = co_await share_download_tunnel(a.text("source"));
    if (!r) co_return fail(r.error());
    co_return *r;
  });
  registry.bind_async("share_download_encoder", [](CallContext, Args a) -> runtime::Task<Result<json>> {
    auto r = co_await share_download_encoder(a.text("source"), a.boolean("force"));
    if (!r) co_return fail(r.error());
    co_return *r;
  });
  registry.bind_async("share_network_addresses", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto job = [] { return share_network_addresses(); };
    auto list = co_await runtime::blocking("网络地址", std::move(job));
    json out = json::array();
    if (list)
      for (const auto& a : *list) out.push_back(to_json(a));
    co_return out;
  });
  registry.bind_async("share_capture_service_repair", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto r = co_await share_capture_service_repair();
    if (!r) co_return fail(r.error());
    co_return json(*r);
  });
}

}  // namespace varo::share
