#include "core/paths.hpp"
#include "core/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace varo::paths {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home() { return env_path("HOME"); }

}  // namespace

std::optional<fs::path> local_appdata() {
  if (auto p = env_path("LOCALAPPDATA")) return p;
  if (auto p = env_path("XDG_DATA_HOME")) return p;
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_appdata() {
  if (auto p = env_path("APPDATA")) return p;
  if (auto p = env_path("XDG_CONFIG_HOME")) return p;
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> app_local_dir() {
  auto b = local_appdata();
  if (!b) return std::nullopt;
  return *b / kIdentifier;
}
std::optional<fs::path> app_roaming_dir() {
  auto b = roaming_appdata();
  if (!b) return std::nullopt;
  return *b / kIdentifier;
}
std::optional<fs::path> product_local_dir() {
  auto b = local_appdata();
  if (!b) return std::nullopt;
  return *b / kProductFolder;
}
std::optional<fs::path> product_roaming_dir() {
  auto b = roaming_appdata();
  if (!b) return std::nullopt;
  return *b / kProductFolder;
}

std::optional<fs::path> app_cache_dir() {
  if (auto l = env_path("LOCALAPPDATA")) return *l / kIdentifier;
  if (auto c = env_path("XDG_CACHE_HOME")) return *c / kIdentifier;
  if (auto h = home()) return *h / ".cache" / kIdentifier;
  return std::nullopt;
}

std::optional<fs::path> user_profile() {
  if (auto p = env_path("USERPROFILE")) return p;
  return home();
}

fs::path videos_dir() {
  // xdg-user-dirs keeps the localised folder in user-dirs.dirs; read it rather than run a program.
  fs::path h = home().value_or("/");
  fs::path cfg = env_path("XDG_CONFIG_HOME").value_or(h / ".config");
  if (auto dirs = io::read_regular_file((cfg / "user-dirs.dirs").c_str(), 64u << 10)) {
    std::optional<fs::path> found;
    for (std::string_view rest = *dirs; !rest.empty();) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      constexpr std::string_view key = "XDG_VIDEOS_DIR=\"";
      if (!line.starts_with(key)) continue;
      line.remove_prefix(key.size());
      auto end = line.find('"');
      if (end == std::string_view::npos) continue;
      std::string v(line.substr(0, end));
      if (v.starts_with("$HOME")) v = h.string() + v.substr(5);
      if (!v.empty() && v.front() == '/') found = fs::path(v);
    }
    if (found) return *found;
  }
  return h / "Videos";
}

fs::path recordings_dir() { return videos_dir() / kProductFolder; }

std::string display(const fs::path& p) { return p.string(); }

std::optional<fs::path> runtime_dir() {
  fs::path dir;
  if (auto r = env_path("XDG_RUNTIME_DIR")) dir = *r / kIdentifier;
  else if (auto local = app_local_dir()) dir = *local / "run";
  else return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only a real folder of this user is made private and used (never through a planted link).
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if (::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

std::expected<fs::path, std::error_code> executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return exe;
}

fs::path executable_dir() {
  auto exe = executable_path();
  std::error_code ec;
  if (!exe) return fs::current_path(ec);
  return exe->parent_path();
}

}  // namespace varo::paths

namespace varo::launcher {

Result<std::filesystem::path> management_dir() {
  std::optional<std::filesystem::path> base;
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      base = std::filesystem::path(v);
      break;
    }
  }
  if (!base) base = paths::local_appdata();
  if (!base) return fail("无法定位本地应用数据目录：未设置 LOCALAPPDATA 或 XDG 数据目录");
  return *base / paths::kProductFolder / "launch-management";
}

}  // namespace varo::launcher
