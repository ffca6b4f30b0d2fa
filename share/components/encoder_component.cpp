#include "share/components/encoder_component.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/digest.hpp"
#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/encode/ffmpeg.hpp"
#include "net/proxy.hpp"
#include "platform/archive.hpp"

#ifndef VARO_FFMPEG_ARCHIVE_SHA256
#define VARO_FFMPEG_ARCHIVE_SHA256 ""
#endif

namespace varo::share::ffmpeg {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> encoder_install_busy{false};

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::ffmpeg";
constexpr const char* kMakerBase = "https://varotoolkit.com/ffmpeg";
constexpr const char* kStaging = "bin.new";
constexpr const char* kPrevious = "bin.old";

// Install and reinstall begin alike: one of them at a time (the busy flag, held while the turn
// lives), in the component folder made ready.
class InstallTurn {
 public:
  InstallTurn(InstallTurn&& o) noexcept : dir(std::move(o.dir)), held_(std::exchange(o.held_, false)) {}
  InstallTurn& operator=(InstallTurn&&) = delete;
  ~InstallTurn() {
    if (held_) encoder_install_busy.store(false);
  }
  static Result<InstallTurn> begin() {
    if (encoder_install_busy.exchange(true)) return fail(std::string(kBusyText));
    InstallTurn turn;
    auto dir = media::encode::ffmpeg::encoder_component_dir();
    if (!dir) return fail("无法定位本地应用数据目录");
    VARO_TRY(tunnel::create_component_dir(*dir));
    turn.dir = std::move(*dir);
    return turn;
  }

  fs::path dir;

 private:
  InstallTurn() = default;
  bool held_ = true;
};

std::string component_dir_text() {
  auto dir = media::encode::ffmpeg::encoder_component_dir();
  return dir ? paths::display(*dir) : std::string();
}

bool skipped_program(const std::string& name) {
  for (std::string_view skip : {"ffplay", "ffprobe", "ffplay.exe", "ffprobe.exe"})
    if (varo::text::iequals_ascii(name, skip)) return true;
  return false;
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Status download_blocking(const fs::path& archive, const std::string& source, const tunnel::Progress& progress,
                         const std::vector<std::optional<std::string>>& proxies,
                         const tunnel::CancelSubscription& cancel) {
  tunnel::sweep_working_files(archive);
  std::vector<std::string> failures;
  for (const auto& c : tunnel::normalize_download_source(tunnel::standard_candidates(encoder_component()), source)) {
    auto proxy = tunnel::resolve_attempt_proxy(c, proxies);
    if (proxy.skip) continue;
    auto client = tunnel::build_download_client(proxy.address);
    if (!client) {
      failures.push_back(fmt::format("{} 失败：无法创建 HTTP 客户端", c.label));
      continue;
    }
    auto got = tunnel::fetch_to_working_file(*client, c.address, archive, cancel, progress, "状态 {}");
    if (!got) {
      if (got.error().find(tunnel::kCancelMarker) != std::string::npos) return fail(std::string(tunnel::kCancelMarker));
      failures.push_back(fmt::format("{} 失败：{}", c.label, got.error()));
      progress(0, std::nullopt);
      VARO_LOG("info", kModule, "编码组件候选源未成功，换下一条：{}", failures.back());
      continue;
    }
    if (got->received < kArchiveMinBytes) {
      failures.push_back(fmt::format("{} 返回内容过小（{} 字节）", c.label, got->received));
      continue;
    }
    auto digest = digest::sha256_file(got->file.path(), 1 << 20);
    if (!digest) {
      failures.push_back(fmt::format("{} 无法读取下载的组件包：读取组件包失败：{}", c.label, digest.error()));
      continue;
    }
    if (*digest != archive_pin()) {
      failures.push_back(fmt::format("{} 校验失败（SHA-256 {}）", c.label, *digest));
      continue;
    }
    // Only a checked archive ever carries the archive's name.
    if (auto moved = got->file.commit(archive); !moved) return fail(fmt::format("保存组件包失败：{}", moved.error()));
    return {};
  }
  return fail(
      fmt::format("下载编码组件失败（{}）。可手动下载 {} 解压后把 bin 目录放到 {}；也可在「下载源」里换一个源重试",
                  tunnel::summarize_channel_failures(failures), kArchiveName, component_dir_text()));
}

// The new "bin" takes the old one's place in two renames; a failure between them puts the old one
// back, and an interrupted run leaves no "bin" at all rather than half of one.
Status swap_in_bin(const fs::path& staging, const fs::path& target, const fs::path& previous) {
  std::error_code ec;
  remove_all_quietly(previous);
  bool had_old = fs::exists(target, ec);
  if (had_old) {
    fs::rename(target, previous, ec);
    if (ec) return fail(fmt::format("创建 bin 目录失败：{}", text::error_code_text(ec)));
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code back;
    if (had_old) fs::rename(previous, target, back);
    return fail(fmt::format("创建 bin 目录失败：{}", text::error_code_text(ec)));
  }
  remove_all_quietly(previous);
  return {};
}

}  // namespace

tunnel::ComponentSource encoder_component() {
  return {std::string(kMirrorEnv),
          {kMakerBase},
          std::string(kArchiveName),
          fmt::format("https://github.com/BtbN/FFmpeg-Builds/releases/download/{}/{}", kReleaseTag, kArchiveName)};
}

std::string archive_pin() {
  if (const char* v = std::getenv(std::string(kPinEnv).c_str()))
    return varo::text::ascii_lower(varo::text::trim_ascii(v));
  return varo::text::ascii_lower(VARO_FFMPEG_ARCHIVE_SHA256);
}

std::optional<fs::path> find_bin_dir(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    auto status = it->symlink_status(st);
    if (st || status.type() != fs::file_type::directory) continue;
    if (varo::text::iequals_ascii(it->path().filename().string(), "bin")) return it->path();
    if (auto inner = find_bin_dir(it->path())) return inner;
  }
  return std::nullopt;
}

