#pragma once
// Shared fixtures of the capture client tests: a private app-data folder for the whole test
// process, temporary folders, environment overrides, the fake helper and record bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::media::testsupport {

// LOCALAPPDATA and APPDATA of this test process (set once, before anything logs).
const std::filesystem::path& app_data();

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

// Sets (or with none unsets) one environment variable for the fixture's life.
struct ScopedEnv {
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  std::string name;
  std::optional<std::string> old;
};

void write_file(const std::filesystem::path& file, std::string_view bytes);
std::string read_file(const std::filesystem::path& file);
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Copies the fake helper into `dir` under `name` (its image name is then `name`). Its behaviour
// comes from files in `dir` (see fake_helper.cpp); `then` is written to then.txt.
std::filesystem::path install_fake(const std::filesystem::path& dir, std::string_view name = "lumo-capture",
                                   std::string_view then = "exit");

// One record as the helper writes it.
std::string record(std::uint8_t kind, std::uint8_t flag, std::uint8_t layer, std::uint64_t timestamp,
                   std::uint64_t duration, std::uint16_t width, std::uint16_t height, std::string_view payload);

// Lines of the main application log written so far (after flushing the writer).
std::string log_text();
// Occurrences of `needle` in the main log.
std::size_t log_count(std::string_view needle);

// Waits up to `limit` for `pred`, polling; returns its last value.
template <class Pred>
bool eventually(Pred pred, int limit_ms = 3000);

}  // namespace varo::media::testsupport

#include <chrono>
#include <thread>
template <class Pred>
bool varo::media::testsupport::eventually(Pred pred, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
