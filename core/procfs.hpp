#pragma once
// Process facts from /proc, read whole with plain reads: a process that ends while it is read is
// simply gone (an error value), never an exception. Free of every library but the C library, so
// the capture helper links it too.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::procfs {

// The fields of a stat file (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat) that are used here.
struct Stat {
  char state = '?';               // field 3: R, S, D, Z, X, …
  std::uint32_t ppid = 0;         // field 4
  std::uint32_t flags = 0;        // field 9, the kernel's PF_* bits
  std::uint64_t utime = 0;        // field 14, clock ticks
  std::uint64_t stime = 0;        // field 15, clock ticks
  std::uint64_t start_ticks = 0;  // field 22, clock ticks since boot
};

// Parses a stat file's text; the command name in parentheses may itself hold spaces or ')'.
std::optional<Stat> parse_stat(std::string_view text);
// The stat of a process, or the errno of reading it (ENOENT when it is gone; EINVAL when the
// text does not parse).
std::expected<Stat, int> read_stat(std::uint64_t pid);
std::expected<Stat, int> read_stat_file(const std::string& path);

// A kernel thread (PF_KTHREAD): no program of its own, nothing a player could pick or throttle.
inline constexpr std::uint32_t kKernelThreadFlag = 0x00200000;

// The boot time in seconds since 1970 ("btime" of /proc/stat).
std::optional<std::uint64_t> boot_time_seconds();
// The one-minute load average (the first field of /proc/loadavg): how many tasks ran or waited to.
std::optional<double> load_average();
// The tasks runnable at this moment, the one reading included (the count before the slash of
// /proc/loadavg's fourth field): a load that has just started, which the average takes a minute
// to follow.
std::optional<std::uint32_t> parse_runnable_tasks(std::string_view loadavg_text);
std::optional<std::uint32_t> runnable_tasks();
// Clock ticks per second of the stat files' times (100 when the system does not say).
long ticks_per_second();

// A start time as Windows reports process creation: 100-ns units since 1601-01-01 UTC.
std::uint64_t filetime_from_boot_ticks(std::uint64_t boot_seconds, std::uint64_t ticks, long ticks_per_second);
// The creation time of a process in those units; none when it is gone or /proc cannot say.
std::optional<std::uint64_t> creation_filetime(std::uint64_t pid);

// The executable's file name (from /proc/<pid>/exe, " (deleted)" removed); the kernel's short
// name (comm) when the link cannot be read; none when the process is gone.
std::optional<std::string> image_name(std::uint64_t pid);

// A program run by Wine (or Proton) shows the loader as its executable and a cut kernel name;
// its own Windows path is its first argument, e.g. "C:\\Games\\r5varo.exe". The first element
// of a cmdline text when it reads as such a path (a drive letter and a backslash, or a name
// ending in ".exe" in any case); none otherwise.
std::optional<std::string> parse_wine_argv0(std::string_view cmdline);
// The same, read from /proc/<pid>/cmdline; none when the process is gone or is no Wine program.
std::optional<std::string> wine_argv0(std::uint64_t pid);
// The file name a process's image answers to as the Windows side sees it: a Wine program's own
// Windows name (its first argument), else the executable's; UTF-8 repaired, case unchanged; none
// when the process is gone or the name is empty.
std::optional<std::string> windows_image_name(std::uint64_t pid);
// The last component of a Windows or POSIX path ("C:\\x\\r5varo.exe" → "r5varo.exe").
std::string_view path_basename(std::string_view path);
// Wine maps the whole file system to drive Z:; "Z:\\home\\a.exe" → "/home/a.exe". None for
// any other drive or text.
std::optional<std::string> wine_unix_path(std::string_view windows_path);

// The kernel's short name of a process (/proc/<pid>/comm, at most 15 bytes); none when gone.
std::optional<std::string> comm(std::uint64_t pid);
// The resolved path of a process's executable (/proc/<pid>/exe), or the errno of reading the link
// (EACCES for another user's process without the right to look).
std::expected<std::string, int> exe_path(std::uint64_t pid);
// The thread ids of a process (/proc/<pid>/task), ascending; empty when it is gone.
std::vector<std::uint32_t> thread_ids(std::uint64_t pid);
// The process a thread belongs to ("Tgid" of /proc/<tid>/status); none when it is gone.
std::optional<std::uint32_t> thread_group(std::uint64_t tid);
// The real user id of a process ("Uid" of /proc/<pid>/status, first field); none when it is gone.
std::optional<std::uint32_t> real_uid(std::uint64_t pid);
// The time a thread has run, in nanoseconds, from its schedstat file (first field); none when the
// file is missing or does not parse.
std::optional<std::uint64_t> parse_schedstat_runtime(std::string_view text);

// Every process id in /proc.
std::vector<int> all_pids();
// Every numeric entry of a /proc folder (processes, or a process's tasks), as text.
std::vector<std::string> numeric_entries(const char* folder);

}  // namespace varo::procfs
