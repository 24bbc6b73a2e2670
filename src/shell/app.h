#pragma once

// Starts the shell and runs its event loop; the process's exit status.
int run_shell(int argc, char** argv);
