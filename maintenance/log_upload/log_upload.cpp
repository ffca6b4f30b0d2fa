#include "maintenance/log_upload/log_upload.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/http_status.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/local_time.hpp"
#include "core/paths.hpp"
#include "core/secure.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "net/exchange.hpp"

namespace varo::log_upload {

const state_file::Kind kStateKind{"log-upload-state.json", "日志上传状态文件", "log_upload", 64 * 1024};

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "log-upload";
constexpr const char* kBuiltInEndpoint = "https://logs.varotoolkit.com/logs/upload";
// Read beyond what is sent, so a secret standing across the cut is masked before the cut drops
// part of it.
constexpr std::uint64_t kScrubMargin = 0x10000;
// The record is a few hundred bytes.
constexpr std::size_t kMaxStateBytes = 64 * 1024;

std::string new_client_id() { return secure::random_text(32, "0123456789abcdef"); }

bool is_hex_id(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Raw defaults() {
  Raw raw;
  raw.client_id = new_client_id();
  return raw;
}

Result<Raw> parse_state(std::string_view text) {
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  if (!doc.value.is_object()) return fail("not an object");
  Raw raw;
  std::optional<std::string> client_id;
  bool has_answer = false;
  for (const auto& [key, v] : doc.value.items()) {
    if (key == "clientId") {
      if (!v.is_string()) return fail("clientId");
      client_id = v.get<std::string>();
    } else if (key == "enabled") {
      if (!v.is_boolean()) return fail("enabled");
      raw.enabled = v.get<bool>();
    } else if (key == "lastUploadDay" || key == "lastResult") {
      if (!v.is_null() && !v.is_string()) return fail(key);
      auto& slot = key == "lastUploadDay" ? raw.last_upload_day : raw.last_result;
      if (v.is_string()) slot = v.get<std::string>();
    } else if (key == "lastAttemptAtMs" || key == "changedAtMs") {
      if (!v.is_null() && !v.is_number_unsigned()) return fail(key);
      auto& slot = key == "changedAtMs" ? raw.changed_at_ms : raw.last_attempt_at_ms;
      if (v.is_number_unsigned()) slot = v.get<std::uint64_t>();
    } else if (key == "localAnswer") {
      if (!v.is_null() && !v.is_boolean()) return fail(key);
      has_answer = true;
      if (v.is_boolean()) raw.local_answer = v.get<bool>();
    }
  }
  const bool own_id = client_id && is_hex_id(*client_id);
  raw.client_id = own_id ? *client_id : new_client_id();
  // Before the answer had a member of its own, only this machine's writes stored the identifier,
  // and the switch beside it was this machine's answer.
  if (!has_answer && own_id) raw.local_answer = raw.enabled;
  return raw;
}

std::string today() {
  const auto t = local_time_parts();
  return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
}

std::string file_name_now() {
  const auto t = local_time_parts();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.log", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The tail that is sent: the scrubbed text, cut to the limit at a line start.
std::string scrubbed_tail() {
  auto text = scrub(applog::read_log_tail(kTailBytes + kScrubMargin));
  if (text.size() <= kTailBytes) return text;
  std::size_t pos = text.size() - kTailBytes;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  if (auto lf = text.find('\n', pos); lf != std::string::npos) pos = lf + 1;
  return text.substr(pos);
}

bool only_white_space(std::string_view s) { return text::trim_unicode(s).empty(); }

std::mutex g_version_mu;
std::string g_version;

// The version start-up was given; before that (a UI server without start-up) the build's own.
std::string program_version() {
  std::lock_guard lock(g_version_mu);
  return g_version.empty() ? std::string(VARO_BUILD_VERSION) : g_version;
}

}  // namespace

Raw read_state(const fs::path& dir) {
  const auto file = dir / kStateFile;
  // Far too large, or no regular file under the name: set aside unread, with its log line.
  const auto read = state_file::read(kStateKind, file);
  if (!read.has_text()) return defaults();
  auto raw = parse_state(read.text);
  if (!raw) {
    ignore_failure(
        state_file::set_aside(kStateKind, file, "内容无法解析", raw.error()), kTarget,
        "the defaults apply whether or not the damaged file could be moved; set_aside logged where it went or why it stayed");
    return defaults();
  }
  return std::move(*raw);
}

std::string state_text(const Raw& raw) {
  ojson j;
  j["clientId"] = raw.client_id;
  j["enabled"] = raw.enabled;
  j["lastUploadDay"] = raw.last_upload_day ? ojson(*raw.last_upload_day) : ojson(nullptr);
  j["lastResult"] = raw.last_result ? ojson(*raw.last_result) : ojson(nullptr);
  j["lastAttemptAtMs"] = raw.last_attempt_at_ms ? ojson(*raw.last_attempt_at_ms) : ojson(nullptr);
  j["changedAtMs"] = raw.changed_at_ms ? ojson(*raw.changed_at_ms) : ojson(nullptr);
  j["localAnswer"] = raw.local_answer ? ojson(*raw.local_answer) : ojson(nullptr);
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// The state is written at every switch and upload: a disk that refuses once refuses each time.
static constinit applog::Once g_state_write_failed;

void write_state(const fs::path& dir, const Raw& raw) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto w = atomic_file::write_file_atomic(dir / kStateFile, state_text(raw)); !w)
    g_state_write_failed.log("warn", kTarget,
                             fmt::format("日志上传状态写入失败（本次运行不再重复记录）：{}", w.error()));
}

ojson status_json(const std::optional<fs::path>& dir) {
  ojson j;
  if (!dir) {
    j["enabled"] = false;
    j["lastResult"] = nullptr;
    j["lastAttemptAtMs"] = nullptr;
    return j;
  }
  const auto raw = read_state(*dir);
  j["enabled"] = raw.enabled;
  j["lastResult"] = raw.last_result ? ojson(*raw.last_result) : ojson(nullptr);
  j["lastAttemptAtMs"] = raw.last_attempt_at_ms ? ojson(*raw.last_attempt_at_ms) : ojson(nullptr);
  return j;
}

Result<std::string> endpoint() {
  std::string url = env_text("VARO_LOG_UPLOAD_URL").value_or(kBuiltInEndpoint);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Only TLS: the log is private even after scrubbing, and the token rides in a header.
  constexpr std::string_view kScheme = "https://";
  bool ok = url.size() > kScheme.size() && url.starts_with(kScheme) && url[kScheme.size()] != '/';
  for (unsigned char c : url) ok = ok && c > 0x20 && c != 0x7f;
  if (!ok) return fail("日志上传地址无效：必须是 https 地址");
  return url;
}

namespace {

// An attempt's outcome, into the state as it is now: the switch may have been used, or a pull
// may have brought one, while the request was on its way, and neither is the upload's to undo.
void write_attempt(const fs::path& dir, const Raw& attempt) {
  auto now = read_state(dir);
  now.client_id = attempt.client_id;
  now.last_upload_day = attempt.last_upload_day;
  now.last_result = attempt.last_result;
  now.last_attempt_at_ms = attempt.last_attempt_at_ms;
  write_state(dir, now);
}

}  // namespace

runtime::Task<Result<std::string>> upload(fs::path dir, std::string version, Reason reason) {
  auto raw = read_state(dir);
  const std::string day = today();
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<long long>(atomic_file::now_unix_ms(), 0));
  if (reason == Reason::Startup && raw.last_upload_day == day) co_return fail("今天已上传过（每自然日一次）");
  if (reason == Reason::Manual && raw.last_attempt_at_ms) {
    const std::uint64_t since = now > *raw.last_attempt_at_ms ? now - *raw.last_attempt_at_ms : 0;
    if (since < kManualGapMs) co_return fail("两次上传间隔至少 60 秒");
  }
  auto base = endpoint();
  if (!base) co_return fail(base.error());

