#include "shell/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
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
#include "shell/desktop_pages.h"
#include "shell/dialogs.h"
#include "shell/environment.h"
#include "shell/file_dialogs.h"
#include "shell/overrides.h"
#include "shell/sandbox.h"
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
std::optional<std::filesystem::path> resource_folder(const std::filesystem::path& exe) {
  if (exe.empty()) return std::nullopt;
  std::error_code ec;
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
  WebKitWebContext* context;
  if (auto limit = testing_overrides().web_memory_limit_mb) {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, *limit);
    webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
    webkit_memory_pressure_settings_set_poll_interval(memory, 0.5);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
  } else {
    context = webkit_web_context_new_with_website_data_manager(data);
  }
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
  std::unique_ptr<DesktopPages> pages;
  std::unique_ptr<Channel> channel;
  std::unique_ptr<GtkDialogs> dialogs;
  std::unique_ptr<GtkMessageBoxes> boxes;
  std::vector<std::string> argv;  // as the process was started, for a restart
  std::filesystem::path executable;
  EarlyConfig early;  // the content folder and shell.json, read before anything else
  bool started = false;
};

// A restart hands the single-instance name from this image to the next. Launches
// that start meanwhile would take the name themselves, or hand their files to the
// image that is going: so each launch holds this lock shared from before it
// registers until it has handed its files over (or knows it is the first
// instance), and a restart holds it exclusively, across the exec, until the new
// image has the name again.
constexpr const char* restart_lock_variable = "ORVANE_DESKTOP_RESTART_LOCK";

std::string restart_lock_path() { return std::string(g_get_user_runtime_dir()) + "/" + build::app_id + ".restart-lock"; }

// Waits up to `limit` for the lock; a restart that never ends must not stop
// every later launch, so after that the launch goes ahead without it.
int take_restart_lock(int operation, std::chrono::milliseconds limit) {
  int fd = ::open(restart_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// The exclusive lock a restart handed to this image, if any; taken out of the
// environment so that nothing started from here inherits the claim.
int inherited_restart_lock() {
  const char* from_env = std::getenv(restart_lock_variable);
  if (!from_env) return -1;
  std::string text = from_env;
  ::unsetenv(restart_lock_variable);
  char* end = nullptr;
  long fd = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || fd < 3 || fd > 65535) return -1;
  struct stat held {}, named {};
  if (::fstat(static_cast<int>(fd), &held) != 0 || ::stat(restart_lock_path().c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// Runs everything the main loop has queued so far (a second launch's files the
// bus has already handed to this process), waiting at most `limit`.
void drain_main_loop(std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  auto* carried = new std::shared_ptr<Done>(done);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto& d = *static_cast<std::shared_ptr<Done>*>(data);
        std::lock_guard lock(d->mutex);
        d->ran = true;
        d->changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      carried, [](gpointer data) { delete static_cast<std::shared_ptr<Done>*>(data); });
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, limit, [&] { return done->ran; });
}

Status bus_name(GDBusConnection* bus, const char* method) {
  GError* error = nullptr;
  GVariant* reply =
      std::string_view(method) == "RequestName"
          ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, g_variant_new("(su)", build::app_id, 4u /* do not queue */),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
          : g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, g_variant_new("(s)", build::app_id), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) g_variant_unref(reply);
  std::string text = error ? error->message : "";
  g_clear_error(&error);
  if (!reply) return Error{text};
  return ok_status();
}

// Replaces this process by the program now installed at `executable`. The
// single-instance name passes to the new image under the restart lock; files
// that reached this image after the install began go to the new one as
// arguments, after this start's own.
Status restart_in_place(Shell& shell) {
  int lock = take_restart_lock(LOCK_EX, std::chrono::seconds(10));
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.app));
  if (bus) (void)bus_name(bus, "ReleaseName");
  // Launches the bus handed over before the name went are delivered (held) first.
  drain_main_loop(std::chrono::seconds(5));
  if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);

  std::vector<std::string> argv{shell.argv.empty() ? shell.executable.string() : shell.argv[0]};
  std::vector<std::string> own(shell.argv.begin() + (shell.argv.empty() ? 0 : 1), shell.argv.end());
  auto launch = shell.states->get<Launch>();
  std::vector<std::string> files = launch ? launch->restart_arguments(own) : own;
  argv.insert(argv.end(), files.begin(), files.end());
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  // Nothing of this image's may reach the next but the lock.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (lock >= 0) {
    ::fcntl(lock, F_SETFD, 0);
    ::setenv(restart_lock_variable, std::to_string(lock).c_str(), 1);
  }
  ::execv(shell.executable.c_str(), args.data());
  std::string failure = "the new version could not be started: " + os_error_text(errno);

  ::unsetenv(restart_lock_variable);
  if (bus) (void)bus_name(bus, "RequestName");
  if (lock >= 0) ::close(lock);
  return Error{failure};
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
  settings.hold_launches = [states = shell.states](bool on) {
    if (auto launch = states->get<Launch>()) launch->hold(on);
  };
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
  startup.resource_folder = resource_folder(shell->executable);
  startup.env = process_env();
  startup.folders = shell->folders;
  startup.opener = &shell->opener;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  for (gint i = 1; i < argc; ++i) startup.args.emplace_back(argv[i]);
  g_strfreev(argv);
  startup.working_folder = command_line_folder(line);
  startup.early = shell->early;
  startup.version = program_version(startup.resource_folder);
  startup.update_facility = update_facility(*shell, startup.version);
  startup.message_boxes = shell->boxes.get();
  if (auto delay = testing_overrides().update_delay) startup.update_delay = *delay;

  Status status = run_setup(startup, *shell->states, *shell->windows);
  if (!status) return fail_to_start(status.error());
  // Started: the version an update replaced, and what killed updates left, can go.
  std::error_code ec;
  if (std::filesystem::is_regular_file(shell->executable.parent_path() / version_file, ec))
    std::thread([folder = shell->executable.parent_path()] { remove_update_leftovers(folder); }).detach();
  return 0;
}

}  // namespace