runtime::Task<Status> download_encoder_archive(fs::path archive, std::string source, tunnel::Progress progress) {
  if (!progress) progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  auto proxies = co_await net::route_proxies();
  auto cancel = std::make_shared<tunnel::CancelSubscription>();
  // Named locals, not temporaries of the co_await expression: GCC 12 destroys those twice.
  auto work = [archive, source, progress, proxies, cancel] {
    return download_blocking(archive, source, progress, proxies, *cancel);
  };
  co_return co_await runtime::blocking_flat("编码组件下载", std::move(work));
}

Status unpack_encoder_archive(const fs::path& archive, const fs::path& component_dir) {
  const fs::path extract = component_dir / "_unpack";
  const fs::path staging = component_dir / kStaging;
  remove_all_quietly(extract);
  remove_all_quietly(staging);
  std::error_code ec;
  fs::create_directories(extract, ec);
  if (ec) return fail(fmt::format("无法解压编码组件：{}", text::error_code_text(ec)));
  auto unpacked = platform::archive::extract(archive, extract, std::chrono::steady_clock::now() + kUnpackLimit);
  if (!unpacked) {
    if (unpacked.error() == "超时") {
      remove_all_quietly(extract);
      return fail(
          fmt::format("解压编码组件超时（{} 秒仍未完成），已中止；请检查安全软件是否拦截了解压", kUnpackLimit.count()));
    }
    if (unpacked.error().starts_with("无法打开压缩包"))
      return fail(fmt::format("无法解压编码组件：{}", unpacked.error()));
    return fail(fmt::format("解压编码组件失败：{}", unpacked.error()));
  }
  auto bin = find_bin_dir(extract);
  if (!bin) return fail("解压结果里找不到 bin 目录");
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("创建 bin 目录失败：{}", text::error_code_text(ec)));
  fs::directory_iterator it(*bin, ec);
  if (ec) return fail(fmt::format("读取 bin 目录失败：{}", text::error_code_text(ec)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(fmt::format("读取 bin 目录失败：{}", text::error_code_text(ec)));
    auto name = it->path().filename().string();
    if (skipped_program(name)) continue;
    std::error_code cp;
    fs::copy(it->path(), staging / name,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive | fs::copy_options::copy_symlinks, cp);
    if (cp) return fail(fmt::format("复制 {} 失败：{}", name, text::error_code_text_with_detail(cp)));
  }
  // The digest of the program as it came out of the checked archive: every later run checks it.
  if (fs::exists(staging / "ffmpeg", ec)) {
    auto sum = digest::sha256_file(staging / "ffmpeg");
    if (!sum) return fail(fmt::format("复制 ffmpeg 失败：{}", sum.error()));
    std::ofstream(staging / media::encode::ffmpeg::kInstalledDigestFile) << *sum << "\n";
  }
  VARO_TRY(swap_in_bin(staging, component_dir / "bin", component_dir / kPrevious));
  for (const char* licence : {"LICENSE.txt", "LICENSE", "COPYING.LGPLv3"}) {
    auto from = bin->parent_path() / licence;
    std::error_code lc;
    if (fs::is_regular_file(from, lc))
      fs::copy_file(from, component_dir / licence, fs::copy_options::overwrite_existing, lc);
  }
  remove_all_quietly(extract);
  return {};
}

