/*
 * Wires start-up on top of States and Windows. It reuses or reads the early configuration, then
 * registers folders, program info, suite, site, control, grants, launch, config, account and
 * flags, and updates when message boxes exist. make_account pairs the website services with a
 * secret-service store bounded by their store limit, a real clock, the shell's opener and a
 * callback that pushes status to the windows. Files from the command line are handed to launch
 * before the main window is created. Refused arguments are reported only after the window exists.
 */
#include "app/setup.h"

#include "account/account.h"
#include "account/account_commands.h"
#include "account/device_name.h"
#include "account/secret_store.h"
#include "app/website_services.h"

#include "build_config.h"
#include "control/control.h"
#include "core/app_window.h"
#include "core/config.h"
#include "core/program.h"
#include "core/window_state.h"
#include "files/grants.h"
#include "files/launch.h"
#include "protocol/content.h"
#include "suite/suite.h"
#include "suite/suite_commands.h"

namespace {

std::shared_ptr<Account> make_account(const StartupContext& context, const ShellConfig& config, Windows& windows) {
  WebsiteServices web = website_services(context.env);
  // The device name is built from the main title, the environment and a system file; it shows in
  // the credential entry's label.
  AccountSettings settings{std::move(web.website), build::app_id,
                           device_name(main_title(config), context.env, read_system_file()), config.account_on()};
  AccountServices services;
  services.http = std::move(web.http);
  services.store = std::make_shared<SecretServiceStore>(context.env, web.store_limit);
  services.clock = std::make_shared<RealClock>();
  // Not owned: the shell's opener outlives every command and worker.
  services.opener = std::shared_ptr<UrlOpener>(std::shared_ptr<UrlOpener>(), context.opener);
  // `windows` is captured by reference, so it must outlive the account and every worker that
  // reports status.
  services.on_change = [&windows](const AccountStatus& status) { push_account_event(windows, status); };
  return Account::create(std::move(settings), std::move(services));
}

}  // namespace

EarlyConfig read_early_config(const std::optional<std::filesystem::path>& resource_folder, const EnvLookup& env) {
  EarlyConfig early;
  early.content = find_content_folder(resource_folder, env);
  early.config = std::make_shared<ShellConfig>(load_shell_config(early.content));
  return early;
}

WindowSpec main_window_spec(const ShellConfig& config, const std::optional<std::filesystem::path>& config_folder) {
  // The recipe reads the flags from the registered state; these are the ones
  // set-up registers from the same configuration.
  States flags;
  flags.manage(std::make_shared<ShellFlags>(config.account_on(), config.suite));
  WindowSpec main = app_window_builder(flags, "main", protocol::app_url("index.html"), main_title(config));
  main.width = main_width;
  main.height = main_height;
  // Maximized when there is no config folder or no saved frame for "main".
  main.maximized = !(config_folder && read_window_frame(*config_folder / window_state_file, "main"));
  main.script_windows = true;
  return main;
}

Status run_setup(const StartupContext& context, States& states, Windows& windows) {
  EarlyConfig read = context.early ? *context.early : read_early_config(context.resource_folder, context.env);
  const std::filesystem::path& content = read.content;
  std::shared_ptr<ShellConfig> config = read.config;
  auto folders = std::make_shared<Folders>(context.folders);
  states.manage(folders);
  // The same resolved version goes to ProgramInfo and to the update settings.
  const std::string version = context.version.empty() ? build::version : context.version;
  states.manage(std::make_shared<ProgramInfo>(ProgramInfo{version}));

  auto suite = Suite::load(content, folders->data, config->suite);
  states.manage(suite);
  windows.subscribe(suite_window_listener(suite, windows));
  states.manage(std::make_shared<protocol::Site>(content, config->headers));
  auto control = std::make_shared<control::Control>(windows, config->suite);
  windows.subscribe(control::control_window_listener(control));
  states.manage(control);
  auto grants = Grants::load(folders->data);
  states.manage(grants);
  // Arguments that name no file to open are told to the person, in a box.
  RefusedLaunchNotice refused_notice;
  // Without message boxes, refused arguments get an empty notice and no updates are set up.
  if (MessageBoxes* boxes = context.message_boxes) {
    refused_notice = [boxes](const std::vector<RefusedLaunch>& refused) {
      RefusedLaunchMessage message = refused_launch_message(refused);
      boxes->inform(message.title, message.text);
    };
  }
  auto launch = std::make_shared<Launch>(grants, windows, std::move(refused_notice));
  states.manage(launch);
  states.manage(config);
  states.manage(make_account(context, *config, windows));
  states.manage(std::make_shared<ShellFlags>(config->account_on(), config->suite));
  if (context.message_boxes) {
    Updates::Settings settings{update_config_of(config->updates), std::nullopt, build::product_name, version};
    // With no data folder the update settings get no prefs file.
    if (folders->data) settings.prefs_file = *folders->data / "updates.json";
    auto updates = std::make_shared<Updates>(std::move(settings), context.update_facility, *context.message_boxes);
    states.manage(updates);
    updates->schedule_automatic(context.update_delay);
  }

  // Files named on the command line wait for the page to ask for them.
  LaunchArguments launched = read_launch_arguments(context.args, context.working_folder);
  launch->deliver(launched.paths);

  Status created = windows.create(main_window_spec(*config, folders->config));
  // After the main window, so that the box stands in front of it.
  launch->tell_refused(launched.refused);
  return created;
}
