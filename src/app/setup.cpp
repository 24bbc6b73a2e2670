#include "app/setup.h"

#include "core/app_window.h"
#include "core/config.h"
#include "core/program.h"
#include "core/window_state.h"
#include "files/grants.h"
#include "files/launch.h"
#include "protocol/content.h"
#include "build_config.h"

Status run_setup(const StartupContext& context, States& states, Windows& windows) {
  std::filesystem::path content = find_content_folder(context.resource_folder, context.env);
  auto config = std::make_shared<ShellConfig>(load_shell_config(content));
  auto folders = std::make_shared<Folders>(context.folders);
  states.manage(folders);
  const std::string version = context.version.empty() ? build::version : context.version;
  states.manage(std::make_shared<ProgramInfo>(ProgramInfo{version}));

  states.manage(std::make_shared<protocol::Site>(content, config->headers));
  auto grants = Grants::load(folders->data);
  states.manage(grants);
  auto launch = std::make_shared<Launch>(grants, windows);
  states.manage(launch);
  states.manage(config);
  states.manage(std::make_shared<ShellFlags>(config->account_on(), config->suite));
  if (context.message_boxes) {
    Updates::Settings settings{update_config_of(config->updates), std::nullopt, build::product_name, version};
    if (folders->data) settings.prefs_file = *folders->data / "updates.json";
    auto updates = std::make_shared<Updates>(std::move(settings), context.update_facility, *context.message_boxes);
    states.manage(updates);
    updates->schedule_automatic(context.update_delay);
  }

  // Files named on the command line wait for the page to ask for them.
  launch->deliver(launch_paths(context.args, context.working_folder));

  bool maximized = true;
  if (folders->config && read_window_frame(*folders->config / window_state_file, "main")) maximized = false;

  WindowSpec main = app_window_builder(states, "main", protocol::app_url("index.html"), main_title(*config));
  main.width = main_width;
  main.height = main_height;
  main.maximized = maximized;
  main.script_windows = true;
  return windows.create(main);
}
