#include "app/autostart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::autostart {

// What is no regular file, or far larger than an entry, goes aside (under a name the session no
// longer starts) so that the next switch can write the entry; one that cannot be opened stays and
// the status says so.
const state_file::Kind kEntryFile{"VaroVodorez.desktop",     "开机自启项", "autostart", 64u << 10,
                                  state_file::Aside::Suffix, {},           {},          true};

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "varo_vodorez_lib::autostart";
// The file name of the app program that the entry starts.
constexpr const char* kAppProgram = "varo-vodorez";

void log_op(std::string_view level, std::string_view message) {
  applog::log(level, applog::short_target(kModule), message);
}

// A failure of the autostart folder or file: what failed, on which path, with the error number
// and its text as the system gives it.
std::string os_failure(std::string_view what, const fs::path& path, int err) {
  return fmt::format("{}：{}（errno {}：{}）", what, paths::display(path), err, text::errno_text(err));
}

std::string os_failure(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return os_failure(what, path, ec.value());
}

constexpr std::string_view kEntryGroup = "[Desktop Entry]";

// A desktop-entry string value with its escapes (\s \n \t \r \\) resolved.
std::string unescape_string(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      switch (v[i + 1]) {
        case 's':
          out += ' ';
          ++i;
          continue;
        case 'n':
          out += '\n';
          ++i;
          continue;
        case 't':
          out += '\t';
          ++i;
          continue;
        case 'r':
          out += '\r';
          ++i;
          continue;
        case '\\':
          out += '\\';
          ++i;
          continue;
        default: break;
      }
    }
    out += v[i];
  }
  return out;
}

std::string escape_string(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    switch (v[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += v[i];
    }
  }
  return out;
}

struct EntryFields {
  bool has_group = false;
  std::optional<std::string> type, exec, hidden;
};

EntryFields parse_entry(std::string_view text) {
  EntryFields f;
  bool in_group = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == kEntryGroup;
      f.has_group = f.has_group || in_group;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::trim_unicode(line.substr(0, eq)));
    std::string value = unescape_string(text::trim_unicode(line.substr(eq + 1)));
    // The first occurrence of a key counts.
    if (key == "Type" && !f.type) f.type = value;
    else if (key == "Exec" && !f.exec) f.exec = value;
    else if (key == "Hidden" && !f.hidden) f.hidden = value;
  }
  return f;
}

}  // namespace

nlohmann::ordered_json to_json(const AutostartStatus& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.supported;
  j["enabled"] = s.enabled;
  j["stale"] = s.stale;
  j["silent"] = s.silent;
  j["registeredCommand"] = s.registered_command;
  j["currentExe"] = s.current_exe;
  j["devBuild"] = s.dev_build;
  return j;
}

std::optional<fs::path> entry_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "autostart";
  return std::nullopt;
}

std::optional<fs::path> entry_file() {
  auto dir = entry_dir();
  if (!dir) return std::nullopt;
  return *dir / fmt::format("{}.desktop", kValueName);
}

Result<std::string> current_exe_text() {
  auto self = paths::executable_path();
  if (!self) return fail(fmt::format("无法确定当前程序路径：{}", text::error_code_text(self.error())));
  fs::path exe = std::move(*self);
  std::error_code ec;
  // The entry always starts the app: a tool that runs the command (varo-invoke, a test program)
  // names the app installed beside it, never itself.
  if (exe.filename() != kAppProgram) {
    auto app = exe.parent_path() / kAppProgram;
    if (!fs::is_regular_file(app, ec)) return fail(fmt::format("找不到 Varo Vodorez 程序：{}", paths::display(app)));
    exe = app;
  }
  return varo::text::lossy_utf8(exe.string());
}

std::string command_line(std::string_view exe, bool silent) {
  std::string out = fmt::format("\"{}\" --autostart", text::trim_unicode(exe));
  if (silent) out += " --hidden";
  return out;
}

