#include "shell/application.h"

#include <sys/stat.h>

#include <optional>

namespace {

constexpr const char* folder_key = "orvane-working-folder";

// GLib's name for the working folder (which prefers $PWD when it names the same
// folder, keeping the person's links), when it is the folder the process is in.
std::optional<std::string> known_working_folder() {
  gchar* named = g_get_current_dir();
  struct stat here {};
  struct stat there {};
  std::optional<std::string> folder;
  if (::stat(".", &here) == 0 && ::stat(named, &there) == 0 && here.st_dev == there.st_dev &&
      here.st_ino == there.st_ino)
    folder = named;
  g_free(named);
  return folder;
}

struct ShellApplication {
  GtkApplication parent_instance;
};

struct ShellApplicationClass {
  GtkApplicationClass parent_class;
};

G_DEFINE_TYPE(ShellApplication, shell_application, GTK_TYPE_APPLICATION)

void shell_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(shell_application_parent_class)->add_platform_data(application, builder);
  if (std::optional<std::string> folder = known_working_folder())
    g_variant_builder_add(builder, "{sv}", folder_key, g_variant_new_bytestring(folder->c_str()));
}

void shell_application_class_init(ShellApplicationClass* type) {
  G_APPLICATION_CLASS(type)->add_platform_data = shell_application_add_platform_data;
}

void shell_application_init(ShellApplication*) {}

}  // namespace

GtkApplication* new_shell_application(const char* app_id, GApplicationFlags flags) {
  return GTK_APPLICATION(
      g_object_new(shell_application_get_type(), "application-id", app_id, "flags", flags, nullptr));
}

std::string command_line_folder(GApplicationCommandLine* line) {
  std::string folder;
  // This process's own command line comes with no platform data: ask here.
  if (!g_application_command_line_get_is_remote(line)) return known_working_folder().value_or(folder);
  GVariant* data = g_application_command_line_get_platform_data(line);
  if (!data) return folder;
  const gchar* named = nullptr;
  if (g_variant_lookup(data, folder_key, "^&ay", &named) && named) folder = named;
  g_variant_unref(data);
  return folder;
}
