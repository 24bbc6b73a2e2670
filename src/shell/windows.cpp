#include "shell/windows.h"

#include <algorithm>
#include <cstdint>
#include <gdk/gdkwayland.h>

#include <deque>

#include "core/app_window.h"
#include "core/page_trust.h"
#include "protocol/content.h"
#include "shell/channel.h"
#include "shell/desktop_pages.h"
#include "shell/dialogs.h"
#include "shell/x11_monitors.h"

namespace {

struct Bound {
  GtkWindows* self;
  std::string label;
};

// How long a page may take to agree to close before its window closes anyway:
// a page whose script hangs never answers.
constexpr guint close_answer_ms = 3000;

// For app authors: WebKit's developer tools in every window.
bool inspector_wanted() {
  const char* value = g_getenv("ORVANE_DESKTOP_INSPECTOR");
  return value && std::string_view(value) == "1";
}

// The developer tools' usual keys: Ctrl+Shift+I and F12.
gboolean on_inspector_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  const guint key = gdk_keyval_to_lower(event->keyval);
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool asked = key == GDK_KEY_F12 ? modifiers == 0
                                        : key == GDK_KEY_i && modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (!asked) return FALSE;
  webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)));
  return TRUE;
}

// A popup's inner size when the page asks for none.
constexpr int popup_width = 800;
constexpr int popup_height = 600;

void add_page_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

Rect physical_area(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

}  // namespace

GtkWindows::GtkWindows(GtkApplication* app, WebKitWebContext* context, UrlOpener& opener,
                       std::optional<std::filesystem::path> config_folder)
    : app_(app),
      context_(context),
      opener_(opener),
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
  // The window-state plugin: only the main window's frame is remembered.
  subscribe([this](const std::string& label, WindowEvent event) {
    if (label == "main" && (event == WindowEvent::moved || event == WindowEvent::resized))
      main_save_.on_move_or_resize();
  });
}

GtkWindows::~GtkWindows() {
  if (preloaded_) g_object_unref(preloaded_->second);
}

WebKitWebView* GtkWindows::make_view(const WindowSpec& spec) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (spec.command_channel && channel_) channel_->attach(manager);
  for (const std::string& source : spec.startup_scripts) add_page_script(manager, source);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  if (!view) return nullptr;

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, spec.script_windows);
  if (inspector_wanted()) webkit_settings_set_enable_developer_extras(settings, TRUE);
  if (view_hook_) view_hook_(spec, view);
  return view;
}

