#include "media/tests/test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/applog.hpp"
#include "core/testing/log_lines.hpp"
#include "media/capture/capture_client.hpp"

namespace varo::media::testsupport {

namespace fs = std::filesystem;

const fs::path& app_data() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "varo-share-test-XXXXXX").string();
    fs::path d = ::mkdtemp(tmpl.data());
    ::setenv("LOCALAPPDATA", (d / "local").c_str(), 1);
    ::setenv("APPDATA", (d / "roaming").c_str(), 1);
    fs::create_directories(d / "local");
    fs::create_directories(d / "roaming");
    return d;
  }();
  return dir;
}

namespace {
// Before any test runs, so every log line of the process lands in the private folder.
struct AppDataEnvironment : ::testing::Environment {
  void SetUp() override { app_data(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(app_data(), ec);
  }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AppDataEnvironment);
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (app_data() / "tmp-XXXXXX").string();
  path = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
  if (const char* v = std::getenv(name.c_str())) old = v;
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old) ::setenv(name.c_str(), old->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

fs::path install_fake(const fs::path& dir, std::string_view name, std::string_view then) {
  fs::create_directories(dir);
  write_file(dir / "then.txt", then);
  fs::path target = dir / name;
  fs::copy_file(FAKE_HELPER_PATH, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target;
}

std::string record(std::uint8_t kind, std::uint8_t flag, std::uint8_t layer, std::uint64_t timestamp,
                   std::uint64_t duration, std::uint16_t width, std::uint16_t height, std::string_view payload) {
  const capture::RecordHeader h{.kind = kind,
                                .flag = flag,
                                .layer = layer,
                                .timestamp = timestamp,
                                .duration = duration,
                                .width = width,
                                .height = height};
  const auto bytes = lumo::record::EncodeRecord(h, payload);
  return std::string(bytes.begin(), bytes.end());
}

std::string log_text() { return varo::testing::main_log_text(); }

std::size_t log_count(std::string_view needle) { return varo::testing::main_log_count(needle); }

}  // namespace varo::media::testsupport
