#pragma once

#include <memory>

#include "core/commands.h"
#include "core/platform.h"
#include "core/state.h"
#include "files/launch.h"

class Suite;

// ov_windows_open, ov_windows_list, ov_windows_focus and ov_windows_focus_hub,
// all on the UI thread. `windows` must outlive the table.
void register_suite_commands(CommandTable& table, std::shared_ptr<States> states, Windows& windows);

// What an app window's launchFiles() answers: the paths the hub handed it, once.
WindowLaunchPaths suite_launch_paths(std::shared_ptr<States> states);

// The suite's bookkeeping of every window event (places, launch lists, the hub's
// windows events). UI thread.
WindowListener suite_window_listener(std::shared_ptr<Suite> suite, Windows& windows);
