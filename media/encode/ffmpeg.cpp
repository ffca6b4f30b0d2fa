#include "media/encode/ffmpeg.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/io.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/encode/children.hpp"
#include "media/encode/encoder_table.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::media::encode::ffmpeg {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The share's names of the H.264 rows of the encoder table: its setting values and what it shows.
struct KindName {
  const char* id;
  const char* label;
};

constexpr KindName kNames[] = {
    {"nvenc", "NVIDIA NVENC"},     {"qsv", "Intel Quick Sync"},      {"amf", "AMD AMF"},
    {"mf-hw", "VAAPI 硬件编码器"}, {"mf-sw", "软件编码（libx264）"},
};

}  // namespace

const media::encode::EncoderSpec& kind_row(EncoderKind k) {
  const auto i = static_cast<std::size_t>(k);
  const auto& hw = media::encode::hardware_rows(media::encode::VideoCodec::H264);
  return i < hw.size() ? hw[i] : media::encode::software_row(media::encode::VideoCodec::H264);
}

namespace {

std::string sys_error(int e) { return fmt::format("{} (os error {})", text::errno_text(e), e); }

std::string strip_prefix(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

bool usable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

}  // namespace

std::string_view kind_id(EncoderKind k) { return kNames[static_cast<int>(k)].id; }
std::string_view encoder_name(EncoderKind k) { return kind_row(k).name; }
std::string_view kind_label(EncoderKind k) { return kNames[static_cast<int>(k)].label; }

// A trial takes the hardware rows' own arguments (VAAPI's device and upload); the software row's
// recording presets play no part in whether the encoder opens.
std::vector<std::string> trial_args(EncoderKind k) {
  if (!kind_row(k).hardware) return {};
  return kind_row(k).extra_args;
}

std::vector<std::string> encoder_args(const EncoderConfig& cfg, EncoderKind kind) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "warning",  "-nostdin",
                             "-f",           "rawvideo",  "-pix_fmt", cfg.bgra ? "bgra" : "nv12"};
  a.push_back("-s");
  a.push_back(fmt::format("{}x{}", cfg.source_width, cfg.source_height));
  a.push_back("-r");
  a.push_back(std::to_string(cfg.fps));
  a.insert(a.end(), {"-i", "-", "-c:v", std::string(encoder_name(kind))});
  switch (kind) {
    case EncoderKind::Nvenc:
      a.insert(a.end(), {"-preset", "p1", "-rc", "vbr", "-tune", "ull", "-zerolatency", "1", "-delay", "0"});
      break;
    case EncoderKind::Qsv: a.insert(a.end(), {"-async_depth", "1", "-bf", "0", "-look_ahead", "0"}); break;
    case EncoderKind::Amf:
      a.insert(a.end(), {"-usage", "lowlatency", "-latency", "1", "-rc", "vbr_latency", "-async_depth", "1", "-bf", "0",
                         "-forced_idr", "1"});
      break;
    case EncoderKind::MfHw:
      // The row's device; its upload goes into the filter chain below.
      a.insert(a.end(), kind_row(kind).extra_args.begin(), kind_row(kind).extra_args.begin() + 2);
      break;
    case EncoderKind::MfSw: {
      // Zero latency cuts each picture into one slice per thread, and x264 picks 1.5 threads a core:
      // 11 slices of a 720p picture on 16 cores, every one a packet of its own to every viewer, and
      // every picture waiting on the slowest thread. One slice per 16 macroblock rows (at most 4),
      // as the capture helper takes, keeps a 1080p picture well inside its interval.
      const std::uint32_t rows = (cfg.out_height + 15) / 16;
      const std::uint32_t threads = std::clamp<std::uint32_t>((rows + 15) / 16, 1, 4);
      a.insert(a.end(), {"-preset", "ultrafast", "-tune", "zerolatency", "-threads", std::to_string(threads)});
      break;
    }
  }
  std::string filter;
  if (cfg.source_width != cfg.out_width || cfg.source_height != cfg.out_height)
    filter = fmt::format("scale={}:{}", cfg.out_width, cfg.out_height);
  if (kind == EncoderKind::MfHw) filter += (filter.empty() ? "" : ",") + std::string("format=nv12,hwupload");
  if (!filter.empty()) a.insert(a.end(), {"-vf", filter});
  const std::uint64_t b = cfg.bitrate;
  const std::uint64_t fps = std::max<std::uint32_t>(cfg.fps, 1);
  a.insert(a.end(), {"-b:v", std::to_string(b)});
  a.insert(a.end(), {"-maxrate", std::to_string(std::min<std::uint64_t>(b + b / 2, 4294967295ull))});
  a.insert(a.end(), {"-bufsize", std::to_string(std::max<std::uint64_t>(
                                     std::min<std::uint64_t>(3 * b / (2 * fps), 4294967295ull), 1000))});
  a.insert(a.end(), {"-g", std::to_string(std::max<std::uint32_t>(cfg.fps, 2))});
  // FLV frames every access unit with its length, so the reader hands a picture on the moment it is
  // whole; written out at once, packet by packet.
  a.insert(a.end(), {"-bsf:v", "h264_metadata=aud=insert", "-flush_packets", "1", "-f", "flv", "-flvflags",
                     "no_duration_filesize", "-"});
  return a;
}

