#pragma once
// The requesting side of the elevation files: one request naming fixed actions is committed to the
// "elevation" folder, a privileged copy of the program is started on it, and its result file is
// awaited and accepted only when it answers this very request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::elevation::client {

struct RequestFile {
  std::uint32_t protocolVersion = 1;
  std::string requestId, nonce;
  std::uint32_t callerPid = 0;
  std::uint64_t callerCreationTime = 0;  // ms since 1601-01-01 UTC
  std::uint64_t createdAtUnixMs = 0;
  std::string callerExecutable;
  std::vector<std::string> actions;
};

struct ElevatedActionResult {
  std::string action;
  bool ok = false;
  std::string before, after;
  std::optional<std::string> error;
};

struct ElevatedResultEnvelope {
  std::uint32_t protocolVersion = 0;
  std::string requestId, nonce;
  std::uint64_t elapsedMs = 0;
  std::vector<ElevatedActionResult> results;
};

inline constexpr std::chrono::seconds kWaitLimit{120};
inline constexpr std::chrono::milliseconds kPollInterval{250};

std::filesystem::path request_path(const std::filesystem::path& data_dir, const std::string& request_id);
std::filesystem::path result_path(const std::filesystem::path& data_dir, const std::string& request_id);
Result<std::string> serialize_request(const RequestFile& request);
std::string write_error(const std::string& system_error);
std::string commit_error(const std::string& system_error);
Result<ElevatedResultEnvelope> parse_result(std::string_view text);

// Fills a request for this process (fresh id and nonce) and commits it; the committed path.
struct Committed {
  RequestFile request;
  std::filesystem::path path;
};
Result<Committed> build_request(const std::filesystem::path& data_dir, std::vector<std::string> actions);

// Blocking: polls for the result until `limit` has passed.
Result<ElevatedResultEnvelope> wait_result(const std::filesystem::path& data_dir, const std::string& request_id,
                                           const std::string& nonce, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace varo::elevation::client
