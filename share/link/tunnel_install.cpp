#include "share/link/tunnel_install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "net/proxy.hpp"

#ifndef VARO_TUNNEL_SHA256
#define VARO_TUNNEL_SHA256 ""
#endif
#ifndef VARO_TUNNEL_VERSION
#define VARO_TUNNEL_VERSION ""
#endif

namespace varo::share::tunnel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::tunnel";
constexpr const char* kSelfFileName = "cloudflared-linux-amd64";
constexpr const char* kMakerBase = "https://varotoolkit.com/cloudflared";

// One download writes the installed location at a time.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

// An existing regular file that is not a symbolic link.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

std::optional<std::string> env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Folders the system's package manager installs programs into. A copy there belongs to the
// system, which keeps it current, so it is used as it is, like the system's own ffmpeg — provided
// nobody but root can change it or its folder.
std::vector<fs::path> system_program_dirs() {
#ifdef VARO_TEST_BUILD
  if (auto v = env("VARO_TEST_SYSTEM_BIN_DIRS")) {
    std::vector<fs::path> dirs;
    std::string_view rest = *v;
    while (!rest.empty()) {
      const auto cut = rest.find(':');
      if (const auto part = rest.substr(0, cut); !part.empty()) dirs.emplace_back(std::string(part));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    return dirs;
  }
#endif
  return {"/usr/bin", "/usr/local/bin"};
}

bool root_only(const fs::path& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

bool system_copy(const fs::path& p) {
  const auto dirs = system_program_dirs();
  if (std::none_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return same_path(d, p.parent_path()); }))
    return false;
  return regular_file(p) && root_only(p, false) && root_only(p.parent_path(), true);
}

std::string failure_hint() {
  if (auto tool = net::detect_accelerator())
    return fmt::format(
        "；检测到{}正在运行：它可能劫持了非游戏流量。请尝试：① 在加速器设置中关闭「全局/系统代理」或把工具箱加入直连白名单；"
        "② 在设置页「网络」中填写本机代理地址（如 http://127.0.0.1:7897）；③ 直接关闭加速器后重试。",
        *tool);
  return "；请检查网络连接。若在用代理/加速器，可在设置页「网络」中填写本机代理地址后重试。";
}

// What is on disk before any download.
struct Existing {
  std::optional<fs::path> valid;     // a checked copy
  std::optional<std::string> error;  // the override's copy failed its check: no download
};

Existing check_existing() {
  auto found = locate_tunnel_exe();
  if (!found) return {};
  auto checked = verify_tunnel_signer(*found);
  if (checked) return {*found, std::nullopt};
  VARO_LOG("error", kModule, "已存在的隧道组件未通过签名校验，将不使用它（{}）：{}", paths::display(*found),
           checked.error());
  if (auto over = env(kTunnelExeEnv); over && same_path(fs::path(*over), *found))
    return {std::nullopt, fmt::format("{} 指定的隧道组件未通过签名校验：{}", kTunnelExeEnv, checked.error())};
  return {};
}

Result<fs::path> download_into_place(const std::string& source, const Progress& progress,
                                     const std::vector<std::optional<std::string>>& proxies,
                                     const CancelSubscription& cancel) {
  std::lock_guard lk(install_mutex());
  // Another download may have installed a copy while this one waited.
  auto again = check_existing();
  if (again.valid) return *again.valid;
  if (again.error) return fail(*again.error);
  auto install = tunnel_install_path();
  if (!install) return fail("无法定位本地应用数据目录");
  VARO_TRY(create_component_dir(install->parent_path()));
  sweep_working_files(*install);

  std::vector<std::string> failures;
  auto failed_attempt = [&](std::string entry) {
    failures.push_back(std::move(entry));
    VARO_LOG("info", kModule, "隧道组件候选源未成功，换下一条：{}", failures.back());
    progress(0, std::nullopt);
  };
  for (const auto& c : normalize_download_source(standard_candidates(tunnel_component()), source)) {
    auto proxy = resolve_attempt_proxy(c, proxies);
    if (proxy.skip) continue;
    auto client = build_download_client(proxy.address);
    if (!client) {
      failures.push_back(fmt::format("{} 失败：无法创建 HTTP 客户端", c.label));
      continue;
    }
    auto got = fetch_to_working_file(*client, c.address, *install, cancel, progress, "返回状态 {}");
    if (!got) {
      if (got.error().find(kCancelMarker) != std::string::npos) return fail(std::string(kCancelMarker));
      failed_attempt(fmt::format("{} {}", c.label, got.error()));
      continue;
    }
    if (got->received < kTunnelMinBytes) {
      failed_attempt(fmt::format("{} 返回内容过小（{} 字节）", c.label, got->received));
      continue;
    }
    VARO_LOG("info", kModule, "隧道组件已从「{}」下载完成（{} 字节）", c.label, got->received);
    // The working file is checked before it takes the installed name, so no unchecked program is
    // ever found there; a failed check removes it.
    if (auto checked = verify_tunnel_signer(got->file.path()); !checked) {
      // The working file goes with its holder; only once it is really gone is the user told so.
      const fs::path working = got->file.path();
      got->file = {};
      std::error_code gone_ec;
      const bool removed = !fs::exists(working, gone_ec) || fs::remove(working, gone_ec);
      return fail(
          removed ? fmt::format("{}，已删除下载文件。请手动到 Cloudflare 官方发布页下载", checked.error())
                  : fmt::format("{}；下载文件未能删除（{}），请手动删除", checked.error(), paths::display(working)));
    }
    ::chmod(got->file.path().c_str(), 0700);
    if (auto moved = got->file.commit(*install); !moved)
      return fail(fmt::format("安装隧道组件失败：{}", moved.error()));
    return *install;
  }
  return fail(fmt::format("下载隧道组件失败（{}）。{}也可手动下载 cloudflared 放到 {}",
                          summarize_channel_failures(failures), failure_hint(), paths::display(*install)));
}

}  // namespace

