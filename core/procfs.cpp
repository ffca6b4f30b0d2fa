#include "core/procfs.hpp"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "core/io.hpp"
#include "core/text.hpp"

namespace varo::procfs {

namespace {

template <class T>
bool to_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string first_line(std::string s) {
  if (const auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::optional<Stat> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Field 3 onwards, separated by single spaces.
  std::vector<std::string_view> fields;
  while (fields.size() < 20) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  Stat s;
  s.state = fields[0][0];
  // fields[k] is field k + 3.
  if (!to_number(fields[1], s.ppid) || !to_number(fields[6], s.flags) || !to_number(fields[11], s.utime) ||
      !to_number(fields[12], s.stime) || !to_number(fields[19], s.start_ticks))
    return std::nullopt;
  return s;
}

std::expected<Stat, int> read_stat_file(const std::string& path) {
  auto text = io::read_file(path.c_str());
  if (!text) return std::unexpected(text.error().error);
  auto stat = parse_stat(*text);
  if (!stat) return std::unexpected(EINVAL);
  return *stat;
}

std::expected<Stat, int> read_stat(std::uint64_t pid) {
  return read_stat_file("/proc/" + std::to_string(pid) + "/stat");
}

std::uint64_t filetime_from_boot_ticks(std::uint64_t boot_seconds, std::uint64_t ticks, long ticks_per_second) {
  constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ull;
  const auto tps = static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
  return kUnixEpochAsFileTime + boot_seconds * 10'000'000ull + (ticks / tps) * 10'000'000ull +
         (ticks % tps) * 10'000'000ull / tps;
}

std::optional<std::uint64_t> creation_filetime(std::uint64_t pid) {
  const auto stat = read_stat(pid);
  const auto boot = boot_time_seconds();
  if (!stat || !boot) return std::nullopt;
  return filetime_from_boot_ticks(*boot, stat->start_ticks, ticks_per_second());
}

std::optional<double> load_average() {
  auto text = io::read_file("/proc/loadavg");
  if (!text) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || !(value >= 0)) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_runnable_tasks(std::string_view text) {
  // "0.52 0.58 0.59 3/412 12345": the fourth field is runnable/existing.
  for (int field = 0; field < 3; ++field) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space + 1);
  }
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint32_t runnable = 0;
  if (!to_number(text.substr(0, slash), runnable)) return std::nullopt;
  return runnable;
}

std::optional<std::uint32_t> runnable_tasks() {
  auto text = io::read_file("/proc/loadavg");
  if (!text) return std::nullopt;
  return parse_runnable_tasks(*text);
}

std::optional<std::uint64_t> boot_time_seconds() {
  auto text = io::read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.starts_with("btime ")) continue;
    line.remove_prefix(6);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    if (to_number(line, value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

long ticks_per_second() {
  static const long hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return hz;
}

std::optional<std::string> image_name(std::uint64_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char target[PATH_MAX];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0) {
    std::string path(target, static_cast<std::size_t>(n));
    std::string name = path.substr(path.rfind('/') + 1);
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return name;
  }
  auto comm = io::read_file((dir + "/comm").c_str());
  if (!comm) return std::nullopt;
  return first_line(std::move(*comm));
}

std::optional<std::string> parse_wine_argv0(std::string_view cmdline) {
  const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  if (first.empty()) return std::nullopt;
  const bool drive =
      first.size() >= 3 && std::isalpha(static_cast<unsigned char>(first[0])) && first[1] == ':' && first[2] == '\\';
  bool exe = false;
  if (first.size() > 4) {
    std::string tail(first.substr(first.size() - 4));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    exe = tail == ".exe";
  }
  if (!drive && !exe) return std::nullopt;
  return std::string(first);
}

std::optional<std::string> wine_argv0(std::uint64_t pid) {
  auto text = io::read_file(("/proc/" + std::to_string(pid) + "/cmdline").c_str());
  if (!text) return std::nullopt;
  return parse_wine_argv0(*text);
}

std::string_view path_basename(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::optional<std::string> wine_unix_path(std::string_view windows_path) {
  if (windows_path.size() < 3 || (windows_path[0] != 'Z' && windows_path[0] != 'z') || windows_path[1] != ':' ||
      windows_path[2] != '\\')
    return std::nullopt;
  std::string out(windows_path.substr(2));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::vector<std::string> numeric_entries(const char* folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder)) {
    while (dirent* e = ::readdir(d))
      if (all_digits(e->d_name)) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

std::optional<std::string> comm(std::uint64_t pid) {
  auto text = io::read_file(("/proc/" + std::to_string(pid) + "/comm").c_str());
  if (!text) return std::nullopt;
  return first_line(std::move(*text));
}

std::expected<std::string, int> exe_path(std::uint64_t pid) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  if (n < 0) return std::unexpected(errno);
  if (n == 0 || static_cast<std::size_t>(n) >= sizeof target) return std::unexpected(ENAMETOOLONG);
  return std::string(target, static_cast<std::size_t>(n));
}

std::vector<std::uint32_t> thread_ids(std::uint64_t pid) {
  std::vector<std::uint32_t> out;
  for (const auto& name : numeric_entries(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    std::uint32_t tid = 0;
    if (to_number(std::string_view(name), tid) && tid > 0) out.push_back(tid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// The first number of a "Key:" line of /proc/<id>/status.
std::optional<std::uint32_t> status_number(std::uint64_t id, std::string_view key) {
  auto text = io::read_file(("/proc/" + std::to_string(id) + "/status").c_str());
  if (!text) return std::nullopt;
  const auto at = text->find("\n" + std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(at + key.size() + 2);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  std::uint32_t n = 0;
  if (!to_number(rest.substr(0, rest.find_first_of("\t \n")), n)) return std::nullopt;
  return n;
}
}  // namespace

std::optional<std::uint32_t> thread_group(std::uint64_t tid) {
  const auto tgid = status_number(tid, "Tgid");
  if (!tgid || *tgid == 0) return std::nullopt;
  return tgid;
}

std::optional<std::uint32_t> real_uid(std::uint64_t pid) { return status_number(pid, "Uid"); }

std::optional<std::uint64_t> parse_schedstat_runtime(std::string_view text) {
  const auto end = text.find_first_of(" \n");
  std::uint64_t ns = 0;
  if (!to_number(text.substr(0, end), ns)) return std::nullopt;
  return ns;
}

std::vector<int> all_pids() {
  std::vector<int> out;
  for (const auto& name : numeric_entries("/proc")) {
    int pid = 0;
    if (to_number(std::string_view(name), pid) && pid > 0) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> windows_image_name(std::uint64_t pid) {
  if (pid == 0) return std::nullopt;
  std::optional<std::string> name;
  if (auto windows_path = wine_argv0(pid)) {
    name = std::string(path_basename(*windows_path));
  } else {
    name = image_name(pid);
  }
  if (!name || name->empty()) return std::nullopt;
  // A program can put any bytes in its first argument; every later comparison holds text.
  return text::lossy_utf8(*name);
}

}  // namespace varo::procfs
