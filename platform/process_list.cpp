#include "platform/process_list.hpp"

#include <cstdlib>

#include "core/io.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"

namespace varo::platform::process_list {

#ifdef VARO_TEST_BUILD
// Tests on a shared machine run stand-in games at the same time: with VARO_TEST_PROCESS_SCOPE set,
// only processes that carry the same value in their environment count.
bool in_test_scope(int pid) {
  const char* scope = std::getenv("VARO_TEST_PROCESS_SCOPE");
  if (!scope || !*scope) return true;
  auto env = io::read_file(("/proc/" + std::to_string(pid) + "/environ").c_str());
  if (!env) return false;
  const std::string wanted = std::string("VARO_TEST_PROCESS_SCOPE=") + scope;
  std::string_view rest = *env;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}
#else
bool in_test_scope(int) { return true; }
#endif

std::vector<std::string> image_names(int pid) {
  std::vector<std::string> names;
  if (auto exe = procfs::image_name(static_cast<std::uint64_t>(pid))) names.push_back(*exe);
  if (auto windows = procfs::wine_argv0(static_cast<std::uint64_t>(pid)))
    names.emplace_back(procfs::path_basename(*windows));
  return names;
}

namespace {

bool answers_to(int pid, const std::string& wanted) {
  for (const std::string& name : image_names(pid)) {
    const std::string lowered = text::ascii_lower(name);
    if (lowered == wanted || (wanted.ends_with(".exe") && lowered + ".exe" == wanted)) return true;
  }
  return false;
}

}  // namespace

bool process_running(std::string_view image_name) {
  const std::string wanted = text::ascii_lower(image_name);
  if (wanted.empty()) return false;
  const std::vector<int> pids = procfs::all_pids();
  // No process list at all (no /proc): answer as the tool's failure does, "running", so nothing
  // is written under a game that may be there.
  if (pids.empty()) return true;
  for (int pid : pids) {
    if (in_test_scope(pid) && answers_to(pid, wanted)) return true;
  }
  return false;
}

std::vector<int> matching_pids(std::string_view image_name) {
  const std::string wanted = text::ascii_lower(image_name);
  std::vector<int> out;
  if (wanted.empty()) return out;
  for (int pid : procfs::all_pids())
    if (in_test_scope(pid) && answers_to(pid, wanted)) out.push_back(pid);
  return out;
}

}  // namespace varo::platform::process_list