// ---- location ----

std::optional<fs::path> encoder_component_dir() {
  // The product's local folder, with its XDG fallback; never a path relative to the working folder.
  auto base = paths::product_local_dir();
  if (!base || !base->is_absolute()) return std::nullopt;
  return *base / "ffmpeg";
}

Result<fs::path> locate_ffmpeg() {
  if (const char* env = std::getenv("VARO_SHARE_FFMPEG_EXE")) {
    fs::path p(env);
    if (usable_file(p)) return p;
    return fail(fmt::format("{} 指向的文件不存在：{}", "VARO_SHARE_FFMPEG_EXE", env));
  }
  std::vector<fs::path> cands;
  if (auto dir = encoder_component_dir()) cands.push_back(*dir / "bin" / "ffmpeg");
  fs::path exe_dir = paths::executable_dir();
  if (!exe_dir.empty()) {
    cands.push_back(exe_dir / "resources" / "ffmpeg" / "bin" / "ffmpeg");
    cands.push_back(exe_dir / "ffmpeg" / "bin" / "ffmpeg");
  }
  // The distribution's own program stands in for the downloadable component (tests of the
  // component download name another place, or none, with VARO_TEST_SYSTEM_FFMPEG).
  std::string system_copy = "/usr/bin/ffmpeg";
#ifdef VARO_TEST_BUILD
  if (const char* seam = std::getenv("VARO_TEST_SYSTEM_FFMPEG")) system_copy = seam;
#endif
  if (!system_copy.empty()) cands.push_back(system_copy);
  for (auto& c : cands)
    if (usable_file(c)) return c;
  return fail(
      "找不到编码组件（FFmpeg）。可在「屏幕共享」里点「下载编码组件」，或设置环境变量 VARO_SHARE_FFMPEG_EXE "
      "指向已安装的 ffmpeg 程序（如 /usr/bin/ffmpeg）");
}

Status check_installed_program(const fs::path& program) {
  auto dir = encoder_component_dir();
  std::error_code ec;
  if (!dir || !fs::equivalent(program.parent_path(), *dir / "bin", ec)) return {};
  const char* broken = "编码组件已被改动或不完整，请重新下载编码组件";
  // One digest line; what is larger, or no file at all, is no digest.
  const auto recorded = io::read_regular_file((*dir / "bin" / kInstalledDigestFile).c_str(), 4096);
  if (!recorded) return fail(broken);
  const std::string want(text::trim_ascii(std::string_view(*recorded).substr(0, recorded->find_first_of(" \t\r\n"))));
  if (want.empty()) return fail(broken);
  // Unchanged since it was last found good (the change time moves on every write, and no program
  // can set it back): no need to read it again.
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return fail(broken);
  static std::mutex mu;
  static std::optional<std::tuple<dev_t, ino_t, off_t, long, long, std::string>> good;
  auto key = std::make_tuple(st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, want);
  {
    std::lock_guard lk(mu);
    if (good && *good == key) return {};
  }
  auto got = digest::sha256_file(program);
  if (!got || *got != want) return fail(broken);
  std::lock_guard lk(mu);
  good = key;
  return {};
}

// ---- listing and trials ----

bool encoders_list_has(std::string_view listing, std::string_view name) {
  return media::encode::ffmpeg_file::parse_encoder_listing(listing).contains(text::ascii_lower(name));
}

