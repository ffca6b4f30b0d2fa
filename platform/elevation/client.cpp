#include "platform/elevation/client.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/procfs.hpp"
#include "core/secure.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::elevation::client {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Seconds between 1601-01-01 and 1970-01-01, the two epochs of the caller's creation time.
constexpr std::uint64_t kEpochGapMs = 11'644'473'600'000ULL;

std::uint64_t unix_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The creation time of this process on the 1601 epoch, in milliseconds.
Result<std::uint64_t> own_creation_ms() {
  auto st = procfs::read_stat(static_cast<std::uint64_t>(::getpid()));
  auto boot = procfs::boot_time_seconds();
  const long hz = procfs::ticks_per_second();
  if (!st || !boot || hz <= 0) return fail("读取进程创建时间失败");
  const std::uint64_t start_ms = *boot * 1000 + st->start_ticks * 1000 / static_cast<std::uint64_t>(hz);
  return start_ms + kEpochGapMs;
}

}  // namespace

fs::path request_path(const fs::path& data_dir, const std::string& id) {
  return data_dir / "elevation" / ("req-" + id + ".json");
}

fs::path result_path(const fs::path& data_dir, const std::string& id) {
  return data_dir / "elevation" / ("res-" + id + ".json");
}

Result<std::string> serialize_request(const RequestFile& r) {
  try {
    ojson o;
    o["protocolVersion"] = r.protocolVersion;
    o["requestId"] = r.requestId;
    o["nonce"] = r.nonce;
    o["callerPid"] = r.callerPid;
    o["callerCreationTime"] = r.callerCreationTime;
    o["createdAtUnixMs"] = r.createdAtUnixMs;
    o["callerExecutable"] = r.callerExecutable;
    o["actions"] = r.actions;
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(text::with_detail("写出提权请求失败：请求内容无法编码为 JSON", e.what()));
  }
}

std::string write_error(const std::string& e) { return fmt::format("写请求文件失败：{}", e); }
std::string commit_error(const std::string& e) { return fmt::format("请求文件原子提交失败：{}", e); }

Result<Committed> build_request(const fs::path& data_dir, std::vector<std::string> actions) {
  std::unordered_set<std::string> seen;
  for (const auto& a : actions)
    if (!seen.insert(a).second) return fail(fmt::format("提权 action 重复：{}", a));
  RequestFile r;
  r.nonce = hex(secure::random_bytes(48));
  r.callerPid = static_cast<std::uint32_t>(::getpid());
  r.requestId = fmt::format("preq_{}_{}", r.callerPid, unix_ms_now());
  const auto self = paths::executable_path();
  if (!self) return fail(fmt::format("读取自身路径失败：{}", text::error_code_text_with_detail(self.error())));
  r.callerExecutable = text::lossy_utf8(self->string());
  r.callerCreationTime = VARO_TRY(own_creation_ms());
  r.createdAtUnixMs = unix_ms_now();
  r.actions = std::move(actions);
  std::error_code ec;
  fs::create_directories(data_dir / "elevation", ec);
  if (ec) return fail("创建提权目录失败：" + text::error_code_text_with_detail(ec));
  const fs::path path = request_path(data_dir, r.requestId);
  auto bytes = VARO_TRY(serialize_request(r));
  if (auto w = atomic_file::write_file_atomic(path, bytes); !w) return fail(write_error(w.error()));
  return Committed{std::move(r), path};
}

Result<ElevatedResultEnvelope> wait_result(const fs::path& data_dir, const std::string& id, const std::string& nonce,
                                           std::chrono::milliseconds limit) {
  const fs::path path = result_path(data_dir, id);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return fail("等待提权结果超时（120s）");
    std::error_code ec;
    if (fs::exists(path, ec)) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // The helper's answer: a short document, never waited on.
  constexpr std::size_t kCap = 1u << 20;
  auto answer = io::read_regular_file(path.c_str(), kCap);
  if (!answer)
    return fail(answer.error().error ? text::errno_text(answer.error().error) : io::refusal(answer.error(), kCap).why);
  auto env = VARO_TRY(parse_result(*answer));
  if (env.requestId != id) return fail("结果文件 requestId 不匹配");
  if (env.nonce != nonce) return fail("结果 nonce 不匹配（可能为旧文件）");
  std::error_code rm;
  fs::remove(path, rm);
  return env;
}

}  // namespace varo::elevation::client
