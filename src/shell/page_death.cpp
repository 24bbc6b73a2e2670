// A page whose web process died: the window says so in the shell's own words
// (a bar above the page, never a page under the app's origin) and loads the
// app's page again, in a new web process with the channel, unless it died again
// right after the last time; then the person decides, with the bar's Reload.

#include <chrono>
#include <optional>

#include "core/page_trust.h"
#include "desktop/page_crash.h"
#include "shell/desktop_pages.h"

namespace {

struct Watch {
  PageView page;
  std::optional<std::chrono::steady_clock::time_point> reloaded;
  GtkWidget* bar = nullptr;  // made at the first death, then kept
  GtkWidget* text = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* reload = nullptr;
};

constexpr int reload_response = 1;

void reload_page(WebKitWebView* view, Watch& watch) {
  watch.reloaded = std::chrono::steady_clock::now();
  // The page it was showing, when that was the app's; else the one it was made for.
  const char* current = webkit_web_view_get_uri(view);
  std::string url = current && page_trust::is_app_document(current) ? current : watch.page.url;
  webkit_web_view_load_uri(view, url.c_str());
}

void on_bar_response(GtkInfoBar* bar, gint response, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  auto* watch = static_cast<Watch*>(g_object_get_data(G_OBJECT(view), "orvane-death-watch"));
  gtk_widget_hide(GTK_WIDGET(bar));
  if (watch && response == reload_response) {
    reload_page(view, *watch);
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }
}

// The bar, above the view: the view moves into a column under it, keeping its
// place in the window.
bool make_bar(WebKitWebView* view, Watch& watch) {
  if (watch.bar) return true;
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
  if (!parent || !GTK_IS_CONTAINER(parent)) return false;
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view));

  watch.bar = gtk_info_bar_new();
  GtkInfoBar* bar = GTK_INFO_BAR(watch.bar);
  gtk_info_bar_set_message_type(bar, GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(bar, TRUE);
  GtkWidget* words = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  watch.text = gtk_label_new(nullptr);
  watch.detail = gtk_label_new(nullptr);
  for (GtkWidget* label : {watch.text, watch.detail}) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(GTK_BOX(words), label, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(bar)), words);
  watch.reload = gtk_info_bar_add_button(bar, "_Reload", reload_response);
  g_signal_connect(bar, "response", G_CALLBACK(on_bar_response), view);
  gtk_widget_show_all(words);

  gtk_box_pack_start(GTK_BOX(column), watch.bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(parent), column);
  g_object_unref(view);
  gtk_widget_show(column);
  return true;
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // The shell itself never ends a page's process; anything else is a death.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  desktop::PageDeath death = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? desktop::PageDeath::out_of_memory
                                                                                  : desktop::PageDeath::crashed;
  std::optional<std::chrono::steady_clock::duration> since;
  if (watch->reloaded) since = std::chrono::steady_clock::now() - *watch->reloaded;
  desktop::CrashNotice notice = desktop::crash_notice(watch->page.app, death, since);

  if (make_bar(view, *watch)) {
    gchar* bold = g_markup_printf_escaped("<b>%s</b>", notice.text.c_str());
    gtk_label_set_markup(GTK_LABEL(watch->text), bold);
    g_free(bold);
    gtk_label_set_text(GTK_LABEL(watch->detail), notice.detail.c_str());
    gtk_widget_set_visible(watch->reload, !notice.reload);
    gtk_widget_show(watch->bar);
    // The person's next key goes to the button that brings the page back.
    if (!notice.reload) gtk_widget_grab_focus(watch->reload);
  }
  if (notice.reload) reload_page(view, *watch);
}

}  // namespace

void recover_from_page_death(WebKitWebView* view, const PageView& page) {
  auto* watch = new Watch{page, std::nullopt, nullptr, nullptr, nullptr, nullptr};
  g_object_set_data_full(G_OBJECT(view), "orvane-death-watch", watch,
                         [](gpointer data) { delete static_cast<Watch*>(data); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), watch);
}
