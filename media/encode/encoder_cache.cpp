#include "media/encode/encoder_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "media/encode/ffmpeg.hpp"

namespace varo::media::encode::probe_cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "encoder-probe.json";
// A few builds side by side: a user switching between the system's ffmpeg and a downloaded one
// keeps both; older entries go first.
constexpr std::size_t kMaxBuilds = 4;

std::string trial_id(std::string_view encoder, const std::vector<std::string>& args) {
  std::string id(encoder);
  for (const auto& a : args) id += '\x1f' + a;
  return id;
}

// Graphics devices as the drivers present them: render and card nodes, and NVIDIA's own nodes.
std::string device_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    names.push_back("dri/" + it->path().filename().string());
  for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with("nvidia")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

struct Memory {
  std::mutex mu;
  std::optional<fs::path> loaded_from;
  bool loaded = false;
  std::vector<BuildEntry> builds;
};
Memory& memory() {
  static Memory m;
  return m;
}

std::optional<fs::path> cache_file() {
  auto dir = paths::app_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

// Brings the memory in line with the cache folder in use (tests and a changed LOCALAPPDATA point
// elsewhere); the lock is held.
void load_locked(Memory& m) {
  const auto file = cache_file();
  if (m.loaded && m.loaded_from == file) return;
  m.loaded = true;
  m.loaded_from = file;
  m.builds.clear();
  if (!file) return;
  std::error_code ec;
  if (!fs::exists(*file, ec)) return;
  // Never waited on (a FIFO under the name), never read past the state-file bound.
  auto text = io::read_regular_file(file->c_str(), jsonutil::kMaxStateFileBytes);
  if (!text) return;
  auto parsed = parse(*text);
  if (!parsed) {
    // Only a cache: what it held is probed again, and the unreadable copy is kept aside.
    applog::log("warn", "recorder", fmt::format("编码器探测缓存无法读取，已移开并重新探测：{}", parsed.error()));
    ignore_failure(atomic_file::quarantine_corrupt(*file), "recorder",
                   "the unreadable cache is probed again whether or not it could be moved aside");
    return;
  }
  m.builds = std::move(*parsed);
}

void save_locked(const Memory& m) {
  if (!m.loaded_from) return;
  std::error_code ec;
  fs::create_directories(m.loaded_from->parent_path(), ec);
  // A cache that cannot be written costs the next start its trials again, nothing more.
  if (auto r = atomic_file::write_file_atomic(*m.loaded_from, serialize(m.builds)); !r)
    applog::log("warn", "recorder", fmt::format("编码器探测缓存写入失败：{}", r.error()));
}

BuildEntry& entry_locked(Memory& m, const std::string& key) {
  for (auto& b : m.builds)
    if (b.key == key) return b;
  if (m.builds.size() >= kMaxBuilds) m.builds.erase(m.builds.begin(), m.builds.end() - (kMaxBuilds - 1));
  m.builds.push_back(BuildEntry{key, std::nullopt, {}});
  return m.builds.back();
}

const BuildEntry* find_locked(const Memory& m, const std::string& key) {
  for (const auto& b : m.builds)
    if (b.key == key) return &b;
  return nullptr;
}

}  // namespace

std::optional<std::string> build_key(const fs::path& ffmpeg) {
  std::error_code ec;
  const fs::path real = fs::canonical(ffmpeg, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fmt::format("{}|{}|{}.{:09}|{}.{:09}|{}|{}", real.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_ino, device_names());
}

bool worth_keeping(const Trial& t) { return t.ok || media::encode::ffmpeg::is_encoder_open_failure(t.failure); }

std::optional<ProbedEncoders> listing(const std::string& key) {
  Memory& m = memory();
  std::lock_guard lk(m.mu);
  load_locked(m);
  const BuildEntry* b = find_locked(m, key);
  if (!b) return std::nullopt;
  return b->encoders;
}

void store_listing(const std::string& key, const ProbedEncoders& encoders) {
  Memory& m = memory();
  std::lock_guard lk(m.mu);
  load_locked(m);
  entry_locked(m, key).encoders = encoders;
  save_locked(m);
}

std::optional<Trial> trial(const std::string& key, std::string_view encoder, const std::vector<std::string>& args) {
  Memory& m = memory();
  std::lock_guard lk(m.mu);
  load_locked(m);
  const BuildEntry* b = find_locked(m, key);
  if (!b) return std::nullopt;
  for (const auto& r : b->trials)
    if (r.encoder == encoder && r.args == args) return r.trial;
  return std::nullopt;
}

void store_trial(const std::string& key, std::string_view encoder, const std::vector<std::string>& args,
                 const Trial& t) {
  if (!worth_keeping(t)) return;
  Memory& m = memory();
  std::lock_guard lk(m.mu);
  load_locked(m);
  BuildEntry& b = entry_locked(m, key);
  const std::string id = trial_id(encoder, args);
  std::erase_if(b.trials, [&](const BuildEntry::Row& r) { return trial_id(r.encoder, r.args) == id; });
  b.trials.push_back({std::string(encoder), args, t});
  save_locked(m);
}

#ifdef VARO_TEST_BUILD
void testing::forget() {
  Memory& m = memory();
  std::lock_guard lk(m.mu);
  m.loaded = false;
  m.loaded_from.reset();
  m.builds.clear();
}
#endif

}  // namespace varo::media::encode::probe_cache