Result<std::string> read_encoder_version(const fs::path& program) {
  VARO_TRY(media::encode::ffmpeg::check_installed_program(program));
  process::Spec spec;
  spec.program = program;
  spec.args = {"-hide_banner", "-version"};
  spec.pipe_stdin = false;
  auto out = process::run(spec, 30s, 1 << 20);
  if (!out) return fail(fmt::format("无法运行编码组件：{}", out.error()));
  auto text = decode_console_output(out->out);
  auto line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(varo::text::trim_unicode(line));
}

namespace {
// The program answers -version as ffmpeg does.
Status check_encoder_runs(const fs::path& program) {
  auto version = VARO_TRY(read_encoder_version(program));
  if (varo::text::ascii_lower(version).find("ffmpeg version") == std::string::npos)
    return fail(fmt::format("编码组件无法运行（-version 输出异常）：{}", version));
  return {};
}
}  // namespace

runtime::Task<Result<fs::path>> ensure_encoder_component(std::string source, tunnel::Progress progress) {
  if (auto found = media::encode::ffmpeg::locate_ffmpeg()) co_return *found;
  auto turn = InstallTurn::begin();
  if (!turn) co_return fail(std::move(turn).error());
  const fs::path* dir = &turn->dir;
  const fs::path archive = *dir / std::string(kArchiveName);
  if (auto got = co_await download_encoder_archive(archive, source, progress); !got) co_return fail(got.error());
  auto unpack = [archive, d = *dir] {
    auto r = unpack_encoder_archive(archive, d);
    std::error_code rm;
    fs::remove(archive, rm);
    return r;
  };
  auto unpacked = co_await runtime::blocking_flat("编码组件解压", std::move(unpack));
  if (!unpacked) co_return fail(unpacked.error());
  auto program = media::encode::ffmpeg::locate_ffmpeg();
  if (!program) co_return fail(program.error());
  auto check = [p = *program] { return check_encoder_runs(p); };
  if (auto runs = co_await runtime::blocking_flat("编码组件校验", std::move(check)); !runs)
    co_return fail(runs.error());
  co_return *program;
}

runtime::Task<Result<fs::path>> reinstall(std::string source, tunnel::Progress progress) {
  auto turn = InstallTurn::begin();
  if (!turn) co_return fail(std::move(turn).error());
  const fs::path* dir = &turn->dir;
  std::error_code ec;
  const fs::path bin = *dir / "bin";
  const fs::path prev = *dir / std::string(kReinstallPrevious);
  remove_all_quietly(prev);
  // The old copy stays whole beside the new one until the new one has proved itself.
  bool moved = false;
  if (fs::is_directory(bin, ec)) {
    fs::rename(bin, prev, ec);
    if (ec)
      co_return fail(
          fmt::format("无法替换正在使用的编码组件（可能正在共享或编码中，文件被占用）：{}。请先停止共享后重试",
                      text::error_code_text(ec)));
    moved = true;
  }
  const fs::path archive = *dir / std::string(kArchiveName);
  auto attempt = co_await download_encoder_archive(archive, source, progress);
  Result<fs::path> installed = fail(std::string());
  if (attempt) {
    auto unpack_and_check = [archive, d = *dir, bin]() -> Result<fs::path> {
      VARO_TRY(unpack_encoder_archive(archive, d));
      const fs::path program = bin / "ffmpeg";
      std::error_code e;
      if (!fs::exists(program, e)) return fail("解压后找不到 ffmpeg");
      VARO_TRY(check_encoder_runs(program));
      return program;
    };
    installed = co_await runtime::blocking_flat("编码组件重装", std::move(unpack_and_check));
  } else {
    installed = fail(attempt.error());
  }
  fs::remove(archive, ec);
  if (installed) {
    remove_all_quietly(prev);
    VARO_LOG("info", kModule, "编码组件已重装：{}", paths::display(*installed));
    co_return *installed;
  }
  remove_all_quietly(bin);
  if (moved) fs::rename(prev, bin, ec);
  const std::string& why = installed.error();
  if (why.find(tunnel::kCancelMarker) != std::string::npos) co_return fail(std::string(tunnel::kCancelMarker));
  VARO_LOG("error", kModule, "编码组件重装失败，已回滚：{}", why);
  if (moved) co_return fail(fmt::format("重装编码组件失败，已回滚到原来的版本：{}", why));
  co_return fail(fmt::format("安装编码组件失败：{}", why));
}

}  // namespace varo::share::ffmpeg
