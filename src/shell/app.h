#pragma once

#include <functional>

#include "core/commands.h"

class GtkWindows;

// Starts the shell and runs its event loop; the process's exit status.
// `extra_commands` lets a benchmark build add commands of its own.
int run_shell(int argc, char** argv, const std::function<void(CommandTable&, GtkWindows&)>& extra_commands = {});
