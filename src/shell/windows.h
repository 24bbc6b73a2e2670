#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/platform.h"
#include "core/state.h"
#include "core/window_state.h"

#include "core/page_trust.h"

class Channel;

// Who asked a view for an address, and whether the person did, as far as the
// view can tell (see page_trust::requester_of).
struct AskedFacts {
  page_trust::Requester requester = page_trust::Requester::foreign;
  bool gesture = false;
};
AskedFacts asked_for(WebKitWebView* view, const std::string& uri, const std::optional<std::string>& referrer);

// One window of the shell, kept by label while it exists.
struct ShellWindow {
  std::string label;
  std::string title;  // as given to the recipe; popups copy it
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool channel = false;  // the page may call commands
  bool fullscreen = false;
  bool maximized = false;
  WindowFrame normal;  // last frame while neither maximized nor fullscreen
  GdkRectangle last{0, 0, 0, 0};  // as of the last configure event
  // Closing goes through the page: asked (its answer awaited, a second request
  // or the timeout closes anyway), then the person's answer if the page asks.
  enum class Closing { no, asked, person_asked } closing = Closing::no;
  guint close_timeout = 0;
};

// A popup between the page's request and its first showing.
struct PopupRequest {
  WindowSpec spec;
  GdkRectangle asked{0, 0, 0, 0};  // the requested features; 0 where none was given
  bool settled = false;
};

class GtkWindows final : public Windows {
 public:
  GtkWindows(GtkApplication* app, WebKitWebContext* context, UrlOpener& opener,
             std::optional<std::filesystem::path> config_folder);
  ~GtkWindows() override;

  void set_channel(Channel* channel) { channel_ = channel; }
  // Called with every view the shell makes, before its own handlers.
  using ViewHook = std::function<void(const WindowSpec&, WebKitWebView*)>;
  void set_view_hook(ViewHook hook) { view_hook_ = std::move(hook); }
  // Where the content folder is found once set-up has made it.
  void set_states(std::shared_ptr<States> states) { states_ = std::move(states); }

  void subscribe(WindowListener listener) override { listeners_.push_back(std::move(listener)); }
  // Makes the view of the window `spec` describes and starts its page's load,
  // before the window itself: the next create() takes that view when it
  // describes the same view (same_view) and drops it otherwise. The view, none
  // when it could not be made.
  WebKitWebView* preload(const WindowSpec& spec);
  Status create(const WindowSpec& spec) override;
  bool exists(const std::string& label) override;
  Result<bool> is_fullscreen(const std::string& label) override;
  void set_fullscreen(const std::string& label, bool on) override;
  void close(const std::string& label) override;
  void present(const std::string& label) override;
  void evaluate_script(const std::string& label, std::string script) override;
  // Safe from any thread: a copy kept beside the UI-thread registry.
  std::vector<std::string> window_labels() override;
  Status focus(const std::string& label) override;
  std::optional<std::vector<Rect>> monitors() override;
  std::optional<Point> outer_position(const std::string& label) override;
  std::optional<Size> content_size(const std::string& label) override;
  std::optional<double> scale_factor(const std::string& label) override;
  std::optional<bool> is_maximized(const std::string& label) override;
  std::optional<bool> is_focused(const std::string& label) override;
  std::optional<std::string> title(const std::string& label) override;

  ShellWindow* find(const std::string& label);
  const std::map<std::string, std::unique_ptr<ShellWindow>>& all() const { return windows_; }
  // Empty when the view is not one of the shell's windows.
  std::string label_of(WebKitWebView* view);

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_page_close(WebKitWebView* view, gpointer data);
  static gboolean on_focus_in(GtkWidget* widget, GdkEventFocus* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
  static void on_popup_ready(WebKitWebView* view, gpointer data);
  static void on_popup_property(GObject* properties, GParamSpec* property, gpointer data);
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer data);

  // A new view with the spec's start-up scripts and settings; floating.
  WebKitWebView* make_view(const WindowSpec& spec);
  // What every view of ours is watched for, before its first load.
  void watch_view(WebKitWebView* view);
  // The preloaded view when it serves `spec` (a reference for the caller), else
  // none; either way nothing stays preloaded.
  WebKitWebView* take_preloaded(const WindowSpec& spec);
  ShellWindow& add_window(const WindowSpec& spec, WebKitWebView* view);
  // Foreign addresses go to the default browser: app windows and their popups.
  void connect_navigation_policy(WebKitWebView* view);
  void place(ShellWindow& popup);

  void restore_main(ShellWindow& entry);
  void save_main();
  void track_geometry(ShellWindow& entry);
  void emit(const std::string& label, WindowEvent event);
  void close_now(const std::string& label);
  void on_leave_question(const std::string& label, int answer);

  GtkApplication* app_;
  WebKitWebContext* context_;
  UrlOpener& opener_;
  Channel* channel_ = nullptr;
  ViewHook view_hook_;
  std::shared_ptr<States> states_;
  std::map<std::string, std::unique_ptr<ShellWindow>> windows_;
  std::optional<std::pair<WindowSpec, WebKitWebView*>> preloaded_;
  std::mutex labels_lock_;
  std::set<std::string> labels_;
  std::vector<WindowListener> listeners_;
  std::optional<std::filesystem::path> state_file_;
  DebouncedSave main_save_;
};