  auto read = co_await runtime::blocking("日志读取", [] { return scrubbed_tail(); });
  std::string tail = read ? std::move(*read) : std::string();
  raw.last_attempt_at_ms = now;
  raw.last_result.reset();
  if (only_white_space(tail)) {
    raw.last_result = "日志为空，未上传";
    write_attempt(dir, raw);
    co_return fail("日志为空，未上传");
  }

  const std::string url = fmt::format("{}/{}/{}", *base, raw.client_id, file_name_now());
  net::Exchange ex;
  ex.method = "PUT";
  ex.url = url;
  ex.headers = {{"User-Agent", fmt::format("VaroVodorez/{} log-upload", version)},
                {"Content-Type", "text/plain; charset=utf-8"},
                {"X-App-Version", version},
                {"X-Client-Id", raw.client_id},
                {"X-Upload-Reason", reason == Reason::Startup ? "startup" : "manual"}};
  const auto token = env_text("VARO_LOG_UPLOAD_TOKEN");
  ex.body = std::move(tail);
  ex.connect_timeout = std::chrono::seconds(20);
  ex.total_timeout = std::chrono::seconds(20);
  ex.max_body_bytes = 1 << 20;

  auto failed = [&](std::string text) -> Result<std::string> {
    raw.last_result = text;
    write_attempt(dir, raw);
    applog::log("warn", kTarget, fmt::format("匿名日志上传失败：{}", text));
    return fail(std::move(text));
  };
  if (token) {
    if (!valid_header_value(*token)) co_return failed("上传令牌不是有效的请求头值");
    ex.headers.emplace_back("X-Upload-Token", *token);
  }

