/*
 * Writes the start-up diagnostics to the log: a warning when the log's tail shows no clean end,
 * the start line, and one line of machine facts. The steps are tied together by the start line,
 * whose fixed fragments is_start_line looks for when a later run scans the tail backwards.
 * check_previous_session has to come before log_start_line, or the scan would stop at the current
 * run's own start line and warn. The machine facts are gathered independently, and a source that
 * can't be read yields a fallback text, so one missing file doesn't cost the whole line.
 */
#include "app/startup_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/neighbours.hpp"
#include "core/applog.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> slurp(const fs::path& p) {
  auto bytes = io::read_file(p.c_str());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The three fragments must stay in step with the format string in log_start_line. If one side
// changed alone, the backward scan would run past the start of the last run and could take an
// older run's end marker for its own.
bool is_start_line(std::string_view line) {
  return line.find("Varo Vodorez ") != std::string_view::npos && line.find(" 启动（") != std::string_view::npos &&
         line.find("；日志：") != std::string_view::npos;
}

// Extraction with >> splits on whitespace, so leading, trailing and repeated blanks disappear: "
// A   B " becomes "A B".
std::string collapse_spaces(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

// Reads the tail from its end towards the last start line. "start, work, end marker, late line"
// gives none; "end marker, start, work" gives a warning that quotes "work". A tail that holds
// neither marker nor start line but has some text also warns. The tail is cut by byte count and
// may begin inside a character, hence the lossy conversion first.
std::optional<std::string> previous_session_warning(std::string_view tail_bytes) {
  std::string text = text::lossy_utf8(tail_bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The <= lets text that ends in a newline, or is empty, produce one last empty line; the scan
  // below skips blank lines.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::optional<std::string> last;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (text::trim_ascii(*it).empty()) continue;
    // The quoted line is the last non-blank one, which may be the start line itself when the run
    // logged nothing more.
    if (!last) last = *it;
    // Lines queued before the exit can still reach the file after the session-end line; the run
    // ended cleanly when its marker comes after the last start line of that run.
    if (it->find(kSessionEndMarker) != std::string::npos) return std::nullopt;
    if (is_start_line(*it)) break;
  }
  if (!last) return std::nullopt;
  return fmt::format("上次会话未按正常退出流程结束（可能崩溃、被强杀或更新重启）；其末行：{}",
                     std::string(text::first_chars(*last, 160)));
}

void check_previous_session() {
  auto dir = applog::logs_dir();
  if (!dir) return;
  io::UniqueFd in = io::open_regular((*dir / applog::kMainFile).c_str(), {.no_links = true});
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || st.st_size <= 0) return;
  // Only the last 4096 bytes are read: a file of 10000 bytes starts at 5904, one of 300 bytes at
  // 0.
  const off_t from = std::max<off_t>(st.st_size - 4096, 0);
  std::string buf(static_cast<std::size_t>(st.st_size - from), '\0');
  if (::lseek(in.get(), from, SEEK_SET) != from) return;
  const long n = io::read_up_to(in.get(), buf.data(), buf.size());
  if (n <= 0) return;
  // The read may return fewer bytes than asked for; without the resize the unused zero bytes would
  // become part of the last line.
  buf.resize(static_cast<std::size_t>(n));
  if (auto warn = previous_session_warning(buf)) applog::log("warn", "app", *warn);
}

void log_start_line(const std::string& version) {
  const char* os = std::getenv("OS");
  std::string os_text = os && text::is_valid_utf8(os) ? os : "Linux";
  auto dir = applog::logs_dir();
  std::string log_path = dir ? paths::display(*dir / applog::kMainFile) : "（不可用）";
  applog::log("info", "app", fmt::format("Varo Vodorez {} 启动（{}）；日志：{}", version, os_text, log_path));
}

namespace startup_env {

// Without a readable, non-blank PRETTY_NAME the answer is "unknown" and the kernel release isn't
// consulted. If the key occurs twice the later line wins, as the loop doesn't stop at the first.
std::string os_field(const Sources& s) {
  std::string name;
  if (auto text = slurp(s.os_release)) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      name = line.substr(12);
      // Quotes go only as a matching pair. The length test comes first because a lone quote
      // character is both front and back of its string.
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        name = name.substr(1, name.size() - 2);
    }
  }
  name = text::trim_ascii(name);
  if (name.empty()) return "unknown";
  if (auto kernel = slurp(s.osrelease_kernel); kernel && !text::trim_ascii(*kernel).empty())
    name += fmt::format("（{}）", text::trim_ascii(*kernel));
  return name;
}

