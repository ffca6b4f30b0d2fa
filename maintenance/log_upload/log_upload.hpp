#pragma once
// The anonymous log upload: a scrubbed tail of the application log, sent once per calendar day at
// start-up and on demand from the settings view, with a small state file of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"

namespace varo::log_upload {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kStateKind;

inline constexpr const char* kStateFile = "log-upload-state.json";
// The tail that is sent, at most.
inline constexpr std::uint64_t kTailBytes = 0x30000;
inline constexpr std::uint64_t kManualGapMs = 60'000;

struct Raw {
  std::string client_id;
  // The switch as shown: this machine's user's last word, or a newer one a settings pull brought.
  bool enabled = true;
  std::optional<std::string> last_upload_day;  // "YYYYMMDD"
  std::optional<std::string> last_result;
  std::optional<std::uint64_t> last_attempt_at_ms;
  // When the switch was last set: here, or on the machine a pull brought it from (ms since 1970).
  // A pull writes nothing older over it.
  std::optional<std::uint64_t> changed_at_ms;
  // This machine's own answer (the notice or the switch, used here); none until one is given. A
  // file from before there was one holds it in `enabled` when it holds an identifier.
  std::optional<bool> local_answer;
};

enum class Reason { Startup, Manual };

// The state in `dir`; defaults (with a fresh identifier) when the file is missing or does not fit.
// A file that does not fit is moved aside, so what the user had is not lost.
Raw read_state(const std::filesystem::path& dir);
// Whole-file replace through the atomic writer; failures are dropped.
void write_state(const std::filesystem::path& dir, const Raw& raw);
// The file's text: two-space indented, keys in their fixed order, null for absent values.
std::string state_text(const Raw& raw);

// Whether the start-up upload may run here: this machine's own answer is "on", and so is the
// switch. A switch that a settings pull brought is the user's wish, shown: a pulled "off" stops
// the uploads, a pulled "on" never starts them where this machine's user said "off" or nothing.
bool startup_upload_allowed(const std::filesystem::path& dir);

// The LogUploadStatus answer for `dir` (none: the unknown-directory answer).
nlohmann::ordered_json status_json(const std::optional<std::filesystem::path>& dir);

// Masks everything in log text that could name the user or open something of theirs: quick-tunnel
// addresses, link pass phrases, user names in home paths (Windows and Wine drives in any case,
// /home, /root, /var/home, /run/media, also JSON-escaped), e-mail addresses (of any script),
// credentials in and out of URLs, bearer tokens, bare JSON web tokens, cookies, Digest answers,
// key/token/auth/password, session and account ids (as parameters, percent-encoded too, members
// and header lines), the parameters of signed addresses and login answers, and non-loopback IPv4
// and IPv6 addresses. Idempotent: its output scrubbed again stays as it is.
std::string scrub(std::string_view text);

// The endpoint the upload goes to: VARO_LOG_UPLOAD_URL or the built-in one, trailing slashes
// removed; an error text when it is not a plain https address.
Result<std::string> endpoint();

// One upload; the success text or the error text.
runtime::Task<Result<std::string>> upload(std::filesystem::path dir, std::string version, Reason reason);

// Remembers the program version for the commands and spawns the start-up upload.
void start_startup_task(std::string version);
// The start-up upload itself (sends nothing before the user acknowledged the notice).
runtime::Task<void> startup_task(std::string version);

// Binds log_upload_state, set_log_upload_enabled and upload_log_now.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::log_upload
