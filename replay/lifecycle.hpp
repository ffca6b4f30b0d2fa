#pragma once
// Start-up entry points of the replay buffer: the autostart thread and the process watch.
#include "replay/commands.hpp"
#include "replay/process_watch.hpp"
