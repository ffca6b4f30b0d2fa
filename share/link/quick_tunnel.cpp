#include "share/link/quick_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/encode/children.hpp"
#include "share/link/tunnel_install.hpp"

namespace varo::share::tunnel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::tunnel";
constexpr std::string_view kConfigText = "metrics: 127.0.0.1:0\n";

std::string sys_text(int err) { return text::errno_text(err); }

// The configuration goes into a folder of its own (random name, owner only) and is created
// exclusively, so no other user can plant or read a file at a name this program will use.
Result<fs::path> write_config() {
  std::string dir = (fs::temp_directory_path() / "varo-share-tunnel-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return fail(fmt::format("写入隧道临时配置失败：{}", sys_text(errno)));
  auto file = fs::path(dir) / fmt::format("varo-share-tunnel-{}-{}.yml", ::getpid(), atomic_file::now_unix_ms());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    ::rmdir(dir.c_str());
    return fail(fmt::format("写入隧道临时配置失败：{}", sys_text(e)));
  }
  const int e = io::write_all(fd, kConfigText.data(), kConfigText.size());
  const bool ok = e == 0 && ::close(fd) == 0;
  if (!ok) {
    if (e != 0) ::close(fd);
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    return fail(fmt::format("写入隧道临时配置失败：{}", sys_text(e != 0 ? e : EIO)));
  }
  return file;
}

void remove_config(const fs::path& file) {
  if (file.empty()) return;
  std::error_code ec;
  fs::remove(file, ec);
  // The private folder goes with it (only when it is empty, so nothing else is ever removed).
  if (file.parent_path().filename().string().starts_with("varo-share-tunnel-")) ::rmdir(file.parent_path().c_str());
}

std::string exit_text(int code) {
  if (code < 0 || (static_cast<unsigned>(code) & 0x80000000u))
    return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(code));
  return fmt::format("exit code: {}", code);
}

// Relays one line of a running tunnel.
void relay(TunnelPipes& shared, std::string_view line) {
  std::optional<std::string> text;
  {
    std::lock_guard lk(shared.throttle_mu);
    text = describe_tunnel_log_line(shared.throttle, line, std::chrono::steady_clock::now());
  }
  if (text) VARO_LOG("info", kModule, "[隧道] {}", redact_tunnel_hosts(*text, shared.domain));
}

enum class Next { Line, Timeout, Closed };

Next next_line(TunnelPipes& shared, std::chrono::steady_clock::time_point until, std::string& out) {
  std::unique_lock lk(shared.mu);
  shared.cv.wait_until(lk, until, [&] { return !shared.lines.empty() || shared.writers == 0; });
  if (!shared.lines.empty()) {
    out = std::move(shared.lines.front());
    shared.lines.pop_front();
    return Next::Line;
  }
  return shared.writers == 0 ? Next::Closed : Next::Timeout;
}

std::string first_chars_trimmed(std::string_view text, std::size_t n) {
  return std::string(varo::text::first_chars(varo::text::trim_unicode(text), n));
}

}  // namespace

// ---- the record ----

QuickTunnel::QuickTunnel(QuickTunnel&& o) noexcept
    : process(std::move(o.process)),
      public_address(std::move(o.public_address)),
      origin(std::move(o.origin)),
      config_path(std::exchange(o.config_path, {})),
      error_lines(std::move(o.error_lines)),
      pid(std::exchange(o.pid, 0)) {}

QuickTunnel& QuickTunnel::operator=(QuickTunnel&& o) noexcept {
  if (this != &o) {
    kill_tunnel_process(*this);
    process = std::move(o.process);
    public_address = std::move(o.public_address);
    origin = std::move(o.origin);
    config_path = std::exchange(o.config_path, {});
    error_lines = std::move(o.error_lines);
    pid = std::exchange(o.pid, 0);
  }
  return *this;
}

QuickTunnel::~QuickTunnel() { kill_tunnel_process(*this); }

bool QuickTunnel::exited() { return process.pid() <= 0 || process.try_wait().has_value(); }

// ---- start ----

std::string tunnel_transport() {
  const char* v = std::getenv("VARO_SHARE_TUNNEL_PROTOCOL");
  if (v && std::string_view(v) == "quic") return "quic";
  if (v && std::string_view(v) == "auto") return "auto";
  return "http2";
}

std::vector<std::string> tunnel_arguments(const fs::path& config, const std::string& transport,
                                          const std::string& origin) {
  return {"tunnel", "--config",   config.string(), "--no-autoupdate",         "--loglevel", "info",  "--output",
          "json",   "--protocol", transport,       "--max-edge-addr-retries", "0",          "--url", origin};
}

