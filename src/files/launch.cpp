#include "files/launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/page_events.h"
#include "files/path_text.h"

namespace {

// Why a path that has a key is no file to open; none when it is one.
std::optional<std::string> not_a_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string("there is no such file");
    if (errno == EACCES || errno == EPERM) return std::string("you do not have permission to open it");
    return os_error_text(errno);
  }
  if (S_ISDIR(info.st_mode)) return std::string("it is a folder, not a file");
  if (!S_ISREG(info.st_mode)) return std::string("it is not a regular file");
  return std::nullopt;
}

}  // namespace

LaunchArguments read_launch_arguments(const std::vector<std::string>& args, const std::string& working_folder) {
  LaunchArguments out;
  for (const std::string& arg : args) {
    // Options are not files, and an empty argument names none.
    if (arg.empty() || arg[0] == '-') continue;
    std::string path = arg;
    if (arg[0] != '/') {
      // An unknown working folder (empty) leaves relative arguments meaning nothing.
      if (working_folder.empty() || working_folder[0] != '/') {
        out.refused.push_back({arg, "it names no folder, and the folder it was opened from is gone"});
        continue;
      }
      path = working_folder;
      if (path.back() != '/') path.push_back('/');
      path += arg;
    }
    // The key test first: it refuses a NUL byte before the file system sees the path.
    if (!grant_key(path)) {
      out.refused.push_back({path, path_goes_up(path) ? "paths that go up a folder with \"..\" are not accepted"
                                                 : "it is not a file the app can be given"});
      continue;
    }
    if (std::optional<std::string> reason = not_a_file(path)) {
      out.refused.push_back({path, std::move(*reason)});
      continue;
    }
    out.paths.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> launch_paths(const std::vector<std::string>& args, const std::string& working_folder) {
  return read_launch_arguments(args, working_folder).paths;
}

RefusedLaunchMessage refused_launch_message(const std::vector<RefusedLaunch>& refused) {
  // The person reads the names: bytes that are not text show as U+FFFD here.
  if (refused.size() == 1)
    return {"File not opened", utf8_lossy(refused[0].path) + " could not be opened: " + refused[0].reason + "."};
  std::string text = "These files could not be opened:";
  for (const RefusedLaunch& one : refused) text += "\n" + utf8_lossy(one.path) + ": " + one.reason + ".";
  return {"Files not opened", std::move(text)};
}

namespace {

std::vector<std::string> page_texts(const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) texts.push_back(path_to_text(path));
  return texts;
}

}  // namespace

Launch::Launch(std::shared_ptr<Grants> grants, Windows& windows, RefusedLaunchNotice notice)
    : grants_(std::move(grants)), windows_(windows), notice_(std::move(notice)) {}

void Launch::deliver(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  for (const std::string& path : paths) grants_->add_opened(path);

  bool ready = false;
  {
    // ready stays locked while the paths join pending: were it released in
    // between, the page's first ov_launch_files could set ready and empty pending
    // right then, and these paths would wait for a request that never comes.
    // take_for_main takes the locks in the same order, so neither waits forever.
    std::lock_guard ready_lock(ready_mutex_);
    if (holding_) {
      held_.insert(held_.end(), paths.begin(), paths.end());
      return;
    }
    ready = ready_;
    if (!ready) {
      std::lock_guard pending_lock(pending_mutex_);
      pending_.insert(pending_.end(), paths.begin(), paths.end());
    }
  }
  // No lock held while the event goes out; a missing main window drops it.
  if (ready) push_page_event(windows_, "main", open_files_event(nlohmann::json(page_texts(paths))));
}

void Launch::tell_refused(const std::vector<RefusedLaunch>& refused) {
  if (!refused.empty() && notice_) notice_(refused);
}

void Launch::deliver_to(const std::string& label, const std::vector<std::string>& paths) {
  if (label == "main") return deliver(paths);
  if (paths.empty()) return;
  for (const std::string& path : paths) grants_->add_opened(path);
  push_page_event(windows_, label, open_files_event(nlohmann::json(page_texts(paths))));
}

void Launch::second_launch(const std::vector<std::string>& argv, const std::string& working_folder) {
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  LaunchArguments launched = read_launch_arguments(args, working_folder);
  deliver(launched.paths);
  windows_.present("main");
  tell_refused(launched.refused);
}

std::vector<std::string> Launch::take_for_main() {
  std::vector<std::string> taken;
  {
    std::lock_guard ready_lock(ready_mutex_);
    ready_ = true;
    std::lock_guard pending_lock(pending_mutex_);
    taken = std::exchange(pending_, {});
  }
  return page_texts(taken);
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
