#include "shell/app.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "account/curl_client.h"
#include "account/website.h"
#include "build_config.h"
#include "account/account.h"
#include "account/account_commands.h"
#include "core/core_commands.h"
#include "core/errors.h"
#include "core/program.h"
#include "app/setup.h"
#include "app/website_services.h"
#include "control/control.h"
#include "control/control_commands.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "files/launch.h"
#include "shell/application.h"
#include "shell/channel.h"
#include "shell/dialogs.h"
#include "shell/environment.h"
#include "shell/file_dialogs.h"
#include "shell/overrides.h"
#include "shell/scheme.h"
#include "shell/url_opener.h"
#include "shell/windows.h"
#include "suite/suite_commands.h"
#include "updates/feed.h"

namespace {

int fail_to_start(const std::string& error) {
  std::fprintf(stderr, "Orvane desktop shell failed to start: %s\n", error.c_str());
  return 1;
}

// The executable's own folder: installed, that is lib/orvane-desktop with app/
// in it (bin/ only links there); a build tree has no app/ and names the content
// in ORVANE_DESKTOP_ROOT. An executable in bin/ beside lib/orvane-desktop is an
// older install.
std::optional<std::filesystem::path> resource_folder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::filesystem::path dir = exe.parent_path();
  std::filesystem::path installed = dir.parent_path() / "lib" / "orvane-desktop";
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return dir;
}

WebKitWebContext* make_web_context(const Folders& folders) {
  WebKitWebsiteDataManager* data;
  if (folders.data && folders.cache) {
    std::string base_data = (*folders.data / "webkit").string();
    std::string base_cache = (*folders.cache / "webkit").string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    base_data.c_str(), "base-cache-directory",
                                                    base_cache.c_str(), nullptr));
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

struct Shell {
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::shared_ptr<States> states = std::make_shared<States>();
  Folders folders;
  CommandTable commands;
  DesktopUrlOpener opener;
  std::unique_ptr<GtkWindows> windows;
  std::unique_ptr<Channel> channel;
  std::unique_ptr<GtkDialogs> dialogs;
  std::unique_ptr<GtkMessageBoxes> boxes;
  std::vector<std::string> argv;  // as the process was started, for a restart
  std::filesystem::path executable;
  bool started = false;
};

// Replaces this process by the program now installed at `executable`, with the
// same arguments. The single-instance name is given back first, and the bus has
// acknowledged it, so the new image registers it as the first instance.
Status restart_in_place(Shell& shell) {
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.app))) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", build::app_id), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  std::vector<char*> args;
  for (std::string& arg : shell.argv) args.push_back(arg.data());
  args.push_back(nullptr);
  ::execv(shell.executable.c_str(), args.data());
  return Error{"the new version could not be started: " + os_error_text(errno)};
}

UpdateFacilityMaker update_facility(Shell& shell, const std::string& version) {
  std::optional<std::string> certificates = test_certificates(process_env());
  auto client = [&](std::chrono::milliseconds limit) {
    return std::make_shared<CurlHttpClient>(
        CurlHttpClient::Options{website_user_agent(), limit, process_env(), certificates});
  };
  FeedSettings settings;
  settings.current_version = version;
  settings.arch = machine_arch();
  settings.program_folder = shell.executable.parent_path();
  settings.program_name = shell.executable.filename().string();
  settings.restart = [&shell] { return restart_in_place(shell); };
  return feed_facility_maker(std::move(settings), client(std::chrono::seconds(60)), client(std::chrono::minutes(10)));
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (g_application_command_line_get_is_remote(line) || shell->started) {
    // A second launch: its files go to the running shell, which comes forward.
    std::vector<std::string> args;
    gint count = 0;
    gchar** values = g_application_command_line_get_arguments(line, &count);
    for (gint i = 0; i < count; ++i) args.emplace_back(values[i]);
    g_strfreev(values);
    if (auto launch = shell->states->get<Launch>()) launch->second_launch(args, command_line_folder(line));
    return 0;
  }
  shell->started = true;

  StartupContext startup;
  startup.resource_folder = resource_folder();
  startup.env = process_env();
  startup.folders = shell->folders;
  startup.opener = &shell->opener;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  for (gint i = 1; i < argc; ++i) startup.args.emplace_back(argv[i]);
  g_strfreev(argv);
  startup.working_folder = command_line_folder(line);
  startup.version = program_version(startup.resource_folder);
  startup.update_facility = update_facility(*shell, startup.version);
  startup.message_boxes = shell->boxes.get();
  if (auto delay = testing_overrides().update_delay) startup.update_delay = *delay;

  Status status = run_setup(startup, *shell->states, *shell->windows);
  if (!status) return fail_to_start(status.error());
  return 0;
}

}  // namespace

