/*
 * Sets up each shell WebView's page behaviour, along with settings that apply to the whole
 * context. prepare attaches a PageView to the view as object data, turns on the storage features,
 * applies the remembered zoom and passes the view through the per-view setup methods; only app
 * windows are given the dropped-files step. zoom and update_notification_permissions read and
 * write the shared PageSettings, and a zoom change reaches every window whose label maps to the
 * same zoom_key. fit_minimum_size and download_folder are free helpers for window sizing and
 * downloads.
 */
#include "shell/desktop_pages.h"

#include <algorithm>

#include "core/app_window.h"
#include "core/page_trust.h"
#include "desktop/spelling.h"
#include "files/launch.h"
#include "shell/windows.h"

namespace {

// navigator.storage: WebKit keeps it off unless the embedder turns it on, and
// an app wants to see how much it may keep.
void enable_storage_api(WebKitSettings* settings) {
  // The feature lookup runs once per process and the references are kept for its lifetime. If
  // WebKit knows neither identifier, nothing is enabled.
  static const std::vector<WebKitFeature*> wanted = [] {
    std::vector<WebKitFeature*> found;
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(all, i);
      std::string_view id = webkit_feature_get_identifier(feature);
      if (id == "StorageAPI" || id == "StorageAPIEstimate") found.push_back(webkit_feature_ref(feature));
    }
    webkit_feature_list_unref(all);
    return found;
  }();
  for (WebKitFeature* feature : wanted) webkit_settings_set_feature_enabled(settings, feature, TRUE);
}

void check_spelling_in_the_locales_languages(WebKitWebContext* context) {
  std::vector<std::string> names;
  // GLib lists the names most-preferred first, and spelling_languages turns them into the
  // languages to check.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
  std::vector<std::string> languages = desktop::spelling_languages(names);
  std::vector<const gchar*> list;
  for (const std::string& language : languages) list.push_back(language.c_str());
  // WebKit expects a null-terminated array.
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  webkit_web_context_set_spell_checking_languages(context, list.data());
}

bool is_app_window(const std::string& label) { return label == "main" || label.rfind("app-", 0) == 0; }

}  // namespace

// For example, "app-notes-2" has its last dash at 9, so the key is substr(4, 5), which is "notes".
// "app-notes" has its last dash at 3, which is not greater than 4, so it gets no key. "main" keys
// itself, and any other label gets an empty key, which means no stored zoom.
std::string zoom_key(const std::string& label) {
  if (label == "main") return label;
  if (label.rfind("app-", 0) != 0) return {};
  std::size_t dash = label.rfind('-');
  return dash > 4 ? label.substr(4, dash - 4) : std::string();
}

DesktopPages::DesktopPages(GtkWindows& windows, WebKitWebContext* context,
                           std::shared_ptr<desktop::PageSettings> settings, std::shared_ptr<States> states)
    : windows_(windows), context_(context), settings_(std::move(settings)), states_(std::move(states)) {
  // The swapped connection passes this as the handler's first argument. The destructor disconnects
  // it by data, so the handler never sees a freed object.
  g_signal_connect_swapped(context, "initialize-notification-permissions",
                           G_CALLBACK(+[](DesktopPages* self) { self->update_notification_permissions(); }), this);
}

DesktopPages::~DesktopPages() { g_signal_handlers_disconnect_by_data(context_, this); }

void DesktopPages::check_spelling() { check_spelling_in_the_locales_languages(context_); }

void DesktopPages::prepare(const WindowSpec& spec, WebKitWebView* view) {
  // app_handlers counts only for app windows. The PageView is deleted together with the view.
  auto* page = new PageView{this, spec.label, spec.title, spec.url, spec.app_handlers && is_app_window(spec.label)};
  g_object_set_data_full(G_OBJECT(view), "orvane-page", page,
                         [](gpointer data) { delete static_cast<PageView*>(data); });
  enable_storage_api(webkit_web_view_get_settings(view));
  if (std::string key = zoom_key(spec.label); !key.empty())
    webkit_web_view_set_zoom_level(view, settings_->zoom(key));
  recover_from_page_death(view, *page);
  ask_before_permissions(view, *page);
  trim_context_menu(view, *page);
  answer_window_keys(view, *page);
  if (page->app_window) open_dropped_files(view, *page);
}