void GtkWindows::watch_view(WebKitWebView* view) {
  if (channel_) channel_->attach_view(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

WebKitWebView* GtkWindows::preload(const WindowSpec& spec) {
  if (preloaded_) g_object_unref(preloaded_->second);
  preloaded_.reset();
  WebKitWebView* view = make_view(spec);
  if (!view) return nullptr;
  // Ours until a window takes it. What the page sends meanwhile waits for the
  // main loop, which runs only once set-up has made its window.
  g_object_ref_sink(view);
  watch_view(view);
  webkit_web_view_load_uri(view, spec.url.c_str());
  preloaded_.emplace(spec, view);
  return view;
}

WebKitWebView* GtkWindows::take_preloaded(const WindowSpec& spec) {
  if (!preloaded_) return nullptr;
  auto [made, view] = std::move(*preloaded_);
  preloaded_.reset();
  if (same_view(made, spec)) return view;
  // Another page, or the same page made otherwise: it goes, web process and all.
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  return nullptr;
}

Status GtkWindows::create(const WindowSpec& spec) {
  if (windows_.count(spec.label)) return Error{"a window labelled " + spec.label + " already exists"};

  WebKitWebView* preloaded = take_preloaded(spec);
  WebKitWebView* view = preloaded ? preloaded : make_view(spec);
  if (!view) return Error{"the webview could not be created"};

  ShellWindow& shown = add_window(spec, view);
  if (!preloaded) watch_view(view);
  if (spec.label == "main") restore_main(shown);
  if (!preloaded) webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(GTK_WIDGET(shown.window));
  // The window holds it now.
  if (preloaded) g_object_unref(preloaded);
  return ok_status();
}

void GtkWindows::connect_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
}

ShellWindow& GtkWindows::add_window(const WindowSpec& spec, WebKitWebView* view) {
  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.x && spec.y) {
    // A remembered place is in device pixels; GTK places by its own units.
    int scale = spec.physical_position ? std::max(gtk_widget_get_scale_factor(window), 1) : 1;
    gtk_window_move(GTK_WINDOW(window), *spec.x / scale, *spec.y / scale);
  }
  fit_minimum_size(GTK_WINDOW(window), GTK_WIDGET(view), spec.min_width, spec.min_height);
  if (!spec.resizable) {
    // GTK sizes a window that cannot be resized by its content's request, not
    // by the default size.
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  }
  if (ShellWindow* parent = spec.parent.empty() ? nullptr : find(spec.parent))
    gtk_window_set_transient_for(GTK_WINDOW(window), parent->window);
  if (spec.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto entry = std::make_unique<ShellWindow>();
  entry->label = spec.label;
  entry->title = spec.title;
  entry->window = GTK_WINDOW(window);
  entry->view = view;
  entry->channel = spec.command_channel;
  entry->normal.width = spec.width;
  entry->normal.height = spec.height;
  ShellWindow& shown = *entry;
  windows_[spec.label] = std::move(entry);
  {
    std::lock_guard lock(labels_lock_);
    labels_.insert(spec.label);
  }

  auto bind = [this, &spec](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(
        instance, signal, callback, new Bound{this, spec.label},
        [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags(0));
  };
  bind(window, "configure-event", G_CALLBACK(on_configure));
  bind(window, "window-state-event", G_CALLBACK(on_window_state));
  bind(window, "destroy", G_CALLBACK(on_destroy));
  bind(window, "delete-event", G_CALLBACK(on_delete));
  bind(window, "focus-in-event", G_CALLBACK(on_focus_in));
  connect_script_dialogs(view, [this, label = spec.label](LeavePage answer) {
    on_leave_question(label, static_cast<int>(answer));
  });
  bind(view, "close", G_CALLBACK(on_page_close));
  if (inspector_wanted()) g_signal_connect(window, "key-press-event", G_CALLBACK(on_inspector_key), view);
  if (spec.app_handlers) {
    connect_navigation_policy(view);
    bind(view, "create", G_CALLBACK(on_create));
  }
  bind(view, "notify::title", G_CALLBACK(on_title));

  if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
  return shown;
}

namespace {

bool is_web_address(std::string_view uri) {
  auto starts = [uri](std::string_view prefix) {
    return uri.size() >= prefix.size() && g_ascii_strncasecmp(uri.data(), prefix.data(), prefix.size()) == 0;
  };
  return starts("http:") || starts("https:");
}

bool is_followed_by_person(WebKitNavigationType type) {
  return type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
         type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
}

// What a view knows of its current page: whether foreign content has loaded in
// a frame of it, and who asked for the addresses it is loading (the answer and
// the download come later, without saying).
struct ViewTrust {
  bool foreign_frames = false;
  std::deque<std::pair<std::string, AskedFacts>> asked;
};

constexpr std::size_t asked_kept = 32;

ViewTrust& trust_of(WebKitWebView* view) {
  auto* trust = static_cast<ViewTrust*>(g_object_get_data(G_OBJECT(view), "orvane-trust"));
  if (!trust) {
    trust = new ViewTrust;
    g_object_set_data_full(G_OBJECT(view), "orvane-trust", trust,
                           [](gpointer data) { delete static_cast<ViewTrust*>(data); });
  }
  return *trust;
}

std::optional<std::string> referrer_of(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

// The facts of a navigation or window request, remembered for its answer. The
// move views `uri`, which must outlive it.
page_trust::Move move_of(WebKitWebView* view, WebKitNavigationAction* action, std::string_view uri) {
  ViewTrust& trust = trust_of(view);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  AskedFacts facts{page_trust::requester_of(uri, referrer_of(request), trust.foreign_frames),
                   static_cast<bool>(webkit_navigation_action_is_user_gesture(action))};
  trust.asked.emplace_back(std::string(uri), facts);
  if (trust.asked.size() > asked_kept) trust.asked.pop_front();
  return page_trust::Move{uri, facts.requester, facts.gesture,
                          is_followed_by_person(webkit_navigation_action_get_navigation_type(action))};
}

page_trust::Move recalled(WebKitWebView* view, std::string_view uri, const std::optional<std::string>& referrer) {
  AskedFacts facts = asked_for(view, std::string(uri), referrer);
  return page_trust::Move{uri, facts.requester, facts.gesture};
}

}  // namespace

bool foreign_content_in(WebKitWebView* view) { return trust_of(view).foreign_frames; }

AskedFacts asked_for(WebKitWebView* view, const std::string& uri, const std::optional<std::string>& referrer) {
  if (!view) return {page_trust::requester_of(uri, referrer, true), false};
  ViewTrust& trust = trust_of(view);
  for (auto it = trust.asked.rbegin(); it != trust.asked.rend(); ++it)
    if (it->first == uri) return it->second;
  return {page_trust::requester_of(uri, referrer, trust.foreign_frames), false};
}

gboolean GtkWindows::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindows*>(data);
  auto apply = [self, decision](const page_trust::Answer& answer, const page_trust::Move& move) -> gboolean {
    if (answer.proceed) return FALSE;
    if (answer.hand_off) (void)self->opener_.open(std::string(move.url));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  };
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) return FALSE;
    // Only now does WebKit say whether the load is the window's own page.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      if (page_trust::is_foreign_frame(uri)) trust_of(view).foreign_frames = true;
      return FALSE;
    }
    std::optional<std::string> canonical = protocol::canonical_app_address(uri);
    // A folder's page with its slash, so that its relative URLs name its files.
    if (auto site = !canonical && self->states_ ? self->states_->get<protocol::Site>() : nullptr)
      canonical = protocol::folder_address(*site, uri);
    if (canonical) {
      // The app is one origin: another form of its address would be a page
      // that can neither call the shell nor share the app's storage.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view, canonical->c_str());
      return TRUE;
    }
    page_trust::Move move = recalled(view, uri, referrer_of(request));
    return apply(page_trust::decide_top_document(move), move);
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return FALSE;
  // A navigation may be an inner frame's, and this decision does not say
  // which; a web address that is not a link or a form waits for its answer,
  // above, where WebKit says whether it is the window's own page.
  page_trust::Move move = move_of(view, action, uri);
  return apply(type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? page_trust::decide_navigation(move)
                                                                     : page_trust::decide_new_window(move),
               move);
}

