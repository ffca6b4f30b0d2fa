/*
 * Keeps a text registry of child processes on disk and uses it to end those that an earlier
 * session left running. remember_child appends a line, forget_child rewrites the file without one
 * pid, and reap_stale_children goes through all entries, kills those that still match and deletes
 * the file. Text passes through read_registry and parse_entries on the way in and format_entries
 * on the way out. The three operations return nothing, so registry trouble does not reach their
 * callers.
 */
#include "media/encode/children.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::media::encode::children {

// One short line per running child, appended for a whole session.
const state_file::Kind kRegistryFile{"capture-children.txt", "采集子进程登记表", "varo_vodorez_lib::share::children",
                                     1u << 20};

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::children";

// remember_child and forget_child each read-modify-write the file under this lock.
std::mutex& registry_lock() {
  // Function-local, so it is constructed on first use, whichever thread comes first.
  static std::mutex m;
  return m;
}

// Accepts one leading '+' and then digits only: "+12" gives 12, while "0", "-5" and "4294967296"
// (too large for 32 bits) give none.
std::optional<std::uint32_t> parse_pid(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_ticks(std::string_view token) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Missing is kept apart from Failed because having no registry is the normal state after a tidy
// exit: the cleanup passes over it silently but logs a failure.
enum class ReadState { Ok, Missing, Failed };

struct FileText {
  ReadState state = ReadState::Failed;
  std::string text;
  std::string error;
};

FileText read_registry(const std::filesystem::path& file) {
  FileText out;
  auto read = state_file::read(kRegistryFile, file);
  if (read.outcome == state_file::Read::Outcome::Missing) {
    out.state = ReadState::Missing;
    return out;
  }
  if (!read.has_text()) {
    out.error = read.why;
    return out;
  }
  // Invalid UTF-8 fails the whole read, not just one line, so no entry of such a file is acted on.
  if (!varo::text::is_valid_utf8(read.text)) {
    out.error = "内容不是有效的 UTF-8";
    return out;
  }
  out.text = std::move(read.text);
  out.state = ReadState::Ok;
  return out;
}

bool entry_still_ours(const Entry& e) {
  if (!is_running_as(e.pid, e.name)) return false;
  // A line with a start time names one process, not a pid number: a pid that was handed to an
  // unrelated process since (even one with the same image name) no longer matches.
  if (e.start_ticks) {
    // No start time can be had for a process that has ended meanwhile; that counts as no match.
    auto now = process::start_ticks(static_cast<int>(e.pid));
    return now && *now == *e.start_ticks;
  }
  return true;
}

}  // namespace

// Gate for both directions: other names are neither written by remember_child nor accepted by
// parse_entries, so a line in the file cannot direct the cleanup at some other program.
bool is_known_image(std::string_view name) {
  return text::iequals_ascii(name, kHelperImage) || text::iequals_ascii(name, kFfmpegImage) ||
         text::iequals_ascii(name, kTunnelImage);
}

std::optional<std::filesystem::path> registry_path() {
  auto base = paths::product_local_dir();
  if (!base) return std::nullopt;
  return *base / "share" / "capture-children.txt";
}

std::vector<Entry> parse_entries(std::string_view text) {
  std::vector<Entry> out;
  std::size_t pos = 0;
  // The bound is inclusive and a last line without '\n' sets pos to size + 1, which ends the loop.
  // Text ending in '\n' gives one more empty line, which is skipped.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = text::trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    auto tokens = text::split_unicode_ws(line);
    // The start time is optional, so a line of just pid and name is still an entry.
    if (tokens.size() < 2) continue;
    auto pid = parse_pid(tokens[0]);
    if (!pid || !is_known_image(tokens[1])) continue;
    Entry e{*pid, std::string(tokens[1]), std::nullopt};
    if (tokens.size() >= 3) e.start_ticks = parse_ticks(tokens[2]);
    out.push_back(std::move(e));
  }
  return out;
}