  auto sent = co_await net::exchange(std::move(ex));
  if (!sent) {
    if (sent.error().fault == net::ExchangeFault::Build) {
      std::string why = sent.error().text;
      if (constexpr std::string_view p = "客户端初始化失败："; why.starts_with(p)) why.erase(0, p.size());
      co_return fail(fmt::format("HTTP 客户端初始化失败：{}", why));
    }
    co_return failed(sent.error().text);
  }
  if (sent->status < 200 || sent->status > 299)
    co_return failed(fmt::format("服务器返回 {}", text::http_status_text(sent->status)));
  raw.last_upload_day = day;
  raw.last_result = "上传成功";
  write_attempt(dir, raw);
  applog::log("info", kTarget, "匿名日志上传成功");
  co_return fmt::format("已上传 {}", url);
}

bool startup_upload_allowed(const fs::path& dir) {
  const auto raw = read_state(dir);
  return raw.local_answer.value_or(false) && raw.enabled;
}

runtime::Task<void> startup_task(std::string version) {
  const auto dir = paths::app_local_dir();
  if (!dir) co_return;
  if (!startup_upload_allowed(*dir)) {
    // A switch pulled from another machine is a wish shown here, never this machine's answer.
    applog::log("info", kTarget, "启动时不上传日志：上传已关闭，或本机尚未确认匿名日志上传说明");
    co_return;
  }
  ignore_failure(co_await upload(*dir, std::move(version), Reason::Startup), "log_upload",
                 "the upload logs its own outcome and keeps it in its state");
}

void start_startup_task(std::string version) {
  {
    std::lock_guard lock(g_version_mu);
    g_version = version;
  }
  runtime::spawn(startup_task(std::move(version)));
}

void register_commands(commands::CommandRegistry& registry) {
  using commands::Args;
  using commands::CallContext;
  registry.bind_sync("log_upload_state", [](CallContext&, const Args&) -> Result<commands::json> {
    return status_json(paths::app_local_dir());
  });
  registry.bind_sync("set_log_upload_enabled", [](CallContext&, const Args& args) -> Result<commands::json> {
    const auto dir = paths::app_local_dir();
    if (!dir) return status_json(std::nullopt);
    const bool on = args.boolean("enabled");
    auto raw = read_state(*dir);
    raw.enabled = on;
    raw.local_answer = on;
    raw.changed_at_ms = static_cast<std::uint64_t>(std::max<long long>(atomic_file::now_unix_ms(), 0));
    write_state(*dir, raw);
    applog::log("info", kTarget, fmt::format("匿名日志上传已{}", on ? "开启" : "关闭"));
    return status_json(dir);
  });
  registry.bind_async("upload_log_now", [](CallContext, Args) -> runtime::Task<Result<commands::json>> {
    const auto dir = paths::app_local_dir();
    if (!dir) co_return fail("应用数据目录不可用");
    auto done = co_await upload(*dir, program_version(), Reason::Manual);
    if (!done) co_return fail(done.error());
    co_return commands::json(*done);
  });
}

}  // namespace varo::log_upload