gboolean GtkWindows::on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                    gpointer data) {
  auto* self = static_cast<GtkWindows*>(data);
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return TRUE;
  // A web address the window's page was sent to that never answered: no error
  // page in place of the app; the browser gets it, as if it had answered.
  if (event == WEBKIT_LOAD_STARTED && uri && is_web_address(uri) &&
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    page_trust::Move move = recalled(view, uri, std::nullopt);
    if (page_trust::decide_top_document(move).hand_off) (void)self->opener_.open(std::string(move.url));
    return TRUE;
  }
  return FALSE;
}

void GtkWindows::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: no frames yet, and what was asked for is answered.
  ViewTrust& trust = trust_of(view);
  trust.foreign_frames = false;
  trust.asked.clear();
}

GtkWidget* GtkWindows::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  GtkWindows* self = bound->self;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // window.open() with no address opens a blank page.
  std::string url = uri && *uri ? uri : "about:blank";
  // Only the app opens shell windows, and only for its own documents.
  page_trust::Move move = move_of(view, action, url);
  page_trust::Answer answer = page_trust::decide_new_window(move);
  if (!answer.proceed) {
    if (answer.hand_off) (void)self->opener_.open(std::string(move.url));
    return nullptr;
  }
  ShellWindow* opener = self->find(bound->label);

  // A related view shares the opener's web process, so window.open gets a live
  // handle. It also shares the opener's start-up scripts (WebKit gives it the
  // opener's content manager whatever is asked). The popup is no channel window:
  // a page with an opener gets no invoke function, and the shell refuses any
  // call that comes from this view all the same.
  auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  if (!popup) return nullptr;
  if (inspector_wanted()) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(popup), TRUE);
  self->connect_navigation_policy(popup);
  if (self->channel_) self->channel_->attach_view(popup);
  g_signal_connect(popup, "load-changed", G_CALLBACK(on_load_changed), self);

  auto* request = new PopupRequest;
  request->spec.label = next_popup_label();
  request->spec.url = url;
  request->spec.title = opener ? opener->title : std::string();
  request->spec.command_channel = false;
  if (self->view_hook_) self->view_hook_(request->spec, popup);
  g_signal_connect_data(popup, "ready-to-show", G_CALLBACK(on_popup_ready), new Bound{self, request->spec.label},
                        [](gpointer p, GClosure*) { delete static_cast<Bound*>(p); }, GConnectFlags(0));
  g_object_set_data_full(G_OBJECT(popup), "orvane-popup", request,
                         [](gpointer p) { delete static_cast<PopupRequest*>(p); });

  // What the page asked for: WebKit writes the requested features into the new
  // view's properties right after this handler returns, and only the fields
  // given. Later it overwrites them with its own guess (100 by 100 for a link,
  // the opener's size for window.open with no features), so only that first
  // write is the request.
  g_signal_connect(webkit_web_view_get_window_properties(popup), "notify", G_CALLBACK(on_popup_property), request);
  g_idle_add_full(
      G_PRIORITY_HIGH, [](gpointer made) -> gboolean {
        if (auto* asked = static_cast<PopupRequest*>(g_object_get_data(G_OBJECT(made), "orvane-popup")))
          asked->settled = true;
        return G_SOURCE_REMOVE;
      },
      g_object_ref(popup), g_object_unref);
  return GTK_WIDGET(popup);
}

