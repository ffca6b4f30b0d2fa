#pragma once
// Every file the program keeps its settings, state, caches, lists and snapshots in, as each
// feature declares it beside its reader: the table the damage test walks.
#include <span>

#include "core/state_file.hpp"

namespace varo::app {

std::span<const state_file::Kind* const> state_files();

}  // namespace varo::app