std::string exec_encode(std::string_view command) {
  std::string exec;
  bool quoted = false;
  for (char c : command) {
    if (c == '"') quoted = !quoted;
    else if (c == '%') {
      exec += "%%";
      continue;
    } else if (quoted && (c == '`' || c == '$' || c == '\\')) {
      exec += '\\';
    }
    exec += c;
  }
  return escape_string(exec);
}

std::string exec_decode(std::string_view exec_value) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    const char c = exec_value[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '%' && i + 1 < exec_value.size() && exec_value[i + 1] == '%') {
      ++i;
    } else if (quoted && c == '\\' && i + 1 < exec_value.size()) {
      const char n = exec_value[i + 1];
      if (n == '"' || n == '`' || n == '$' || n == '\\') {
        out += n;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string desktop_entry(std::string_view command) {
  return fmt::format("{}\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
                     kEntryGroup, kValueName, exec_encode(command));
}

Result<std::optional<std::string>> read_value() {
  auto dir = entry_dir();
  if (!dir) return std::optional<std::string>{};
  std::error_code ec;
  auto st = fs::status(*dir, ec);
  if (ec || !fs::exists(st)) {
    if (!ec || ec.value() == ENOENT) return std::optional<std::string>{};
    return fail(os_failure("打开开机自启目录失败", *dir, ec));
  }
  if (!fs::is_directory(st)) return fail(os_failure("打开开机自启目录失败", *dir, ENOTDIR));

  const fs::path file = *dir / fmt::format("{}.desktop", kValueName);
  auto read = state_file::read(kEntryFile, file);
  if (read.outcome == state_file::Read::Outcome::Missing || read.outcome == state_file::Read::Outcome::SetAside)
    return std::optional<std::string>{};
  if (!read.has_text())
    return fail(
        text::with_detail(fmt::format("读取开机自启文件失败（{}）：{}", paths::display(file), read.why), read.detail));
  const std::string text = std::move(read.text);

  // Anything that is not an application launcher with a command is not ours to parse.
  if (!varo::text::is_valid_utf8(text)) return fail("启动项值类型不是字符串，已拒绝解析");
  auto f = parse_entry(text);
  if (!f.has_group || !f.exec || f.type.value_or("Application") != "Application")
    return fail("启动项值类型不是字符串，已拒绝解析");
  // An entry marked hidden counts as removed, as session managers treat it.
  if (f.hidden && *f.hidden == "true") return std::optional<std::string>{};

  std::string value = exec_decode(*f.exec);
  while (!value.empty() && value.front() == '\0') value.erase(value.begin());
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return std::optional<std::string>(std::move(value));
}

Status register_command(const std::string& command) {
  auto dir = entry_dir();
  if (!dir) return fail("找不到开机自启目录：HOME 与 XDG_CONFIG_HOME 均未设置");
  // A fresh account often has no autostart folder yet; it is the user's own folder to create.
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(os_failure("创建开机自启目录失败", *dir, ec));
  if (!fs::is_directory(*dir, ec)) return fail(os_failure("打开开机自启目录失败", *dir, ENOTDIR));

  errno = 0;
  atomic_file::Options opts;
  opts.names = atomic_file::dotted_names();
  const fs::path file = *dir / fmt::format("{}.desktop", kValueName);
  auto written = atomic_file::write_file_atomic(file, std::string_view(desktop_entry(command)), opts);
  if (!written) {
    const int err = errno;
    return fail(os_failure("写入开机自启文件失败", file, err ? err : EIO));
  }

  auto back = VARO_TRY(read_value());
  if (!back) return fail(fmt::format("写入后开机自启文件消失：{}（可能被其他程序立即删除）", paths::display(file)));
  if (text::trim_unicode(*back) != text::trim_unicode(command))
    return fail(fmt::format("写入后读回内容不一致（期望 {}，实际 {}）：{} 可能被其他程序改写", command, *back,
                            paths::display(file)));
  log_op("info", fmt::format("已写入开机自启文件 {}（已读回校验）：{}", paths::display(file), command));
  return {};
}

Status remove() {
  auto dir = entry_dir();
  std::error_code ec;
  if (!dir || !fs::exists(*dir, ec)) {
    if (!dir || !ec || ec.value() == ENOENT) {
      log_op("debug", "移除开机自启项：开机自启目录不存在，视为已移除");
      return {};
    }
    return fail(os_failure("打开开机自启目录失败", *dir, ec));
  }
  const fs::path file = *dir / fmt::format("{}.desktop", kValueName);
  if (!fs::remove(file, ec) && ec && ec.value() != ENOENT) return fail(os_failure("删除开机自启文件失败", file, ec));

  auto back = VARO_TRY(read_value());
  if (back) return fail(fmt::format("删除后开机自启文件仍在：{}（可能被其他程序恢复）", paths::display(file)));
  log_op("info", fmt::format("已删除开机自启文件 {}", paths::display(file)));
  return {};
}

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!cur.empty()) args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

std::optional<std::pair<std::string, bool>> parse_command(std::string_view text) {
  const std::string t(text::trim_unicode(text));
  if (t.empty()) return std::nullopt;
  std::string exe;
  if (t.front() == '"') {
    auto close = t.find('"', 1);
    exe = close == std::string::npos ? t.substr(1) : t.substr(1, close - 1);
  } else {
    auto space = t.find(' ');
    exe = space == std::string::npos ? t : t.substr(0, space);
  }
  if (exe.empty()) return std::nullopt;
  bool hidden = false;
  for (const auto& a : split_args(t))
    if (a == "--hidden") hidden = true;
  return std::make_pair(std::move(exe), hidden);
}

std::string normalize_path(std::string_view text) {
  std::string t(text::trim_unicode(text));
  std::size_t b = 0, e = t.size();
  while (b < e && t[b] == '"') ++b;
  while (e > b && t[e - 1] == '"') --e;
  t = t.substr(b, e - b);
  // File names on this system are case-sensitive and a backslash is an ordinary character in them:
  // only the quotes and trailing separators differ between two spellings of one path.
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

bool same_path(std::string_view a, std::string_view b) { return normalize_path(a) == normalize_path(b); }

bool is_dev_build(std::string_view exe) {
  // A program run from a CMake build tree (build/bin/varo-vodorez), not from an installation.
  std::error_code ec;
  fs::path dir = fs::path(normalize_path(exe)).parent_path();
  for (int up = 0; up < 3 && !dir.empty(); ++up) {
    if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return false;
}

AutostartStatus status(const std::optional<std::string>& registered, const std::string& exe) {
  AutostartStatus s;
  if (registered) {
    if (auto parsed = parse_command(*registered)) {
      s.enabled = same_path(parsed->first, exe);
      s.stale = !s.enabled;
      s.silent = parsed->second && s.enabled;
    } else {
      s.stale = true;
    }
    s.registered_command = *registered;
  }
  s.current_exe = exe;
  s.supported = true;
  s.dev_build = is_dev_build(exe);
  return s;
}

void self_repair_for(const Result<std::string>& exe_r) {
  auto unfinished = [](const std::string& err) {
    applog::log("warn", "autostart", fmt::format("开机自启项自愈未完成：{}", err));
  };
  if (!exe_r) return unfinished(exe_r.error());
  const std::string& exe = *exe_r;
  auto value_r = read_value();
  if (!value_r) return unfinished(value_r.error());
  if (!*value_r) return;
  const std::string& value = **value_r;
  if (is_dev_build(exe)) return;

  bool ours = false;
  for (const auto& a : split_args(value))
    if (a == "--autostart") ours = true;
  if (!ours) return;

  auto parsed = parse_command(value);
  if (!parsed || same_path(parsed->first, exe)) return;
  struct stat st {};
  if (::stat(parsed->first.c_str(), &st) == 0) return;  // another program that still exists: not ours

  const std::string fixed = command_line(exe, parsed->second);
  if (auto r = register_command(fixed); !r) return unfinished(r.error());
  applog::log("info", "autostart",
              fmt::format("启动项指向的程序已不存在（原值 {}），已自动修正为当前程序：{}", value, fixed));
}

void self_repair() { self_repair_for(current_exe_text()); }

}  // namespace varo::autostart