void GtkWindows::on_popup_property(GObject* properties, GParamSpec* property, gpointer data) {
  auto* request = static_cast<PopupRequest*>(data);
  if (request->settled) return;
  // The features are written geometry first: any other property ends them.
  if (std::string_view(property->name) == "geometry")
    webkit_window_properties_get_geometry(WEBKIT_WINDOW_PROPERTIES(properties), &request->asked);
  request->settled = true;
}

void GtkWindows::on_popup_ready(WebKitWebView* view, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  auto* requested = static_cast<PopupRequest*>(g_object_get_data(G_OBJECT(view), "orvane-popup"));
  if (!requested || bound->self->exists(requested->spec.label)) return;
  WindowSpec spec = requested->spec;
  const GdkRectangle& asked = requested->asked;
  spec.width = asked.width > 0 ? asked.width : popup_width;
  spec.height = asked.height > 0 ? asked.height : popup_height;
  // An unasked coordinate reads 0 too: a popup asked for at exactly (0, 0) is
  // placed by the window manager like one asked for nowhere.
  if (asked.x != 0 || asked.y != 0) {
    spec.x = asked.x;
    spec.y = asked.y;
  }
  ShellWindow& popup = bound->self->add_window(spec, view);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), popup.window);
  gtk_widget_show_all(GTK_WIDGET(popup.window));
  bound->self->place(popup);
}

void GtkWindows::place(ShellWindow& popup) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(popup.window));
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(popup.window));
  auto physical = [scale](const GdkRectangle& r) { return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale}; };
  auto monitor_of = [&](GtkWindow* window) -> std::optional<Rect> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    return physical(area);
  };

  GdkRectangle frame;
  gtk_window_get_position(popup.window, &frame.x, &frame.y);
  gtk_window_get_size(popup.window, &frame.width, &frame.height);
  std::vector<Rect> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    monitors.push_back(physical(area));
  }
  ShellWindow* main = find("main");
  std::optional<Rect> placed =
      place_popup(physical(frame), monitors, main ? monitor_of(main->window) : std::nullopt, monitor_of(popup.window));
  if (!placed) return;
  gtk_window_resize(popup.window, placed->width / scale, placed->height / scale);
  gtk_window_move(popup.window, placed->x / scale, placed->y / scale);
}

void GtkWindows::on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  ShellWindow* entry = bound->self->find(bound->label);
  const char* title = webkit_web_view_get_title(view);
  if (!entry || !title || !*title) return;
  gtk_window_set_title(entry->window, title);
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
  // Wayland never tells a window where it is (every position reads 0, 0): the
  // last known one stays, for the next session that can place windows.
  if (!GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(entry.window))))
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

void GtkWindows::emit(const std::string& label, WindowEvent event) {
  // A listener may open or close windows: walk a copy.
  std::vector<WindowListener> listeners = listeners_;
  for (const WindowListener& listener : listeners) listener(label, event);
}

gboolean GtkWindows::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  ShellWindow* entry = bound->self->find(bound->label);
  if (!entry) return FALSE;
  bound->self->track_geometry(*entry);
  GdkRectangle now{event->x, event->y, event->width, event->height};
  GdkRectangle before = entry->last;
  entry->last = now;
  std::string label = entry->label;
  if (now.x != before.x || now.y != before.y) bound->self->emit(label, WindowEvent::moved);
  if (now.width != before.width || now.height != before.height) bound->self->emit(label, WindowEvent::resized);
  return FALSE;
}

gboolean GtkWindows::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  GtkWindows* self = bound->self;
  ShellWindow* entry = self->find(bound->label);
  if (!entry) return FALSE;
  switch (entry->closing) {
    case ShellWindow::Closing::asked:
      // Asked again before the page answered: the person means it.
      self->close_now(bound->label);
      return TRUE;
    case ShellWindow::Closing::person_asked:
      return TRUE;  // the page's question is up and decides
    case ShellWindow::Closing::no:
      break;
  }
  entry->closing = ShellWindow::Closing::asked;
  entry->close_timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, close_answer_ms,
      [](gpointer pending) -> gboolean {
        auto* late = static_cast<Bound*>(pending);
        if (ShellWindow* waiting = late->self->find(late->label)) {
          waiting->close_timeout = 0;
          if (waiting->closing == ShellWindow::Closing::asked) late->self->close_now(late->label);
        }
        return G_SOURCE_REMOVE;
      },
      new Bound{self, bound->label}, [](gpointer pending) { delete static_cast<Bound*>(pending); });
  // The page's beforeunload runs; "close" follows when it lets the window go.
  webkit_web_view_try_close(entry->view);
  return TRUE;
}

