#include "files/launch.h"

#include <sys/stat.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/page_events.h"
#include "files/path_text.h"

std::vector<std::string> launch_paths(const std::vector<std::string>& args, const std::string& working_folder) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (!arg.empty() && arg[0] == '-') continue;
    // A path the page could not name back exactly would only ever fail to open.
    if (!is_valid_utf8(arg)) continue;
    std::string path = arg;
    if (arg.empty() || arg[0] != '/') {
      // An unknown working folder (empty) leaves relative arguments meaning nothing.
      if (working_folder.empty() || working_folder[0] != '/') continue;
      path = working_folder;
      if (!path.empty() && path.back() != '/') path.push_back('/');
      path += arg;
    }
    // The key test first: it refuses a NUL byte before the file system sees the path.
    if (!grant_key(path)) continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    out.push_back(std::move(path));
  }
  return out;
}

Launch::Launch(std::shared_ptr<Grants> grants, Windows& windows) : grants_(std::move(grants)), windows_(windows) {}

void Launch::deliver(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  for (const std::string& path : paths) grants_->add_opened(path);
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) texts.push_back(utf8_lossy(path));

  bool ready = false;
  {
    // ready stays locked while the paths join pending: were it released in
    // between, the page's first ov_launch_files could set ready and empty pending
    // right then, and these paths would wait for a request that never comes.
    // take_for_main takes the locks in the same order, so neither waits forever.
    std::lock_guard ready_lock(ready_mutex_);
    if (holding_) {
      held_.insert(held_.end(), texts.begin(), texts.end());
      return;
    }
    ready = ready_;
    if (!ready) {
      std::lock_guard pending_lock(pending_mutex_);
      pending_.insert(pending_.end(), texts.begin(), texts.end());
    }
  }
  // No lock held while the event goes out; a missing main window drops it.
  if (ready) push_page_event(windows_, "main", open_files_event(nlohmann::json(texts)));
}

void Launch::second_launch(const std::vector<std::string>& argv, const std::string& working_folder) {
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  deliver(launch_paths(args, working_folder));
  windows_.present("main");
}

std::vector<std::string> Launch::take_for_main() {
  std::lock_guard ready_lock(ready_mutex_);
  ready_ = true;
  std::lock_guard pending_lock(pending_mutex_);
  return std::exchange(pending_, {});
}

void Launch::hold(bool on) {
  std::vector<std::string> held;
  {
    std::lock_guard ready_lock(ready_mutex_);
    holding_ = on;
    if (on) return;
    held = std::exchange(held_, {});
  }
  deliver(held);
}

std::vector<std::string> Launch::restart_arguments(const std::vector<std::string>& args) {
  std::lock_guard ready_lock(ready_mutex_);
  std::vector<std::string> out;
  if (ready_) {
    out = args;
  } else {
    std::lock_guard pending_lock(pending_mutex_);
    out = pending_;
  }
  // Still held: should the new version not start, hold(false) delivers them here.
  out.insert(out.end(), held_.begin(), held_.end());
  return out;
}

void register_launch_commands(CommandTable& table, std::shared_ptr<States> states, WindowLaunchPaths other_windows) {
  table.add("ov_launch_files", Runs::main, [states, other_windows](const CommandRequest& request) -> Result<Job> {
    auto launch = states->get<Launch>();
    if (!launch) return Error{"state not managed"};
    return Job([launch, other_windows, label = request.label] {
      std::vector<std::string> paths;
      if (label == "main") {
        paths = launch->take_for_main();
      } else if (other_windows) {
        paths = other_windows(label);
      }
      return CommandAnswer::of(nlohmann::ordered_json(paths));
    });
  });
}
