#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/platform.h"
#include "core/state.h"
#include "files/grants.h"

// The arguments (without the program path) that name files to open: options
// ("-…") are skipped, relative arguments are joined to the working folder (and
// skipped when it is unknown: empty, or not absolute), and only existing regular
// files (links followed) with a grant key are kept, as joined, not resolved.
// Arguments that are not valid UTF-8 are skipped.
std::vector<std::string> launch_paths(const std::vector<std::string>& args, const std::string& working_folder);

// Launch files on their way to the main window's page: held in `pending` until
// the page first asks (ov_launch_files), pushed as open-files events afterwards,
// so each file reaches the page exactly once.
class Launch {
 public:
  // `windows` must outlive every call.
  Launch(std::shared_ptr<Grants> grants, Windows& windows);

  // Grants the paths (as opened files) and hands them to the main window's page.
  void deliver(const std::vector<std::string>& paths);

  // A second process's whole argument list (program path first) and working
  // folder: delivers its files and brings the main window forward, files or not.
  // UI thread.
  void second_launch(const std::vector<std::string>& argv, const std::string& working_folder);

  // The main window's page asks: from now on deliveries become events. Returns
  // the files that waited, in arrival order, leaving none.
  std::vector<std::string> take_for_main();

  // While the program replaces itself: files that arrive are held rather than
  // delivered to a page about to go. hold(false) delivers what was held.
  void hold(bool on);
  // The arguments a restarted program takes so that every file reaches its page
  // once: `args` (this start's own, delivered again) once the page has asked,
  // else the files still waiting; then the files held.
  std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

 private:
  std::shared_ptr<Grants> grants_;
  Windows& windows_;
  // Lock order: ready_mutex_, then pending_mutex_, never the other way round.
  std::mutex ready_mutex_;
  bool ready_ = false;
  bool holding_ = false;               // behind ready_mutex_
  std::vector<std::string> held_;      // behind ready_mutex_
  std::mutex pending_mutex_;
  std::vector<std::string> pending_;
};

// What a window other than "main" is answered by ov_launch_files: the paths stored
// for it, taken once. The suite's per-window list plugs in here; unset answers [].
using WindowLaunchPaths = std::function<std::vector<std::string>(const std::string& label)>;

// ov_launch_files.
void register_launch_commands(CommandTable& table, std::shared_ptr<States> states,
                              WindowLaunchPaths other_windows = {});