void GtkWindows::on_page_close(WebKitWebView*, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  ShellWindow* entry = bound->self->find(bound->label);
  // A page's own window.close() keeps doing what it did before.
  if (!entry || entry->closing == ShellWindow::Closing::no) return;
  // Not within WebKit's own signal: the view goes with its window.
  auto* later = new Bound{bound->self, bound->label};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer pending) -> gboolean {
        auto* go = static_cast<Bound*>(pending);
        go->self->close_now(go->label);
        return G_SOURCE_REMOVE;
      },
      later, [](gpointer pending) { delete static_cast<Bound*>(pending); });
}

void GtkWindows::on_leave_question(const std::string& label, int answer) {
  ShellWindow* entry = find(label);
  if (!entry || entry->closing == ShellWindow::Closing::no) return;
  switch (static_cast<LeavePage>(answer)) {
    case LeavePage::asked:
      // The person answers now, in their own time.
      entry->closing = ShellWindow::Closing::person_asked;
      if (entry->close_timeout) g_source_remove(entry->close_timeout);
      entry->close_timeout = 0;
      break;
    case LeavePage::stayed:
      entry->closing = ShellWindow::Closing::no;
      break;
    case LeavePage::left:
      break;  // "close" follows
  }
}

void GtkWindows::close_now(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return;
  if (entry->close_timeout) g_source_remove(entry->close_timeout);
  entry->close_timeout = 0;
  emit(label, WindowEvent::close_requested);
  // The listener may have closed it already.
  if ((entry = find(label))) gtk_widget_destroy(GTK_WIDGET(entry->window));
}

gboolean GtkWindows::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  bound->self->emit(bound->label, WindowEvent::focused);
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
  std::string label = bound->label;
  if (ShellWindow* entry = bound->self->find(label); entry && entry->close_timeout)
    g_source_remove(entry->close_timeout);
  bound->self->windows_.erase(label);
  {
    std::lock_guard lock(bound->self->labels_lock_);
    bound->self->labels_.erase(label);
  }
  bound->self->emit(label, WindowEvent::destroyed);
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

std::vector<std::string> GtkWindows::window_labels() {
  std::lock_guard lock(labels_lock_);
  return {labels_.begin(), labels_.end()};
}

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

void GtkWindows::present(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return;
  gtk_window_deiconify(entry->window);
  gtk_window_present_with_time(entry->window, GDK_CURRENT_TIME);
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

Status GtkWindows::focus(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return Error{"no window labelled " + label};
  gtk_window_deiconify(entry->window);
  gtk_widget_show(GTK_WIDGET(entry->window));
  // With no time given GTK uses the last user time it saw, which the window
  // manager's focus-stealing prevention accepts.
  gtk_window_present_with_time(entry->window, GDK_CURRENT_TIME);
  return ok_status();
}

std::optional<std::vector<Rect>> GtkWindows::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  if (auto from_server = x11_monitors(display)) return from_server;
  std::vector<Rect> out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(physical_area(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<Point> GtkWindows::outer_position(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry || !gtk_widget_get_realized(GTK_WIDGET(entry->window))) return std::nullopt;
  // The frame's corner, the point gtk_window_move places again.
  int x = 0, y = 0;
  gtk_window_get_position(entry->window, &x, &y);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry->window));
  return Point{x * scale, y * scale};
}

std::optional<Size> GtkWindows::content_size(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry || !gtk_widget_get_realized(GTK_WIDGET(entry->window))) return std::nullopt;
  // The size gtk_window_set_default_size gives back: the window without the
  // window manager's frame.
  int width = 0, height = 0;
  gtk_window_get_size(entry->window, &width, &height);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry->window));
  return Size{width * scale, height * scale};
}

std::optional<double> GtkWindows::scale_factor(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(entry->window)));
}

std::optional<bool> GtkWindows::is_maximized(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return std::nullopt;
  return static_cast<bool>(gtk_window_is_maximized(entry->window));
}

std::optional<bool> GtkWindows::is_focused(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return std::nullopt;
  return static_cast<bool>(gtk_window_is_active(entry->window));
}

std::optional<std::string> GtkWindows::title(const std::string& label) {
  ShellWindow* entry = find(label);
  if (!entry) return std::nullopt;
  const char* text = gtk_window_get_title(entry->window);
  if (!text) return std::nullopt;
  return std::string(text);
}