Status run_encoder_probe(const fs::path& ffmpeg, std::string_view encoder, std::string_view label,
                         const std::vector<std::string>& extra) {
  VARO_TRY(check_installed_program(ffmpeg));
  process::Spec spec{.program = ffmpeg,
                     .args = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "lavfi", "-i",
                              "color=c=black:s=256x256:r=10", "-frames:v", "1", "-c:v", std::string(encoder)}};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.args.insert(spec.args.end(), {"-f", "null", "-"});
  spec.pipe_stdin = false;
  spec.pipe_stdout = false;
  auto child = process::spawn(spec);
  if (!child) return fail(fmt::format("无法启动编码探针进程：{}", strip_prefix(child.error(), "启动进程失败：")));
  auto bytes = std::make_shared<std::string>();
  int fd = child->release_stderr();
  auto reader = threads::spawn("varo-share-encoder-probe", [fd, bytes] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  if (!reader) {
    ::close(fd);
    return fail(fmt::format("无法创建探针错误读取线程：{}", sys_error(EAGAIN)));
  }
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  std::optional<int> code;
  while (!(code = child->try_wait())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The whole group: a wrapper that left a grandchild holding stderr must not hold us.
      process::kill_tree(child->pid());
      child->kill();
      reader->join();
      return fail(fmt::format("{} 试编码超时（8 秒无结果，疑似驱动挂起），判定为不可用", label));
    }
    std::this_thread::sleep_for(20ms);
  }
  reader->join();
  if (*code == 0) return {};
  std::string textv = text::decode_console_output(*bytes);
  std::vector<std::string> lines;
  std::size_t s = 0;
  while (s <= textv.size()) {
    std::size_t e = textv.find('\n', s);
    std::string l =
        text::trim_ascii(std::string_view(textv).substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (!l.empty()) lines.push_back(std::move(l));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  if (lines.empty()) return fail(fmt::format("{} 试编码退出码 {}", label, *code));
  return fail(fmt::format("{} 试编码失败：{}", label, fmt::join(lines, " | ")));
}

bool is_encoder_open_failure(std::string_view textv) {
  std::string t = text::ascii_lower(textv);
  // The Windows loader texts, and what the same failures print on this platform.
  static constexpr std::string_view kMarks[] = {"cannot load nvcuda.dll",
                                                "cannot load nvml.dll",
                                                "error while opening encoder",
                                                "error initializing output stream",
                                                "nothing was written into output file",
                                                "dll failed to open",
                                                "failed to create hardware device context",
                                                "cannot load libcuda.so",
                                                "cannot load libnvidia-ml.so",
                                                "device creation failed"};
  for (auto m : kMarks)
    if (t.find(m) != std::string::npos) return true;
  return false;
}

Status probe_encoder_with_retry(const fs::path& ffmpeg, std::string_view encoder, std::string_view label,
                                const std::vector<std::string>& extra) {
  auto r1 = run_encoder_probe(ffmpeg, encoder, label, extra);
  if (r1) return {};
  if (is_encoder_open_failure(r1.error())) return r1;
  std::this_thread::sleep_for(500ms);
  auto r2 = run_encoder_probe(ffmpeg, encoder, label, extra);
  if (r2) return {};
  return fail(fmt::format("{}；重试仍失败：{}", r1.error(), r2.error()));
}

// ---- the encoder process ----

Result<std::unique_ptr<LiveEncoder>> spawn_encoder(const fs::path& ffmpeg, const EncoderConfig& cfg, EncoderKind kind) {
  VARO_TRY(check_installed_program(ffmpeg));
  namespace ff = ffmpeg_file;
  ff::StartSpec spec{.ffmpeg = ffmpeg, .args = encoder_args(cfg, kind), .pipe_stdin = true};
  spec.units_reader = "varo-share-ffmpeg-out";
  spec.stderr_reader = "varo-share-ffmpeg-err";
  spec.tail_lines = 20;
  spec.console_lines = true;
  auto started = ff::start_process(spec);
  if (!started) {
    const auto& f = started.error();
    switch (f.step) {
      case ff::StartStep::spawn:
        return fail(fmt::format("启动编码进程失败：{}", strip_prefix(f.system_text, "启动进程失败：")));
      case ff::StartStep::stdin_pipe: return fail("无法获取编码进程输入管道");
      case ff::StartStep::stdout_pipe: return fail("无法获取编码进程输出管道");
      case ff::StartStep::stderr_pipe: return fail("无法获取编码进程错误管道");
      case ff::StartStep::units_reader: return fail(fmt::format("无法创建输出读取线程：{}", sys_error(EAGAIN)));
      case ff::StartStep::stderr_reader: return fail(fmt::format("无法创建错误读取线程：{}", sys_error(EAGAIN)));
    }
  }
  // Writes are bounded by poll(); the pipe itself must never block the writer.
  const int in = started->stdin_fd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  // A roomier pipe lets a whole frame go in at once instead of in 64 KiB rounds with the encoder.
  ::fcntl(in, F_SETPIPE_SZ, 1 << 20);
  return std::unique_ptr<LiveEncoder>(new LiveEncoder(std::move(*started), cfg, kind));
}

std::string LiveEncoder::error_lines() const {
  return media::encode::mf_encoder::stderr_tail_joined(process_.stderr_tail(), " | ");
}

void release_encoder(std::unique_ptr<LiveEncoder> enc) { enc.reset(); }

bool wait_child_until(process::Child& child, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (child.pid() <= 0 || child.try_wait()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace varo::media::encode::ffmpeg