int run_shell(int argc, char** argv, const std::function<void(CommandTable&, GtkWindows&)>& extra_commands) {
  // An update asks whether this program starts here before it swaps it in.
  if (const char* probe = std::getenv(probe_variable); probe && std::string_view(probe) == "1") {
    std::puts("ready");
    return 0;
  }
  int restart_lock = inherited_restart_lock();
  apply_environment_workarounds();
  begin_sandbox_choice();
  std::error_code ec;
  std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path executable = ec ? std::filesystem::path() : installed_path(running.string());
  const EarlyConfig early = read_early_config(resource_folder(executable), process_env());
  // Before any thread starts: the environment is the web processes' too.
  prepare_media_environment(resource_folder(executable), early.content);
  // The shell has no options: every argument is the person's, a file to open,
  // so neither GTK nor GApplication may read one as theirs.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail_to_start(std::string("cannot open the display") + (display ? std::string(" ") + display : ""));
  }

  Shell shell;
  shell.argv.assign(argv, argv + argc);
  shell.executable = executable;
  shell.early = early;
  shell.folders = user_folders(process_env(), build::app_id);
  shell.app = new_shell_application(build::app_id, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_set_prgname("orvane-desktop");
  g_set_application_name(build::product_name);

  // A launch waits for a restart in progress to finish; a restarted image
  // already holds the lock for itself.
  if (restart_lock < 0) restart_lock = take_restart_lock(LOCK_SH, std::chrono::seconds(15));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    std::string text = error ? error->message : "the application could not be registered";
    g_clear_error(&error);
    g_object_unref(shell.app);
    return fail_to_start(text);
  }
  const bool first_instance = !g_application_get_is_remote(G_APPLICATION(shell.app));
  // The first instance lets launches and restarts go on; a second launch holds
  // the lock until it has handed its files over, that is until it ends.
  if (first_instance && restart_lock >= 0) {
    ::close(restart_lock);
    restart_lock = -1;
  }

  if (first_instance) {
    // The main window's page first: its web processes take longest to start,
    // and they start now, beside the rest of start-up. Everything its page can
    // ask for (the scheme, the channel, the commands, set-up's state) is in
    // place before the main loop runs, and only the main loop serves it.
    shell.context = make_web_context(shell.folders);
    shell.windows = std::make_unique<GtkWindows>(shell.app, shell.context, shell.opener, shell.folders.config);
    shell.pages = std::make_unique<DesktopPages>(*shell.windows, shell.context,
                                                 desktop::PageSettings::load(shell.folders.data), shell.states);
    shell.windows->set_view_hook([pages = shell.pages.get()](const WindowSpec& spec, WebKitWebView* view) {
      pages->prepare(spec, view);
    });
    shell.channel = std::make_unique<Channel>(*shell.windows, shell.commands);
    shell.windows->set_channel(shell.channel.get());
    shell.windows->set_states(shell.states);
    register_app_scheme(shell.context, shell.states);
    // Page code runs in web processes that see none of the person's files.
    apply_sandbox(shell.context);
    std::optional<std::filesystem::path> extension_home = testing_overrides().web_extension_home;
    shell.channel->prepare_context(shell.context,
                                   extension_home ? extension_home : resource_folder(shell.executable));
    share_media_with_sandbox(shell.context);
    // Where the sandbox cannot run after all, the program starts again without it.
    guard_first_sandboxed_start([&shell] { (void)restart_in_place(shell); });
    end_guard_when_running(shell.windows->preload(main_window_spec(*shell.early.config, shell.folders.config)));
    shell.pages->check_spelling();

    shell.dialogs = std::make_unique<GtkDialogs>(*shell.windows);
    shell.boxes = std::make_unique<GtkMessageBoxes>(*shell.windows);
    register_core_commands(shell.commands, shell.states, *shell.windows);
    register_file_commands(shell.commands, shell.states, *shell.dialogs);
    register_launch_commands(shell.commands, shell.states, suite_launch_paths(shell.states));
    register_suite_commands(shell.commands, shell.states, *shell.windows);
    register_account_commands(shell.commands, shell.states, *shell.windows);
    register_control_commands(shell.commands, shell.states);
    register_update_commands(shell.commands, shell.states);
    if (extra_commands) extra_commands(shell.commands, *shell.windows);
    handle_downloads(shell.context, *shell.dialogs, *shell.windows, [states = shell.states](const std::string& path) {
      if (auto grants = states->get<Grants>()) grants->add_file(path);
    });
  }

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
  shell.pages.reset();
  if (shell.context) g_object_unref(shell.context);
  g_object_unref(shell.app);
  return status;
}