// Writes the form that parse_entries reads, such as "4242 ffmpeg 981234". Known image names
// contain no blanks, so the tokens split again as written.
std::string format_entries(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.start_ticks) out += fmt::format("{} {} {}\n", e.pid, e.name, *e.start_ticks);
    else out += fmt::format("{} {}\n", e.pid, e.name);
  }
  return out;
}

void remember_child(std::uint32_t pid, std::string_view name) {
  if (pid == 0 || !is_known_image(name)) return;
  auto file = registry_path();
  if (!file) return;
  std::error_code ec;
  // The error is not looked at: if the folder is absent after this, the open below fails and the
  // function returns.
  std::filesystem::create_directories(file->parent_path(), ec);
  // Read while the child is expected to be running; if its start time cannot be had, the line is
  // written without the third token.
  Entry e{pid, std::string(name), process::start_ticks(static_cast<int>(pid))};
  std::lock_guard lock(registry_lock());
  // Never waits on what stands under the name: a FIFO without a reader refuses the open, and
  // only a regular file is written to.
  io::UniqueFd fd(::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string line = format_entries({e});
  // A line lost here only leaves that child to its own stop and the exit handling.
  (void)io::write_all(fd.get(), line.data(), line.size());
}

void forget_child(std::uint32_t pid) {
  auto file = registry_path();
  if (!file) return;
  std::lock_guard lock(registry_lock());
  auto read = read_registry(*file);
  // A file that could not be read is left as it stands, since rewriting it would lose the entries
  // of other children.
  if (read.state != ReadState::Ok) return;
  auto entries = parse_entries(read.text);
  // Goes by pid alone, so repeated lines for it disappear together. Comments and invalid lines
  // were already dropped in parsing and are not written back.
  std::erase_if(entries, [pid](const Entry& e) { return e.pid == pid; });
  std::error_code ec;
  // The last child out removes the file, so the next start finds it missing and has nothing to
  // check.
  if (entries.empty()) {
    std::filesystem::remove(*file, ec);
    return;
  }
  // Replaced as a whole, so a crash mid-write never leaves a torn registry behind.
  ignore_failure(atomic_file::write_file_atomic(*file, format_entries(entries)), "share::children",
                 "a stale entry only makes the next start's cleanup check a process that is gone");
}

bool is_running_as(std::uint32_t pid, std::string_view name) {
  if (pid == 0) return false;
  auto image = process::image_name(static_cast<int>(pid));
  // A process whose image name cannot be read counts as not running under that name.
  return image && text::iequals_ascii(*image, name);
}

void kill_process_tree(std::uint32_t pid) {
  // 0 stands for "no process" throughout this registry, and in POSIX kill() it would address the
  // caller's own process group.
  if (pid == 0) return;
  process::kill_tree(static_cast<int>(pid));
}

void reap_stale_children() {
  auto file = registry_path();
  if (!file) return;
  auto read = read_registry(*file);
  if (read.state == ReadState::Missing) return;
  if (read.state == ReadState::Failed) {
    VARO_LOG("info", kModule, "回收残留采集进程：登记表读取失败：{}", read.error);
    return;
  }
  std::vector<std::uint32_t> reaped;
  for (const auto& e : parse_entries(read.text)) {
    // Checked right before each kill, as the file may date from long ago and its pids may since be
    // gone or belong to other programs.
    if (entry_still_ours(e)) {
      kill_process_tree(e.pid);
      reaped.push_back(e.pid);
    }
  }
  std::error_code ec;
  // Removed only after the kills, so a start interrupted midway leaves the list for the next one.
  // Entries that did not match go with it, as there is nothing left to end for them.
  std::filesystem::remove(*file, ec);
  if (!reaped.empty()) VARO_LOG("info", kModule, "已回收上次残留的采集进程：[{}]", fmt::join(reaped, ", "));
}

}  // namespace varo::media::encode::children