std::chrono::seconds tunnel_attempt_limit() { return test_seams::seconds_or("VARO_TEST_TUNNEL_ATTEMPT_SECS", 45s); }

void drain_tunnel_pipe(int fd, std::shared_ptr<TunnelPipes> shared) {
  std::string pending;
  char buf[8192];
  auto handle = [&](std::string_view raw) {
    auto line = varo::text::lossy_utf8(raw);
    auto kept = varo::text::trim_unicode(line);
    if (kept.empty()) return true;
    // White space at the end goes ("\r" included); at the start it stays.
    line.resize(static_cast<std::size_t>(kept.data() + kept.size() - line.data()));
    if (!shared->detached.load()) {
      std::lock_guard lk(shared->mu);
      if (!shared->reader_gone) {
        shared->lines.push_back(std::move(line));
        shared->cv.notify_one();
        return true;
      }
      // The starter stopped listening. A failed start ends the program; a tunnel handed over just
      // now keeps running, and its pipe must stay read (a closed one kills it on its next line).
      if (!shared->detached.load()) return false;
    }
    relay(*shared, line);
    return true;
  };
  bool go = true;
  while (go) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); go && nl != std::string::npos; nl = pending.find('\n', start)) {
      go = handle(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (go && !pending.empty()) handle(pending);
  ::close(fd);
  {
    std::lock_guard lk(shared->mu);
    --shared->writers;
    shared->cv.notify_all();
  }
  if (shared->detached.load() && !shared->pipe_closed.exchange(true))
    VARO_LOG("info", kModule, "[隧道] 输出管道已关闭（cloudflared 进程可能已退出，之后的断连不会再有条目）");
}

namespace {

// Both output pipes read on threads of their own into `shared`; a pipe no thread can read is closed.
std::shared_ptr<TunnelPipes> start_draining(QuickTunnel& t) {
  auto shared = std::make_shared<TunnelPipes>();
  shared->domain = quick_tunnel_domain();
  for (int fd : {t.process.release_stdout(), t.process.release_stderr()}) {
    {
      std::lock_guard lk(shared->mu);
      ++shared->writers;
    }
    auto th = threads::spawn("tunnel-pipe-drain", [fd, shared] { drain_tunnel_pipe(fd, shared); });
    if (th) {
      th->detach();
    } else {
      // Not read at all: closing it makes a chatty program see a broken pipe rather than block.
      ::close(fd);
      std::lock_guard lk(shared->mu);
      --shared->writers;
    }
  }
  return shared;
}

void stop_listening(TunnelPipes& shared) {
  std::lock_guard lk(shared.mu);
  shared.reader_gone = true;
  shared.lines.clear();
}

// A failed attempt leaves no program running and no configuration behind.
void end_attempt(QuickTunnel& t, const fs::path& config) {
  t.process.kill();
  media::encode::children::forget_child(t.pid);
  remove_config(config);
  t.config_path.clear();
}

// The program's own log lines are its words, not ours: they go behind the detail mark.
std::string error_details(const QuickTunnel& t) {
  if (t.error_lines.empty()) return std::string();
  return varo::text::with_detail("", fmt::format("{}", fmt::join(t.error_lines, "；")));
}

// What one line of the starting program tells: its public address, a registered connection, an error.
void read_start_line(QuickTunnel& t, const std::string& line, const std::string& domain, bool& registered) {
  auto message = tunnel_log_message(line);
  if (t.public_address.empty())
    if (auto address = announced_address(message, domain)) t.public_address = *address;
  if (message.find("Registered tunnel connection") != std::string::npos) registered = true;
  auto lower = varo::text::ascii_lower(message);
  if (t.error_lines.size() < 4 &&
      (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
       lower.find("fatal") != std::string::npos))
    t.error_lines.push_back(first_chars_trimmed(message, 160));
}

// From here the drain threads relay what the running tunnel says; what came meanwhile goes first.
void hand_over(TunnelPipes& shared) {
  shared.detached.store(true);
  std::deque<std::string> rest;
  {
    std::lock_guard lk(shared.mu);
    rest.swap(shared.lines);
    shared.reader_gone = true;
  }
  for (const auto& line : rest) relay(shared, line);
}

}  // namespace

Result<QuickTunnel> start_quick_tunnel(const fs::path& program, const std::string& origin) {
  if (!origin.starts_with("http://127.0.0.1:")) return fail(fmt::format("隧道目标必须是本机回环地址：{}", origin));
  // Proved again right before it runs: a copy changed since it was found is never started.
  VARO_TRY(verify_tunnel_signer(program));
  auto config = VARO_TRY(write_config());
  process::Spec spec;
  spec.program = program;
  spec.args = tunnel_arguments(config, tunnel_transport(), origin);
  spec.pipe_stdin = false;
  auto child = process::spawn(spec);
  if (!child) {
    remove_config(config);
    return fail(fmt::format("启动隧道组件失败：{}", child.error()));
  }
  QuickTunnel t;
  t.process = std::move(*child);
  t.pid = static_cast<std::uint32_t>(t.process.pid());
  t.origin = origin;
  t.config_path = config;
  // Recorded from the first moment, so a crash during the start still leaves it findable.
  media::encode::children::remember_child(t.pid, media::encode::children::kTunnelImage);
  auto shared = start_draining(t);

  const auto limit = tunnel_attempt_limit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool registered = false;
  for (;;) {
    if (!t.public_address.empty() && registered) break;
    auto now = std::chrono::steady_clock::now();
    std::string line;
    auto got = now >= deadline ? Next::Timeout : next_line(*shared, std::min(deadline, now + 500ms), line);
    if (got == Next::Timeout && std::chrono::steady_clock::now() >= deadline) {
      stop_listening(*shared);
      end_attempt(t, config);
      return fail(fmt::format("隧道在 {} 秒内没有连通{}", limit.count(), error_details(t)));
    }
    if (got == Next::Line) {
      read_start_line(t, line, shared->domain, registered);
      continue;
    }
    auto status = t.process.try_wait();
    if (got == Next::Timeout && !status) continue;
    // The program is gone, or it closed both pipes: either way this attempt is over, and a
    // program that shut its pipes but lives on is ended here rather than left running unrecorded.
    stop_listening(*shared);
    if (!status) status = t.process.wait_for(500ms);
    std::string state = status ? exit_text(*status) : "状态未知";
    end_attempt(t, config);
    return fail(
        fmt::format("隧道进程{}（{}）{}", got == Next::Closed ? "提前退出" : "已退出", state, error_details(t)));
  }
  hand_over(*shared);
  return t;
}

std::string certificate_failure_text(const std::string& error) {
  auto api = quick_tunnel_api_origin();
  // The attempt's own failure, its detail included, on one detail line.
  std::string flat = error;
  for (auto at = flat.find(varo::text::kDetailMark); at != std::string::npos;
       at = flat.find(varo::text::kDetailMark, at))
    flat.replace(at, varo::text::kDetailMark.size(), "：");
  return fmt::format(
      "你的网络访问 Cloudflare 隧道服务时 TLS 证书校验被拒（证书不被信任）。常见原因：DNS 劫持/污染、加速器或安全软件对 {} "
      "做拦截。建议：① 关闭加速器、网络优化与安全软件后重试；② 把 DNS 换成 223.5.5.5 或 119.29.29.29 后重试；③ "
      "仍不行可在终端执行 curl -v {} 查看实际证书。{}",
      api, api, varo::text::with_detail("", flat));
}

Result<QuickTunnel> start_with_retries(const fs::path& program, const std::string& origin) {
  constexpr int kRetries = 2;
  auto attempt = start_quick_tunnel(program, origin);
  for (int retry = 1;; ++retry) {
    if (attempt) return attempt;
    const auto& error = attempt.error();
    if (error.find("tls: failed to verify certificate") != std::string::npos ||
        error.find("x509:") != std::string::npos)
      return fail(certificate_failure_text(error));
    bool retryable = error.find("隧道进程提前退出") != std::string::npos ||
                     error.find("隧道进程已退出") != std::string::npos ||
                     error.find("秒内没有连通") != std::string::npos;
    if (!retryable) return attempt;
    if (retry > kRetries) return fail(fmt::format("{}（已自动重试 {} 次）", error, kRetries));
    VARO_LOG("info", kModule, "公网快速链接尝试失败（{}），{} 秒后自动重试（第 {}/{} 次）", error, 1.5, retry,
             kRetries);
    std::this_thread::sleep_for(1500ms);
    attempt = start_quick_tunnel(program, origin);
  }
}

// ---- stop ----

void kill_tunnel_process(QuickTunnel& tunnel) {
  if (tunnel.process.pid() > 0) {
    // The whole process group is ended at once and reaped.
    tunnel.process.kill();
    media::encode::children::forget_child(tunnel.pid);
  }
  remove_config(tunnel.config_path);
  tunnel.config_path.clear();
}

}  // namespace varo::share::tunnel
