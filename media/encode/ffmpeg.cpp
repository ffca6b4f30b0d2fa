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

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/capture/children.hpp"

namespace varo::share::ffmpeg {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


struct KindRow {
  EncoderKind kind;
  const char* id;
  const char* encoder;
  const char* label;
};

// VAAPI needs its device and an upload into GPU surfaces; the other rows take system frames.
constexpr const char* kVaapiDevice = "/dev/dri/renderD128";

constexpr KindRow kRows[] = {
    {EncoderKind::Nvenc, "nvenc", "h264_nvenc", "NVIDIA NVENC"},
    {EncoderKind::Qsv, "qsv", "h264_qsv", "Intel Quick Sync"},
    {EncoderKind::Amf, "amf", "h264_amf", "AMD AMF"},
    {EncoderKind::MfHw, "mf-hw", "h264_vaapi", "VAAPI 硬件编码器"},
    {EncoderKind::MfSw, "mf-sw", "libx264", "软件编码（libx264）"},
};

const KindRow& row(EncoderKind k) { return kRows[static_cast<int>(k)]; }

std::string sys_error(int e) { return fmt::format("{} (os error {})", text::errno_text(e), e); }

std::string strip_prefix(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

bool usable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

std::size_t nal_header_at(std::span<const std::uint8_t> b, std::size_t i) {
  // i points at a 0,0,1 start code; returns the header index or npos.
  return i + 3 < b.size() ? i + 3 : std::string::npos;
}

// Calls f(start_code_position, nal_header_byte) for every start code whose header byte exists.
template <class F>
void for_each_nal(std::span<const std::uint8_t> b, F&& f) {
  const std::size_t n = b.size();
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    if (b[i + 2] != 1) continue;
    std::size_t h = nal_header_at(b, i);
    if (h == std::string::npos) break;
    std::size_t pos = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
    if (!f(pos, b[h])) return;
    i += 2;
  }
}

bool unit_worth_sending(std::span<const std::uint8_t> unit) {
  if (unit.size() < 4) return false;
  bool useful = false;
  for_each_nal(unit, [&](std::size_t, std::uint8_t h) {
    int t = h & 0x1f;
    if (t != 9 && t != 12) useful = true;
    return !useful;
  });
  return useful;
}

void pump_encoder_output(int fd, std::shared_ptr<UnitChannel<EncodedUnit>> tx) {
  AccessUnitSplitter splitter;
  std::vector<std::uint8_t> block(65536);
  bool receiver_gone = false;
  while (!receiver_gone) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto& u : splitter.feed(std::span(block.data(), static_cast<std::size_t>(n)))) {
      if (tx->push(std::move(u)) == UnitChannel<EncodedUnit>::Push::Closed) {
        receiver_gone = true;
        break;
      }
    }
  }
  if (!receiver_gone)
    if (auto last = splitter.finish()) tx->push(std::move(*last));
  ::close(fd);
  tx->close_sender();
}

void pump_encoder_errors(int fd, std::shared_ptr<ErrorTail> tail) {
  std::string buf;
  char block[4096];
  while (true) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(block, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = text::trim_ascii(text::decode_console_output(std::string_view(buf).substr(0, nl + 1)));
      buf.erase(0, nl + 1);
      if (line.empty()) continue;
      std::lock_guard lk(tail->mu);
      tail->lines.push_back(std::move(line));
      while (tail->lines.size() > 20) tail->lines.pop_front();
    }
  }
  ::close(fd);
  std::lock_guard lk(tail->mu);
  tail->ended = true;
}

}  // namespace

std::string_view kind_id(EncoderKind k) { return row(k).id; }
std::string_view encoder_name(EncoderKind k) { return row(k).encoder; }
std::string_view kind_label(EncoderKind k) { return row(k).label; }

std::vector<std::string> trial_args(EncoderKind k) {
  if (k == EncoderKind::MfHw) return {"-vaapi_device", kVaapiDevice, "-vf", "format=nv12,hwupload"};
  return {};
}