int run_shell(int argc, char** argv, const std::function<void(CommandTable&)>& extra_commands) {
  apply_environment_workarounds();
  // Before any thread starts: the environment is the web processes' too.
  prepare_media_environment(resource_folder(), find_content_folder(resource_folder(), process_env()));
  // The shell has no options: every argument is the person's, a file to open,
  // so neither GTK nor GApplication may read one as theirs.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail_to_start(std::string("cannot open the display") + (display ? std::string(" ") + display : ""));
  }

  Shell shell;
  shell.argv.assign(argv, argv + argc);
  std::error_code ec;
  shell.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  shell.folders = user_folders(process_env(), build::app_id);
  shell.app = new_shell_application(build::app_id, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_set_prgname("orvane-desktop");
  g_set_application_name(build::product_name);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    std::string text = error ? error->message : "the application could not be registered";
    g_clear_error(&error);
    g_object_unref(shell.app);
    return fail_to_start(text);
  }

  shell.context = make_web_context(shell.folders);
  shell.windows = std::make_unique<GtkWindows>(shell.app, shell.context, shell.opener, shell.folders.config);
  shell.dialogs = std::make_unique<GtkDialogs>(*shell.windows);
  shell.boxes = std::make_unique<GtkMessageBoxes>(*shell.windows);
  register_core_commands(shell.commands, shell.states, *shell.windows);
  register_file_commands(shell.commands, shell.states, *shell.dialogs);
  register_launch_commands(shell.commands, shell.states, suite_launch_paths(shell.states));
  register_suite_commands(shell.commands, shell.states, *shell.windows);
  register_account_commands(shell.commands, shell.states, *shell.windows);
  register_control_commands(shell.commands, shell.states);
  register_update_commands(shell.commands, shell.states);
  if (extra_commands) extra_commands(shell.commands);
  shell.channel = std::make_unique<Channel>(*shell.windows, shell.commands);
  shell.windows->set_channel(shell.channel.get());
  shell.windows->set_states(shell.states);
  register_app_scheme(shell.context, shell.states);
  shell.channel->register_scheme(shell.context);
  handle_downloads(shell.context, *shell.dialogs, *shell.windows, [states = shell.states](const std::string& path) {
    if (auto grants = states->get<Grants>()) grants->add_file(path);
  });

  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), &shell);
  std::vector<char*> plain{argv[0], const_cast<char*>("--")};
  for (int i = 1; i < argc; ++i) plain.push_back(argv[i]);
  plain.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(shell.app), static_cast<int>(plain.size() - 1), plain.data());

  // Requests still waiting for the hub must not reach the windows once they are gone.
  if (auto control = shell.states->get<control::Control>()) control->shut_down();
  // A sign-in still polling must not push its outcome into windows that are gone.
  if (auto account = shell.states->get<Account>()) account->shut_down();
  shell.channel.reset();
  shell.boxes.reset();
  shell.dialogs.reset();
  shell.windows.reset();
  g_object_unref(shell.context);
  g_object_unref(shell.app);
  return status;
}
