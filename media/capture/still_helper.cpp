#include "media/capture/still_helper.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "capture_helper/still_format.hpp"
#include "core/applog.hpp"
#include "media/capture/capture_internal.hpp"
#include "media/encode/children.hpp"
#include "media/encode/pipes.hpp"

namespace varo::media::capture {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::capture";
constexpr std::string_view kServiceArg = "--still-service";

std::string join(const std::vector<std::string>& words, char sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace

Status StillHelper::start_locked() {
  process::Spec spec = helper_spec(exe_, {std::string(kServiceArg)});
  // Its standard error carries nothing the answers do not: a failure travels in its answer.
  spec.pipe_stderr = false;
  auto child = process::spawn(spec);
  if (!child) return fail(fmt::format("启动 {} 失败：{}", exe_.string(), start_error_reason(child.error())));
  ++starts_;
  VARO_LOG("info", kModule, "启动侧车：{} {}{}", exe_.string(), kServiceArg,
           starts_ > 1 ? fmt::format("（第 {} 次，上一个已退出）", starts_) : std::string());
  encode::children::remember_child(static_cast<std::uint32_t>(child->pid()), encode::children::kHelperImage);
  child_ = std::move(*child);
  reader_ = StillAnswerReader{};
  return {};
}

void StillHelper::stop_locked() {
  if (!child_) return;
  const auto pid = static_cast<std::uint32_t>(child_->pid());
  // Its input closed, the service ends by itself; one that does not is ended.
  child_->close_stdin();
  if (!child_->wait_for(std::chrono::milliseconds(1000))) child_->kill();
  encode::children::forget_child(pid);
  child_.reset();
}

void StillHelper::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

std::optional<int> StillHelper::pid() {
  std::lock_guard lock(mutex_);
  if (!child_ || child_->try_wait()) return std::nullopt;
  return child_->pid();
}

std::uint64_t StillHelper::starts() {
  std::lock_guard lock(mutex_);
  return starts_;
}

Result<StillAnswer> StillHelper::ask(const std::string& request, const std::string& key, std::size_t limit) {
  std::lock_guard lock(mutex_);
  // A helper found dead (killed, crashed, its display gone) is started again, once per request: one
  // that dies at every request fails it instead of looping.
  for (int attempt = 0;; ++attempt) {
    const bool fresh = !child_ || child_->try_wait().has_value();
    if (fresh) {
      if (child_) {
        VARO_LOG("warn", kModule, "采集组件常驻进程已退出（退出码 {}），重新启动", *child_->try_wait());
        stop_locked();
      }
      VARO_TRY(start_locked());
    }
    const auto deadline = std::chrono::steady_clock::now() + kOneShotLimit;
    reader_.expect(limit);
    const std::string line = request + "\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    bool died = !encode::write_all_to_pipe(child_->stdin_fd(), {bytes, line.size()}, deadline);
    while (!died) {
      if (auto answer = reader_.next()) {
        if (reader_.broken()) stop_locked();
        return std::move(*answer);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stop_locked();
        return fail(fmt::format("采集组件超时未返回（{}）", key));
      }
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (r < 0 && errno != EINTR) died = true;
      if (r <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) died = true;
      else reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    const auto code = child_->wait_for(std::chrono::milliseconds(1000));
    stop_locked();
    if (!fresh && attempt == 0) {
      VARO_LOG("warn", kModule, "采集组件常驻进程在请求中退出（退出码 {}），重新启动", code ? *code : -1);
      continue;
    }
    return fail(helper_failure_text(key, {}, code ? fmt::format("退出码 {}", *code) : std::string("未返回结果")));
  }
}

Result<std::vector<CaptureSource>> StillHelper::list_sources() {
  auto answer = VARO_TRY(ask(std::string(lumo::still::kListRequest), "--list", kListLimit));
  if (!answer.ok) return fail(helper_failure_text("--list", answer.payload, {}));
  return parse_sources(answer.payload);
}

Result<std::string> StillHelper::preview_bitmap(const CaptureSource& source, std::uint32_t width, std::uint32_t height,
                                                std::size_t stdout_limit) {
  const auto args = VARO_TRY(preview_args(source, width, height));
  std::vector<std::string> request(args.begin() + 1, args.end());
  request.insert(request.begin(), std::string(lumo::still::kStillRequest));
  auto answer = VARO_TRY(ask(join(request, ' '), join(args, ' '), stdout_limit));
  if (!answer.ok) return fail(helper_failure_text(join(args, ' '), answer.payload, {}));
  return checked_bitmap(std::move(answer.payload));
}

}  // namespace varo::media::capture
