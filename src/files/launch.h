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

// A file argument that cannot be opened, and why, in the person's words.
struct RefusedLaunch {
  std::string path;  // as joined to the working folder, or as given when it could not be
  std::string reason;
};

struct LaunchArguments {
  std::vector<std::string> paths;  // to open, in argument order
  std::vector<RefusedLaunch> refused;
};

// The arguments (without the program path) that name files to open: options
// ("-…") and empty arguments are skipped, relative arguments are joined to the
// working folder (unknown when empty or not absolute), and existing regular
// files (links followed) with a grant key are kept, as joined, not resolved,
// whatever bytes their names hold. Every other argument is refused with its reason.
LaunchArguments read_launch_arguments(const std::vector<std::string>& args, const std::string& working_folder);
// Only the paths kept.
std::vector<std::string> launch_paths(const std::vector<std::string>& args, const std::string& working_folder);

// The message box that tells the person which files were not opened, and why.
struct RefusedLaunchMessage {
  std::string title;
  std::string text;
};
RefusedLaunchMessage refused_launch_message(const std::vector<RefusedLaunch>& refused);
using RefusedLaunchNotice = std::function<void(const std::vector<RefusedLaunch>&)>;

// Launch files on their way to the main window's page: held in `pending` until
// the page first asks (ov_launch_files), pushed as open-files events afterwards,
// so each file reaches the page exactly once.
class Launch {
 public:
  // `windows` must outlive every call; `notice` tells the person of arguments
  // that could not be opened.
  Launch(std::shared_ptr<Grants> grants, Windows& windows, RefusedLaunchNotice notice = {});

  // Grants the paths (as opened files) and hands them to the main window's page,
  // as page text (path_to_text).
  void deliver(const std::vector<std::string>& paths);
  // Tells the person of these refused arguments; nothing when there are none.
  void tell_refused(const std::vector<RefusedLaunch>& refused);

  // Files dropped on a window, where its page did not take them: granted and
  // handed to that window's page as launch files are (the main window's by
  // deliver's rules, so none is lost before its page asks).
  void deliver_to(const std::string& label, const std::vector<std::string>& paths);

  // A second process's whole argument list (program path first) and working
  // folder: delivers its files and brings the main window forward, files or not,
  // then tells of those it could not open. UI thread.
  void second_launch(const std::vector<std::string>& argv, const std::string& working_folder);

  // The main window's page asks: from now on deliveries become events. Returns
  // the page texts of the files that waited, in arrival order, leaving none.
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
  RefusedLaunchNotice notice_;
  // Paths wait as they are, bytes, so a restart hands the next version the files
  // themselves; they become text only for the page.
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
