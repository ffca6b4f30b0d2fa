#pragma once
// The hotkey text parser lives below the features (the crosshair reads the same texts).
#include "platform/hotkey_text.hpp"
