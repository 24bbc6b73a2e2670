#include "shell/windows.h"

#include "shell/channel.h"
#include "shell/dialogs.h"

namespace {

struct Bound {
  GtkWindows* self;
  std::string label;
};

void add_page_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

GtkWindows::GtkWindows(GtkApplication* app, WebKitWebContext* context,
                       std::optional<std::filesystem::path> config_folder)
    : app_(app),
      context_(context),
      main_save_(
          [](std::chrono::milliseconds delay, std::function<void()> task) {
            auto* held = new std::function<void()>(std::move(task));
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                [](gpointer data) -> gboolean {
                  (*static_cast<std::function<void()>*>(data))();
                  return G_SOURCE_REMOVE;
                },
                held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
          },
          [this] { save_main(); }) {
  if (config_folder) state_file_ = *config_folder / window_state_file;
}

GtkWindows::~GtkWindows() = default;

Status GtkWindows::create(const WindowSpec& spec) {
  if (windows_.count(spec.label)) return Error{"a window labelled " + spec.label + " already exists"};

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (spec.command_channel && channel_) channel_->attach(manager, spec.label);
  for (const std::string& source : spec.startup_scripts) add_page_script(manager, source);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  if (!view) return Error{"the webview could not be created"};

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, spec.script_windows);

  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width, spec.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto entry = std::make_unique<ShellWindow>();
  entry->label = spec.label;
  entry->window = GTK_WINDOW(window);
  entry->view = view;
  entry->channel = spec.command_channel;
  entry->normal.width = spec.width;
  entry->normal.height = spec.height;
  ShellWindow& shown = *entry;
  windows_[spec.label] = std::move(entry);

  auto* bound = new Bound{this, spec.label};
  g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), bound, nullptr, GConnectFlags(0));
  g_signal_connect_data(window, "window-state-event", G_CALLBACK(on_window_state), bound, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_destroy), bound,
      [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags(0));
  connect_script_dialogs(view);

  if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (spec.label == "main") restore_main(shown);

  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(window);
  return ok_status();
}

void GtkWindows::restore_main(ShellWindow& entry) {
  if (!state_file_) return;
  std::optional<WindowFrame> frame = read_window_frame(*state_file_, "main");
  if (!frame) return;
  if (frame->width > 0 && frame->height > 0) {
    gtk_window_set_default_size(entry.window, frame->width, frame->height);
    entry.normal.width = frame->width;
    entry.normal.height = frame->height;
  }
  gtk_window_move(entry.window, frame->x, frame->y);
  entry.normal.x = frame->x;
  entry.normal.y = frame->y;
  gtk_window_set_decorated(entry.window, frame->decorated);
  if (frame->maximized) gtk_window_maximize(entry.window);
  if (frame->fullscreen) gtk_window_fullscreen(entry.window);
}

void GtkWindows::track_geometry(ShellWindow& entry) {
  if (entry.maximized || entry.fullscreen) return;
  gtk_window_get_position(entry.window, &entry.normal.x, &entry.normal.y);
  gtk_window_get_size(entry.window, &entry.normal.width, &entry.normal.height);
}

void GtkWindows::save_main() {
  ShellWindow* entry = find("main");
  if (!entry || !state_file_) return;
  WindowFrame frame = entry->normal;
  frame.maximized = entry->maximized;
  frame.fullscreen = entry->fullscreen;
  frame.decorated = gtk_window_get_decorated(entry->window);
  frame.visible = gtk_widget_get_visible(GTK_WIDGET(entry->window));
  write_window_frame(*state_file_, "main", frame);
}

gboolean GtkWindows::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  ShellWindow* entry = bound->self->find(bound->label);
  if (!entry) return FALSE;
  bound->self->track_geometry(*entry);
  if (entry->label == "main") bound->self->main_save_.on_move_or_resize();
  return FALSE;
}

gboolean GtkWindows::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  ShellWindow* entry = bound->self->find(bound->label);
  if (!entry) return FALSE;
  entry->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  entry->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

void GtkWindows::on_destroy(GtkWidget*, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  bound->self->windows_.erase(bound->label);
}

ShellWindow* GtkWindows::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::string GtkWindows::label_of(WebKitWebView* view) {
  for (const auto& [label, entry] : windows_)
    if (entry->view == view) return label;
  return {};
}

bool GtkWindows::exists(const std::string& label) { return find(label) != nullptr; }

Result<bool> GtkWindows::is_fullscreen(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return Error{"no window labelled " + label};
  return entry->fullscreen;
}

void GtkWindows::set_fullscreen(const std::string& label, bool on) {
  ShellWindow* entry = find(label);
  if (!entry) return;
  if (on)
    gtk_window_fullscreen(entry->window);
  else
    gtk_window_unfullscreen(entry->window);
  // Record it now: the window manager confirms later, and a second call in
  // between must see the asked-for state.
  entry->fullscreen = on;
}

void GtkWindows::close(const std::string& label) {
  if (ShellWindow* entry = find(label)) gtk_window_close(entry->window);
}

void GtkWindows::evaluate_script(const std::string& label, std::string script) {
  struct Pending {
    GtkWindows* self;
    std::string label;
    std::string script;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        if (ShellWindow* entry = pending->self->find(pending->label))
          webkit_web_view_evaluate_javascript(entry->view, pending->script.c_str(),
                                              static_cast<gssize>(pending->script.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Pending{this, label, std::move(script)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}
