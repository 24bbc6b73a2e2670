#pragma once

#include <memory>

#include "core/commands.h"
#include "core/platform.h"
#include "core/state.h"

// ov_info, ov_close_window and ov_set_fullscreen.
void register_core_commands(CommandTable& table, std::shared_ptr<States> states, Windows& windows);