std::string cpu_field(const Sources& s) {
  auto text = slurp(s.cpuinfo);
  if (!text) return "unknown";
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    // A "model name" line with no colon or a blank value is passed over, and the search goes on
    // with the next processor's entry.
    if (colon == std::string::npos) continue;
    auto v = collapse_spaces(line.substr(colon + 1));
    if (!v.empty()) return v;
  }
  return "unknown";
}

std::string memory_field(const Sources& s) {
  auto text = slurp(s.meminfo);
  if (!text) return "unknown";
  std::istringstream in(*text);
  std::string key;
  unsigned long long kib = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // "MemTotal: 16384000 kB" gives 16384000 * 1024 / 2^30 = 15.625, shown as "15.6". Each line
    // has its own stream, so one that doesn't parse leaves no error state behind for the next.
    if (ls >> key >> kib >> unit && key == "MemTotal:")
      return fmt::format("{:.1f}", static_cast<double>(kib) * 1024.0 / static_cast<double>(1ull << 30));
  }
  return "unknown";
}

std::string gpu_field(const Sources& s) {
  std::error_code ec;
  std::vector<fs::path> cards;
  // The error_code forms keep a missing directory from throwing: the loop then doesn't run and the
  // result is "unknown". An error part way through keeps the cards already found.
  for (auto it = fs::directory_iterator(s.drm, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    // "card0" is a device and is kept; "card0-HDMI-A-1" is a connector of it and is dropped for
    // its hyphen.
    if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the line stable between runs. The order is
  // textual: card10 comes before card2.
  std::sort(cards.begin(), cards.end());
  std::vector<std::string> names;
  for (const auto& card : cards) {
    if (names.size() >= 3) break;
    std::string driver, pci;
    if (auto uevent = slurp(card / "device" / "uevent")) {
      std::istringstream in(*uevent);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("DRIVER=", 0) == 0) driver = line.substr(7);
        if (line.rfind("PCI_ID=", 0) == 0) pci = line.substr(7);
      }
    }
    // DRIVER=amdgpu with PCI_ID=1002:73BF becomes "amdgpu（1002:73bf）"; without a driver the
    // directory name stands in. Two cards with the same result are listed once and use up one of
    // the three places.
    std::string n = text::trim_ascii(driver.empty() ? card.filename().string() : driver);
    if (!pci.empty()) n += fmt::format("（{}）", text::ascii_lower(pci));
    if (n.empty() || std::find(names.begin(), names.end(), n) != names.end()) continue;
    names.push_back(n);
  }
  if (names.empty()) return "unknown";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " / ") + n;
  return out;
}

std::string format_line(const std::string& version, const Facts& f) {
  return fmt::format(
      "启动环境：版本={} · OS={} · CPU={} · 逻辑核={} · 内存={}GB · GPU={} · 显示器={} · HDR={} · Web 视图运行时={} · "
      "管理员={}",
      version, f.os, f.cpu, f.cores, f.memory_gb, f.gpu, f.displays, f.hdr, f.webview, f.admin);
}

void log_environment(const std::string& version, const std::string& webview_version, const Sources& s) {
  Facts f;
  f.os = os_field(s);
  f.cpu = cpu_field(s);
  // The environment variable wins over the system's count of online processors when both are
  // there.
  if (const char* n = std::getenv("NUMBER_OF_PROCESSORS"); n && text::is_valid_utf8(n)) f.cores = n;
  else if (long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) f.cores = std::to_string(online);
  else f.cores = "unknown";
  f.memory_gb = memory_field(s);
  f.gpu = gpu_field(s);
  f.displays = display_field();
  // The hook may be unset, so it is tested before the call. An unset hook and an empty answer both
  // log "unknown", which stays distinct from a definite "否".
  auto hdr = neighbours().advanced_color_status ? neighbours().advanced_color_status() : std::nullopt;
  f.hdr = hdr ? (*hdr ? "是" : "否") : "unknown";
  f.webview = webview_version.empty() ? "unknown" : webview_version;
  f.admin = geteuid() == 0 ? "是" : "否";
  applog::log("info", "env", format_line(version, f));
}

}  // namespace startup_env
}  // namespace varo::app
