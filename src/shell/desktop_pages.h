#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/platform.h"
#include "core/state.h"
#include "desktop/permissions.h"

class GtkWindows;

// A desktop program, not a browser tab, for every view the shell makes: a page
// whose web process dies comes back, the person is asked before a page gets
// more than its files, the context menu edits and copies but never navigates,
// the desktop's keys work where the page does not take them, and files dropped
// where the page does not take them open as launch files. The decisions are in
// desktop/; this applies them to WebKit and GTK. UI thread only.
class DesktopPages {
 public:
  DesktopPages(GtkWindows& windows, WebKitWebContext* context, std::shared_ptr<desktop::PageSettings> settings,
               std::shared_ptr<States> states);
  ~DesktopPages();
  DesktopPages(const DesktopPages&) = delete;
  DesktopPages& operator=(const DesktopPages&) = delete;

  // A new view, before the shell's own handlers are connected to it.
  void prepare(const WindowSpec& spec, WebKitWebView* view);
  // Spell checking in the locale's languages. Loading the dictionaries takes a
  // while: start-up calls it once the main window's web processes are on their way.
  void check_spelling();

  GtkWindows& windows() { return windows_; }
  desktop::PageSettings& settings() { return *settings_; }
  // What new web processes are told of notifications, from the remembered answer.
  void update_notification_permissions();
  // Opens the files dropped on the window labelled `label` as launch files.
  void open_dropped(const std::string& label, const std::vector<std::string>& paths);
  // Sets the zoom of every window showing the same app as `label`, and keeps it.
  void zoom(const std::string& label, double level);
  // The window where the person takes answers back.
  void show_permissions(GtkWindow* parent, const std::string& app);

 private:
  GtkWindows& windows_;
  WebKitWebContext* context_;
  std::shared_ptr<desktop::PageSettings> settings_;
  std::shared_ptr<States> states_;
};

// What a view is, for the parts below.
struct PageView {
  DesktopPages* pages;
  std::string label;
  std::string app;  // the app's name, as windows and boxes show it
  std::string url;  // the page the window was made for
  bool app_window;  // the main window or a suite app window: the app's own
};

// Each part in a file of its own; PageView outlives the view.
void recover_from_page_death(WebKitWebView* view, const PageView& page);
void ask_before_permissions(WebKitWebView* view, const PageView& page);
void trim_context_menu(WebKitWebView* view, const PageView& page);
void answer_window_keys(WebKitWebView* view, const PageView& page);
void open_dropped_files(WebKitWebView* view, const PageView& page);

// The window's minimum inner size, kept within its monitor's work area.
void fit_minimum_size(GtkWindow* window, GtkWidget* view, int width, int height);

// Where a download's Save dialog starts: the person's download folder, else
// their home folder.
std::optional<std::string> download_folder();

// Whether content of another origin has loaded in the view's page (windows.cpp).
bool foreign_content_in(WebKitWebView* view);

// The key a window's zoom is remembered under: the app it shows; none for
// windows that are not the app's.
std::string zoom_key(const std::string& label);
