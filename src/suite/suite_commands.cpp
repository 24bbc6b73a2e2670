/*
 * Registers the four ov_windows commands, all run on the UI thread. Each handler looks up the
 * Suite (and Grants for open) in States when a request arrives. It checks the arguments at once
 * and returns a Job that does the work through Suite. Two more factories give the window layer a
 * launch-paths callback and a window-event listener, both bound to the same Suite.
 */
#include "suite/suite_commands.h"

#include "core/args.h"
#include "files/grants.h"
#include "suite/suite.h"

using nlohmann::ordered_json;

void register_suite_commands(CommandTable& table, std::shared_ptr<States> states, Windows& windows) {
  // A missing Suite or Grants state fails the request before any arguments are read.
  table.add("ov_windows_open", Runs::main, [states, &windows](const CommandRequest& request) -> Result<Job> {
    auto suite = states->get<Suite>();
    auto grants = states->get<Grants>();
    if (!suite || !grants) return Error{"state not managed"};
    Args args(request);
    auto given = args.object("args");
    if (!given) return Error{given.error()};
    auto open = parse_open_args(*given);
    // A bad shape is reported through args.invalid, naming the "args" member, with
    // parse_open_args' text.
    if (!open) return args.invalid("args", open.error());
    // request.label becomes the caller that check_open compares with the hub's label. The shared
    // pointers keep Suite and Grants alive until the job runs.
    return Job([states, suite, grants, &windows, label = request.label, open = std::move(*open)] {
      Result<std::string> made = suite->open(windows, *states, *grants, label, open);
      if (!made) return CommandAnswer::fail(made.error());
      // The answer carries the new window's label as "id".
      return CommandAnswer::of(ordered_json{{"id", *made}});
    });
  });

  table.add("ov_windows_list", Runs::main, [states, &windows](const CommandRequest&) -> Result<Job> {
    auto suite = states->get<Suite>();
    if (!suite) return Error{"state not managed"};
    return Job([suite, &windows] {
      Result<ordered_json> listed = suite->list(windows);
      if (!listed) return CommandAnswer::fail(listed.error());
      return CommandAnswer::of(std::move(*listed));
    });
  });

  table.add("ov_windows_focus", Runs::main, [states, &windows](const CommandRequest& request) -> Result<Job> {
    auto suite = states->get<Suite>();
    if (!suite) return Error{"state not managed"};
    auto id = Args(request).string("id");
    if (!id) return Error{id.error()};
    return Job([suite, &windows, id = *id] {
      Status focused = suite->focus(windows, id);
      // Success answers null; failure answers with Suite's error text unchanged.
      return focused ? CommandAnswer::of(nullptr) : CommandAnswer::fail(focused.error());
    });
  });

  table.add("ov_windows_focus_hub", Runs::main, [states, &windows](const CommandRequest&) -> Result<Job> {
    auto suite = states->get<Suite>();
    if (!suite) return Error{"state not managed"};
    return Job([suite, &windows] {
      Status focused = suite->focus_hub(windows);
      return focused ? CommandAnswer::of(nullptr) : CommandAnswer::fail(focused.error());
    });
  });
}

// Suite is looked up on each call, and with no Suite the page gets an empty list.
WindowLaunchPaths suite_launch_paths(std::shared_ptr<States> states) {
  return [states](const std::string& label) -> std::vector<std::string> {
    auto suite = states->get<Suite>();
    if (!suite) return {};
    return suite->take_launch_paths(label);
  };
}

WindowListener suite_window_listener(std::shared_ptr<Suite> suite, Windows& windows) {
  return [suite, &windows](const std::string& label, WindowEvent event) {
    suite->handle_window_event(windows, label, event);
  };
}
