#pragma once
// The registry of long-running children ("capture-children.txt"): a child is written there while it
// runs so that a crashed session's leftovers can be ended at the next start; and the two process
// operations used to end such children: "does this pid still run that program" and "end the tree".
#include <cstdint>
#include <string_view>

namespace varo::share::children {

void remember_child(std::uint32_t pid, std::string_view name);
void forget_child(std::uint32_t pid);

// True when a process with that id exists and its image name equals `name` (ASCII case ignored).
bool is_running_as(std::uint32_t pid, std::string_view name);
// Ends the process and all its descendants by force; bounded; no result.
void kill_process_tree(std::uint32_t pid);

}  // namespace varo::share::children
