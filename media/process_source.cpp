/*
 * Links running processes to recording sources by executable name. Names are trimmed and ASCII
 * lower-cased both when entries are built from listed windows and when a program is looked up
 * later, so a name stored from an entry can be found again. Entries reuse source_json, which gives
 * them the same source form as the settings.
 */
#include "media/process_source.hpp"

#include <set>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "media/recording_settings.hpp"
#include "platform/process_list.hpp"

namespace varo::media::process_source {

std::optional<ProcessMatch> find_processes_by_name(std::string_view executable) {
  const std::string want = text::ascii_lower(text::trim_unicode(executable));
  if (want.empty()) return std::nullopt;
  for (const int pid : procfs::all_pids()) {
    if (pid <= 0 || !platform::process_list::in_test_scope(pid)) continue;
    // A program that has ended but not yet been reaped is no longer running (its name would
    // still read from its kernel name).
    if (const auto st = procfs::read_stat(static_cast<std::uint64_t>(pid)); !st || st->state == 'Z' || st->state == 'X')
      continue;
    const auto name = procfs::image_name(static_cast<std::uint64_t>(pid));
    if (!name || text::ascii_lower(text::trim_unicode(*name)) != want) continue;
    // Only the first match counts, as a snapshot walk would stop there.
    const auto created = procfs::creation_filetime(static_cast<std::uint64_t>(pid));
    if (!created) return std::nullopt;
    return ProcessMatch{want, *created, static_cast<std::uint32_t>(pid)};
  }
  return std::nullopt;
}

using ordered_json = nlohmann::ordered_json;

std::optional<std::string> executable_of(std::uint32_t pid) {
  auto name = procfs::image_name(pid);
  // The name goes into JSON, and nlohmann's dump throws by default on invalid UTF-8, so such a
  // name counts as unreadable.
  if (!name || name->empty() || !text::is_valid_utf8(*name)) return std::nullopt;
  std::string out = text::ascii_lower(text::trim_unicode(*name));
  if (out.empty()) return std::nullopt;
  return out;
}

ordered_json thumb_json(const media::capture::CaptureSource& s) {
  ordered_json j = ordered_json::object();
  j["kind"] = s.kind;
  j["sourceId"] = s.source_id;
  j["pid"] = s.pid;
  j["creationTime"] = s.creation_time;
  return j;
}

ordered_json process_entries(const std::vector<media::capture::CaptureSource>& list,
                             const std::function<std::optional<std::string>(std::uint32_t)>& executable) {
  ordered_json out = ordered_json::array();
  std::set<std::uint32_t> seen;
  for (const auto& s : list) {
    if (s.kind != "window" || s.pid == 0) continue;
    const auto exe = executable(s.pid);
    // Comes before the pid is marked as seen, so a failed lookup does not block a later window of
    // the same process.
    if (!exe) continue;
    if (!seen.insert(s.pid).second) continue;
    const std::string_view title = text::trim_unicode(s.title);
    // A window titled "Notes" of app.exe gives "Notes（app.exe）"; a blank title gives "app.exe"
    // alone.
    const std::string label = title.empty() ? *exe : std::string(title) + "（" + *exe + "）";
    ordered_json e = ordered_json::object();
    e["source"] = source_json(RecorderSource(ProcessSource{*exe, label}));
    e["label"] = label;
    e["pid"] = s.pid;
    e["executable"] = *exe;
    // Title and thumbnail both come from the process's first accepted window; its later windows
    // add nothing.
    e["thumb"] = thumb_json(s);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace varo::media::process_source
