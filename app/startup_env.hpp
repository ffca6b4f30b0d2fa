#pragma once
// The first three diagnostic steps of start-up: the previous-session check, the start line and the
// environment line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varo::app {

inline constexpr const char* kSessionEndMarker = "本次会话结束";

// Warns when the previous run's log does not show a normal end.
void check_previous_session();
// The warning for a log tail; none when the previous session ended cleanly or the tail is blank.
std::optional<std::string> previous_session_warning(std::string_view tail_bytes);

// "Varo Vodorez {} 启动（{}）；日志：{}"
void log_start_line(const std::string& version);

namespace startup_env {

// Where the machine facts are read from (tests point these at fixtures).
struct Sources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path osrelease_kernel = "/proc/sys/kernel/osrelease";
  std::filesystem::path drm = "/sys/class/drm";
};

struct Facts {
  std::string os, cpu, cores, memory_gb, gpu, displays, hdr, webview, admin;
};

std::string os_field(const Sources& s);
std::string cpu_field(const Sources& s);
std::string memory_field(const Sources& s);
std::string gpu_field(const Sources& s);
// Current modes of the X screen's active outputs, "{w}x{h}@{hz}", distinct, at most 4.
std::string display_field();
std::string format_line(const std::string& version, const Facts& f);

// Gathers the facts and logs the one environment line (target "env").
void log_environment(const std::string& version, const std::string& webview_version, const Sources& s = {});

}  // namespace startup_env
}  // namespace varo::app