void DesktopPages::update_notification_permissions() {
  std::map<desktop::Permission, bool> remembered = settings_->permissions();
  auto it = remembered.find(desktop::Permission::notifications);
  const std::string app = std::string(page_trust::app_origin) + "/";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(app.c_str());
  GList* allowed = nullptr;
  GList* refused = nullptr;
  // With no remembered choice, both lists stay empty. Otherwise the app origin goes into the
  // allowed or the refused list, and no other origin is named.
  if (it != remembered.end()) (it->second ? allowed : refused) = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context_, allowed, refused);
  // These calls free only the list nodes; the origin's reference is dropped separately below.
  g_list_free(allowed);
  g_list_free(refused);
  webkit_security_origin_unref(origin);
}

void DesktopPages::open_dropped(const std::string& label, const std::vector<std::string>& paths) {
  auto launch = states_->get<Launch>();
  // When no Launch state is registered, a drop is ignored.
  if (!launch) return;
  // What a launch would take, and the person hears of the rest as for a launch.
  LaunchArguments dropped = read_launch_arguments(paths, "");
  launch->deliver_to(label, dropped.paths);
  launch->tell_refused(dropped.refused);
}

void DesktopPages::zoom(const std::string& label, double level) {
  std::string key = zoom_key(label);
  if (!key.empty()) settings_->set_zoom(key, level);
  // The changed window and every window sharing its key get the new level. A window without a key
  // changes alone and nothing is saved.
  for (const auto& [other, entry] : windows_.all())
    if (other == label || (!key.empty() && zoom_key(other) == key)) webkit_web_view_set_zoom_level(entry->view, level);
}

void fit_minimum_size(GtkWindow* window, GtkWidget* view, int width, int height) {
  // When neither dimension is positive, no minimum is set.
  if (width <= 0 && height <= 0) return;
  struct Wanted {
    int width, height;
    GdkMonitor* monitor = nullptr;
  };
  // Kept on the view and freed with it; the handler looks it up from there on each call.
  auto* wanted = new Wanted{width, height};
  g_object_set_data_full(G_OBJECT(view), "orvane-minimum", wanted,
                         [](gpointer data) { delete static_cast<Wanted*>(data); });
  // Fitted to the monitor the window is on, again whenever it moves to another.
  auto fit = +[](GtkWidget* shown, GdkEvent*, gpointer content) -> gboolean {
    auto* asked = static_cast<Wanted*>(g_object_get_data(G_OBJECT(content), "orvane-minimum"));
    GdkDisplay* display = gtk_widget_get_display(shown);
    GdkWindow* gdk = gtk_widget_get_window(shown);
    GdkMonitor* monitor =
        gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    // An unchanged, known monitor returns early, so repeated configure events do not ask for the
    // size again. When no monitor is found, the size is fitted again on every event.
    if (!asked || (monitor == asked->monitor && asked->monitor)) return FALSE;
    asked->monitor = monitor;
    std::optional<Rect> area;
    if (monitor) {
      GdkRectangle work;
      gdk_monitor_get_workarea(monitor, &work);
      area = Rect{work.x, work.y, work.width, work.height};
    }
    Size fitted = fit_minimum(Size{asked->width, asked->height}, area);
    gtk_widget_set_size_request(GTK_WIDGET(content), fitted.width, fitted.height);
    return FALSE;
  };
  // Fitted once straight away. Before the window is realized it has no GdkWindow, so the primary
  // monitor is used.
  fit(GTK_WIDGET(window), nullptr, view);
  // Connected through the view object, so the handler goes away with the view. Returning FALSE
  // lets other configure handlers run.
  g_signal_connect_object(window, "configure-event", G_CALLBACK(fit), view, GConnectFlags(0));
}

std::optional<std::string> download_folder() {
  // The Downloads folder is tried first, then home, and each must be an existing directory. If
  // neither qualifies, the result is nullopt.
  for (const char* folder : {g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir()})
    if (folder && *folder && g_file_test(folder, G_FILE_TEST_IS_DIR)) return std::string(folder);
  return std::nullopt;
}
