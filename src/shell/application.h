#pragma once

#include <string>

#include <gtk/gtk.h>

// The shell's GtkApplication. A second launch's command line also says whether
// the second process knew its working folder: GLib names "/" when it does not
// (the folder was removed, say), and relative arguments would then name files
// under "/". Only the sender can tell, by looking at its own folder.
GtkApplication* new_shell_application(const char* app_id, GApplicationFlags flags);

// The working folder of a command line, this process's own or a second
// launch's, when it is known; empty otherwise, which leaves relative arguments
// unusable.
std::string command_line_folder(GApplicationCommandLine* line);
