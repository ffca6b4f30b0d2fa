#pragma once
// Autostart: one entry in the user's XDG autostart folder
// ($XDG_CONFIG_HOME/autostart/VaroVodorez.desktop) whose Exec= line is the registered command:
// the quoted executable path, "--autostart", and "--hidden" for a silent start. Every write and
// removal is read back, because other software may block or rewrite such entries.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state_file.hpp"

namespace varo::autostart {

inline constexpr std::string_view kValueName = "VaroVodorez";
// The entry, for the one reader (core/state_file.hpp).
extern const state_file::Kind kEntryFile;

struct AutostartStatus {
  bool supported = true;
  bool enabled = false;
  bool stale = false;
  bool silent = false;
  std::string registered_command;
  std::string current_exe;
  bool dev_build = false;
};
nlohmann::ordered_json to_json(const AutostartStatus& s);

// The folder that holds autostart entries ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
std::optional<std::filesystem::path> entry_dir();
std::optional<std::filesystem::path> entry_file();

Result<std::string> current_exe_text();
std::string command_line(std::string_view exe, bool silent);

// None when there is no entry; the registered command otherwise.
Result<std::optional<std::string>> read_value();
Status register_command(const std::string& command);  // "register" is a keyword
Status remove();

std::optional<std::pair<std::string, bool>> parse_command(std::string_view text);
std::vector<std::string> split_args(std::string_view text);
std::string normalize_path(std::string_view text);
bool same_path(std::string_view a, std::string_view b);
bool is_dev_build(std::string_view exe);
AutostartStatus status(const std::optional<std::string>& registered, const std::string& exe);

// Start-up repair of an entry that points at a program that is gone; logs only.
void self_repair();
// The same with the running executable given (tests).
void self_repair_for(const Result<std::string>& exe);

// The entry file's text for a command, and the command back from an entry's text.
std::string desktop_entry(std::string_view command);
std::string exec_encode(std::string_view command);
std::string exec_decode(std::string_view exec_value);

}  // namespace varo::autostart
