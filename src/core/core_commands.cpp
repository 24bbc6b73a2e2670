/*
 * Registers the three core commands. Each prepare step runs at call time, checks state or
 * arguments, and captures what its job needs. states and the fields are captured by value; windows
 * is captured by reference, so it must outlive the table.
 */
#include "core/core_commands.h"

#include "build_config.h"
#include "core/args.h"
#include "core/config.h"
#include "core/program.h"

using nlohmann::ordered_json;

namespace {

// rfind from position 0 is a prefix test: "app-plans-2" passes, while "apps" and "main" do not.
bool closable_by_page(const std::string& label) { return label == "account" || label.rfind("app-", 0) == 0; }

}  // namespace

void register_core_commands(CommandTable& table, std::shared_ptr<States> states, Windows& windows) {
  table.add("ov_info", Runs::main, [states](const CommandRequest& request) -> Result<Job> {
    // The config is looked up on every call, so a missing ShellConfig rejects the call, not the
    // registration.
    auto config = states->get<ShellConfig>();
    if (!config) return Error{"state not managed"};
    auto program = states->get<ProgramInfo>();
    // The version comes from ProgramInfo when that is managed, else from the build constant.
    std::string shell = program ? program->version : build::version;
    return Job([config, shell, label = request.label] {
      // ordered_json keeps insertion order, so the page sees the members in the order listed.
      return CommandAnswer::of(ordered_json{{"windowId", label},
                                    {"suite", config->suite},
                                    {"shell", shell},
                                    {"app", config->app},
                                    {"name", config->name},
                                    {"version", config->version},
                                    {"platform", "linux"}});
    });
  });

  table.add("ov_close_window", Runs::main, [&windows](const CommandRequest& request) -> Result<Job> {
    return Job([&windows, label = request.label] {
      if (closable_by_page(label)) windows.close(label);
      // The answer is null whether or not the window was closed.
      return CommandAnswer::of(nullptr);
    });
  });

  table.add("ov_set_fullscreen", Runs::main, [&windows](const CommandRequest& request) -> Result<Job> {
    auto on = Args(request).boolean("on");
    if (!on) return Error{on.error()};
    return Job([&windows, label = request.label, on = *on] {
      Result<bool> now = windows.is_fullscreen(label);
      // When the window answers, set only where the state differs. When it cannot answer, act only
      // on `on`: on=false then does nothing.
      if (now ? *now != on : on) windows.set_fullscreen(label, on);
      return CommandAnswer::of(nullptr);
    });
  });
}