ComponentSource tunnel_component() {
  return {std::string(kTunnelMirrorEnv),
          {kMakerBase},
          kSelfFileName,
          fmt::format("https://github.com/cloudflare/cloudflared/releases/download/{}/{}", VARO_TUNNEL_VERSION,
                      kSelfFileName)};
}

std::optional<fs::path> tunnel_install_path() {
  auto base = paths::product_local_dir();
  if (!base) return std::nullopt;
  return *base / "tunnel" / std::string(kTunnelExeName);
}

Result<fs::path> locate_tunnel_exe() {
  if (auto over = env(kTunnelExeEnv)) {
    fs::path p(*over);
    if (regular_file(p)) return p;
    return fail(fmt::format("{} 指向的文件不存在：{}", kTunnelExeEnv, *over));
  }
  std::vector<fs::path> candidates;
  if (auto installed = tunnel_install_path()) candidates.push_back(*installed);
  fs::path exe_dir = paths::executable_dir();
  if (!exe_dir.empty()) {
    candidates.push_back(exe_dir / "resources" / "tunnel" / std::string(kTunnelExeName));
    candidates.push_back(exe_dir / "tunnel" / std::string(kTunnelExeName));
  }
  if (auto app_local = paths::app_local_dir())
    candidates.push_back(*app_local / "lumo" / "runtime" / "tunnel" / std::string(kTunnelExeName));
  for (const auto& dir : system_program_dirs()) candidates.push_back(dir / std::string(kTunnelExeName));
  for (const auto& c : candidates)
    if (regular_file(c)) return c;
  return fail("找不到隧道组件（cloudflared）：可在失败提示里点「下载隧道组件并重试公网链接」，或手动放置");
}

std::string tunnel_pin() {
  if (auto v = env(kTunnelPinEnv)) return varo::text::ascii_lower(varo::text::trim_ascii(*v));
  return varo::text::ascii_lower(VARO_TUNNEL_SHA256);
}

std::string_view tunnel_pinned_version() { return VARO_TUNNEL_VERSION; }

Status verify_tunnel_signer(const fs::path& path) {
  if (system_copy(path)) return {};
  auto digest = digest::sha256_file(path);
  if (!digest) return fail(fmt::format("无法校验隧道组件签名：{}", digest.error()));
  auto pin = tunnel_pin();
  if (digest::is_sha256_hex(pin) && *digest == pin) return {};
  // No digest known to this build counts as unsigned; any other difference as a changed file.
  if (pin.empty())
    return fail("隧道组件签名无效（状态 NotSigned）：本构建未固定隧道组件的 SHA-256，不运行任何下载来的隧道程序");
  const std::string_view version = tunnel_pinned_version();
  return fail(fmt::format("隧道组件签名无效（状态 HashMismatch）：文件与固定的{}版本的 SHA-256 不符",
                          version.empty() ? std::string() : fmt::format(" {} ", version)));
}

runtime::Task<Result<fs::path>> download_tunnel_exe(std::string source, Progress progress) {
  if (!progress) progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  auto existing = co_await runtime::blocking("隧道组件检查", [] { return check_existing(); });
  if (!existing) co_return fail(existing.error());
  if (existing->valid) co_return *existing->valid;
  if (existing->error) co_return fail(*existing->error);
  auto proxies = co_await net::route_proxies();
  auto cancel = std::make_shared<CancelSubscription>();
  // Named locals, not temporaries of the co_await expression: GCC 12 destroys those twice.
  auto work = [source, progress, proxies, cancel] { return download_into_place(source, progress, proxies, *cancel); };
  co_return co_await runtime::blocking_flat("隧道组件下载", std::move(work));
}

}  // namespace varo::share::tunnel
