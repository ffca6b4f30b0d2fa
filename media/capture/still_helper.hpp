#pragma once
// One capture helper kept running for a caller that lists sources and takes still previews every
// few seconds (automatic match recording): its still service answers over the pipes, so no process
// is started per request. A helper that died is started again at the next request (once within a
// request that found it dead); the helper ends with this object. The answers and failure texts are
// the one-shot runs' (list_sources, preview_bitmap).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/still_answer.hpp"

namespace varo::media::capture {

class StillHelper {
 public:
  explicit StillHelper(std::filesystem::path exe) : exe_(std::move(exe)) {}
  ~StillHelper() { stop(); }
  StillHelper(const StillHelper&) = delete;
  StillHelper& operator=(const StillHelper&) = delete;

  const std::filesystem::path& exe() const { return exe_; }
  Result<std::vector<CaptureSource>> list_sources();
  Result<std::string> preview_bitmap(const CaptureSource& source, std::uint32_t width, std::uint32_t height,
                                     std::size_t stdout_limit);
  // Ends the helper (its input closed, a bounded wait, then killed); a later request starts one.
  void stop();
  // The running helper's process id, and how many helpers this object has started.
  std::optional<int> pid();
  std::uint64_t starts();

 private:
  Result<StillAnswer> ask(const std::string& request, const std::string& key, std::size_t limit);
  Status start_locked();
  void stop_locked();

  std::mutex mutex_;
  std::filesystem::path exe_;
  std::optional<process::Child> child_;
  StillAnswerReader reader_;
  std::uint64_t starts_ = 0;
};

}  // namespace varo::media::capture