std::vector<std::string> encoder_args(const EncoderConfig& cfg, EncoderKind kind) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "rawvideo", "-pix_fmt",
                             cfg.bgra ? "bgra" : "nv12"};
  a.push_back("-s");
  a.push_back(fmt::format("{}x{}", cfg.source_width, cfg.source_height));
  a.push_back("-r");
  a.push_back(std::to_string(cfg.fps));
  a.insert(a.end(), {"-i", "-", "-c:v", std::string(encoder_name(kind))});
  switch (kind) {
    case EncoderKind::Nvenc:
      a.insert(a.end(), {"-preset", "p1", "-rc", "vbr", "-tune", "ull", "-zerolatency", "1", "-delay", "0"});
      break;
    case EncoderKind::Qsv:
      a.insert(a.end(), {"-async_depth", "1", "-bf", "0", "-look_ahead", "0"});
      break;
    case EncoderKind::Amf:
      a.insert(a.end(), {"-usage", "lowlatency", "-latency", "1", "-rc", "vbr_latency", "-async_depth", "1", "-bf", "0",
                         "-forced_idr", "1"});
      break;
    case EncoderKind::MfHw:
      a.insert(a.end(), {"-vaapi_device", kVaapiDevice});
      break;
    case EncoderKind::MfSw:
      a.insert(a.end(), {"-preset", "ultrafast", "-tune", "zerolatency"});
      break;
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
  a.insert(a.end(), {"-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "-"});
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
      "指向已安装的 ffmpeg.exe");
}

Status check_installed_program(const fs::path& program) {
  auto dir = encoder_component_dir();
  std::error_code ec;
  if (!dir || !fs::equivalent(program.parent_path(), *dir / "bin", ec)) return {};
  const char* broken = "编码组件已被改动或不完整，请重新下载编码组件";
  std::ifstream in(*dir / "bin" / kInstalledDigestFile);
  std::string want;
  if (!(in >> want)) return fail(broken);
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
  std::size_t start = 0;
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    std::string_view line = listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Second blank-separated word.
    std::size_t i = 0;
    auto skip_ws = [&] { while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i; };
    auto skip_word = [&] { while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i; };
    skip_ws();
    skip_word();
    skip_ws();
    std::size_t w0 = i;
    skip_word();
    std::string_view word = line.substr(w0, i - w0);
    if (!word.empty() && word.size() == name.size() && text::ascii_lower(word) == text::ascii_lower(name)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

Result<std::vector<EncoderKind>> list_hw_encoders(const fs::path& ffmpeg) {
  VARO_TRY(check_installed_program(ffmpeg));
  process::Spec spec{.program = ffmpeg, .args = {"-hide_banner", "-encoders"}};
  spec.pipe_stdin = false;
  auto out = process::run(spec, 10s);
  if (!out) return fail(fmt::format("无法探测编码器：{}", strip_prefix(out.error(), "启动进程失败：")));
  if (out->exit_code != 0) return fail(text::lossy_utf8(out->err));
  std::string listing = text::lossy_utf8(out->out);
  std::vector<EncoderKind> kinds;
  for (EncoderKind k : kAllKinds)
    if (encoders_list_has(listing, encoder_name(k))) kinds.push_back(k);
  return kinds;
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
    std::string l = text::trim_ascii(std::string_view(textv).substr(s, e == std::string::npos ? std::string::npos : e - s));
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
  static constexpr std::string_view kMarks[] = {
      "cannot load nvcuda.dll", "cannot load nvml.dll", "error while opening encoder",
      "error initializing output stream", "nothing was written into output file", "dll failed to open",
      "failed to create hardware device context", "cannot load libcuda.so", "cannot load libnvidia-ml.so",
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

// ---- access units ----

std::vector<std::size_t> find_delimiters(std::span<const std::uint8_t> buf) {
  std::vector<std::size_t> out;
  for_each_nal(buf, [&](std::size_t pos, std::uint8_t h) {
    if ((h & 0x1f) == 9) out.push_back(pos);
    return true;
  });
  return out;
}

bool unit_has_keyframe(std::span<const std::uint8_t> unit) {
  bool key = false;
  for_each_nal(unit, [&](std::size_t, std::uint8_t h) {
    int t = h & 0x1f;
    if (t == 5 || t == 7) key = true;
    return !key;
  });
  return key;
}

AccessUnitSplitter::AccessUnitSplitter() { acc_.reserve(1 << 20); }

std::vector<EncodedUnit> AccessUnitSplitter::feed(std::span<const std::uint8_t> block) {
  acc_.insert(acc_.end(), block.begin(), block.end());
  std::vector<EncodedUnit> out;
  auto d = find_delimiters(acc_);
  if (d.size() < 2) return out;
  for (std::size_t i = 0; i + 1 < d.size(); ++i) {
    std::span<const std::uint8_t> u(acc_.data() + d[i], d[i + 1] - d[i]);
    if (!unit_worth_sending(u)) continue;
    out.push_back(EncodedUnit{std::vector<std::uint8_t>(u.begin(), u.end()), unit_has_keyframe(u)});
  }
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(d.back()));
  return out;
}

std::optional<EncodedUnit> AccessUnitSplitter::finish() {
  if (acc_.empty()) return std::nullopt;
  EncodedUnit u{std::move(acc_), false};
  u.key_frame = unit_has_keyframe(u.bytes);
  acc_.clear();
  return u;
}

// ---- the encoder process ----

Result<std::unique_ptr<EncoderProcess>> spawn_encoder(const fs::path& ffmpeg, const EncoderConfig& cfg,
                                                      EncoderKind kind) {
  VARO_TRY(check_installed_program(ffmpeg));
  process::Spec spec{.program = ffmpeg, .args = encoder_args(cfg, kind)};
  auto child = process::spawn(spec);
  if (!child) return fail(fmt::format("启动编码进程失败：{}", strip_prefix(child.error(), "启动进程失败：")));
  if (child->stdin_fd() < 0) return fail("无法获取编码进程输入管道");
  if (child->stdout_fd() < 0) return fail("无法获取编码进程输出管道");
  if (child->stderr_fd() < 0) return fail("无法获取编码进程错误管道");
  // Writes are bounded by poll(); the pipe itself must never block the writer.
  int in = child->stdin_fd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  // A roomier pipe lets a whole frame go in at once instead of in 64 KiB rounds with the encoder.
  ::fcntl(in, F_SETPIPE_SZ, 1 << 20);

  std::unique_ptr<EncoderProcess> enc(new EncoderProcess());
  enc->units_ = std::make_shared<UnitChannel<EncodedUnit>>(kUnitQueueCapacity);
  int out_fd = child->release_stdout();
  auto out_thread = threads::spawn("varo-share-ffmpeg-out", [out_fd, tx = enc->units_] { pump_encoder_output(out_fd, tx); });
  if (!out_thread) {
    ::close(out_fd);
    return fail(fmt::format("无法创建输出读取线程：{}", sys_error(EAGAIN)));
  }
  out_thread->detach();
  enc->tail_ = std::make_shared<ErrorTail>();
  int err_fd = child->release_stderr();
  auto err_thread = threads::spawn("varo-share-ffmpeg-err", [err_fd, tail = enc->tail_] { pump_encoder_errors(err_fd, tail); });
  if (!err_thread) {
    ::close(err_fd);
    return fail(fmt::format("无法创建错误读取线程：{}", sys_error(EAGAIN)));
  }
  err_thread->detach();
  enc->pid_ = static_cast<std::uint32_t>(child->pid());
  children::remember_child(enc->pid_, kFfmpegImage);
  enc->child_ = std::move(*child);
  enc->config_ = cfg;
  enc->kind_ = kind;
  return enc;
}

std::string EncoderProcess::error_lines() {
  std::lock_guard lk(tail_->mu);
  return fmt::format("{}", fmt::join(tail_->lines, " | "));
}

void EncoderProcess::settle_errors(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(tail_->mu);
      if (tail_->ended) return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

EncoderProcess::~EncoderProcess() {
  child_.close_stdin();
  if (pid_ != 0) {
    child_.kill();  // ends its process group and reaps it
    children::forget_child(pid_);
  }
  // The consumer is gone: a pump still running ends at its next send.
  if (units_) units_->close_receiver();
}

void release_encoder(std::unique_ptr<EncoderProcess> enc) { enc.reset(); }

bool wait_child_until(process::Child& child, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (child.pid() <= 0 || child.try_wait()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace varo::share::ffmpeg
