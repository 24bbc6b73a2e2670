// Permission requests: an app document's request is answered from what the
// person said before, or asked in a box titled with the app's name, and the
// answer kept with the app's state. A request made while content of another
// origin is in the page is refused: the webview does not say which frame asked.
// Notifications the person allowed go to the desktop's notification service
// (WebKit's own handler); navigator.permissions answers from the same memory.

#include <deque>
#include <memory>

#include "core/page_trust.h"
#include "desktop/permissions.h"
#include "shell/desktop_pages.h"

namespace {

using desktop::Permission;

// Whether the view's page is the app's own and alone: only then can a request
// be the app's.
bool app_alone(WebKitWebView* view) {
  // A view with no URI yet is not alone; foreign_content_in decides whether content of another
  // origin is present.
  const char* uri = webkit_web_view_get_uri(view);
  return uri && page_trust::is_app_document(uri) && !foreign_content_in(view);
}

// Gives the permissions a request needs, or nullopt for a type the shell does not handle, which
// on_permission_request refuses. Screen capture counts only as screen; a camera-and-microphone
// request yields both, so one answer covers the pair.
std::optional<std::vector<Permission>> kinds_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return std::vector{Permission::notifications};
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return std::vector{Permission::geolocation};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return std::vector{Permission::clipboard};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return std::vector{Permission::screen};
    std::vector<Permission> kinds;
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back(Permission::camera);
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(Permission::microphone);
    return kinds;
  }
  return std::nullopt;
}

// Most unanswered questions one view may have queued; further ones are refused at once.
constexpr std::size_t max_waiting = 8;

// The questions of one view, one box at a time.
struct Asking {
  // A copy, so the queue does not depend on the caller's PageView.
  PageView page;
  // Each queued request carries a reference taken in on_permission_request, dropped once settled.
  std::deque<std::pair<WebKitPermissionRequest*, std::vector<Permission>>> waiting;
  // True while a box of this view is open; ask_next shows no other until on_permission_answer
  // clears it.
  bool showing = false;

  // Runs when the last shared_ptr goes with the view: every request still queued is refused and
  // released, so none stays unanswered.
  ~Asking() {
    for (auto& [request, kinds] : waiting) {
      webkit_permission_request_deny(request);
      g_object_unref(request);
    }
  }
};

void settle(WebKitPermissionRequest* request, bool allowed) {
  if (allowed)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
}

// Declared ahead because on_permission_answer calls it.
void ask_next(WebKitWebView* view, const std::shared_ptr<Asking>& asking);

// All one open box needs at its answer. It holds Asking weakly, so a box outliving the view keeps
// no queue alive, and it owns one reference to request.
struct PermissionBox {
  std::weak_ptr<Asking> asking;
  WebKitWebView* view;  // alive while `asking` is
  WebKitPermissionRequest* request;
  std::vector<Permission> kinds;
};

void on_permission_answer(GtkDialog* dialog, gint response, gpointer data) {
  // Takes ownership back from the signal data, so the box is freed on every return path.
  std::unique_ptr<PermissionBox> box(static_cast<PermissionBox*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  const bool allowed = response == GTK_RESPONSE_ACCEPT;
  // Empty when the view has gone since the box opened; the answer is then neither remembered nor
  // followed by further boxes.
  std::shared_ptr<Asking> asking = box->asking.lock();
  // A box closed without an answer refuses this once and asks again next time.
  if (asking && (allowed || response == GTK_RESPONSE_REJECT)) {
    DesktopPages& pages = *asking->page.pages;
    pages.settings().remember(box->kinds, allowed);
    if (std::find(box->kinds.begin(), box->kinds.end(), Permission::notifications) != box->kinds.end())
      pages.update_notification_permissions();
  }
  // Settled even when the view is gone, so the request always gets an answer.
  settle(box->request, allowed);
  g_object_unref(box->request);
  if (!asking) return;
  asking->showing = false;
  // Dismissed: the same question, asked again meanwhile, is not put again now.
  if (response != GTK_RESPONSE_ACCEPT && response != GTK_RESPONSE_REJECT)
    std::erase_if(asking->waiting, [&](auto& waiting) {
      if (waiting.second != box->kinds) return false;
      settle(waiting.first, false);
      g_object_unref(waiting.first);
      return true;
    });
  // showing is already false here, so the next question can open.
  ask_next(box->view, asking);
}

// Settles queued requests from the front that remembered answers or a changed page now decide, and
// stops at the first needing a box or when the queue empties.
void ask_next(WebKitWebView* view, const std::shared_ptr<Asking>& asking) {
  while (!asking->showing && !asking->waiting.empty()) {
    auto [request, kinds] = asking->waiting.front();
    asking->waiting.pop_front();
    // An answer given meanwhile, or a page that changed, may settle it.
    desktop::Verdict verdict =
        desktop::decide(kinds, asking->page.pages->settings().permissions(), !app_alone(view));
    if (verdict != desktop::Verdict::ask) {
      settle(request, verdict == desktop::Verdict::allow);
      g_object_unref(request);
      continue;
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    desktop::Question question = desktop::question(asking->page.app, kinds);
    auto flags = GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), asking->page.app.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Don't Allow", GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Allow", GTK_RESPONSE_ACCEPT);
    // Enter and Escape refuse: allowing takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    // The box owns the request's reference from here; on_permission_answer frees both.
    auto* box = new PermissionBox{asking, view, request, kinds};
    g_signal_connect(dialog, "response", G_CALLBACK(on_permission_answer), box);
    // Set before presenting, so a request arriving meanwhile only queues.
    asking->showing = true;
    gtk_window_present(GTK_WINDOW(dialog));
  }
}

// Every path returns TRUE: each request is settled here or queued, so WebKit's default handler
// never runs.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto& asking = *static_cast<std::shared_ptr<Asking>*>(data);
  const bool alone = app_alone(view);
  // A copy; the lambda below uses operator[] only after count has found the key.
  std::map<Permission, bool> remembered = asking->page.pages->settings().permissions();
  // The names of cameras and microphones go with access to them; locking the
  // pointer (games, drawing) is the page's own business.
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    auto allowed = [&](Permission kind) { return remembered.count(kind) && remembered[kind]; };
    settle(request, alone && (allowed(Permission::camera) || allowed(Permission::microphone)));
    return TRUE;
  }
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    settle(request, alone);
    return TRUE;
  }
  std::optional<std::vector<Permission>> kinds = kinds_of(request);
  // A type kinds_of does not know is refused, so *kinds below is reached only when kinds holds a
  // value.
  desktop::Verdict verdict = kinds ? desktop::decide(*kinds, remembered, !alone) : desktop::Verdict::deny;
  if (verdict != desktop::Verdict::ask) {
    settle(request, verdict == desktop::Verdict::allow);
    return TRUE;
  }
  // A page asking without end gets no endless row of boxes.
  if (asking->waiting.size() >= max_waiting) {
    settle(request, false);
    return TRUE;
  }
  // The reference taken here is the one released after settle.
  asking->waiting.emplace_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)), *kinds);
  ask_next(view, asking);
  return TRUE;
}

// Answers navigator.permissions: returning FALSE leaves unknown names to WebKit; otherwise the
// query's origin must be an app document and the page the app alone, and desktop::query_state is
// told whether both hold.
gboolean on_query(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer data) {
  const auto& asking = *static_cast<std::shared_ptr<Asking>*>(data);
  std::string_view name = webkit_permission_state_query_get_name(query);
  std::optional<Permission> kind = desktop::permission_named(name);
  if (!kind) return FALSE;  // WebKit's own answer for what the shell does not ask about
  gchar* origin = webkit_security_origin_to_string(webkit_permission_state_query_get_security_origin(query));
  bool app = origin && page_trust::is_app_document(origin) && app_alone(view);
  g_free(origin);
  std::string_view state = desktop::query_state(kind, asking->page.pages->settings().permissions(), app);
  // Any state but "granted" or "denied" reads as prompt.
  webkit_permission_state_query_finish(query, state == "granted"  ? WEBKIT_PERMISSION_STATE_GRANTED
                                              : state == "denied" ? WEBKIT_PERMISSION_STATE_DENIED
                                                                  : WEBKIT_PERMISSION_STATE_PROMPT);
  return TRUE;
}

// WebKit's handler shows it through the desktop's notification service; one
// the person has taken back since the page started goes nowhere.
gboolean on_notification(WebKitWebView* view, WebKitNotification*, gpointer data) {
  const auto& asking = *static_cast<std::shared_ptr<Asking>*>(data);
  std::map<Permission, bool> remembered = asking->page.pages->settings().permissions();
  auto it = remembered.find(Permission::notifications);
  // FALSE lets WebKit's handler show it only when the app is alone and notifications are
  // remembered as allowed; TRUE swallows it.
  return !(app_alone(view) && it != remembered.end() && it->second);
}

}  // namespace

// The shared_ptr lives in the view's object data, so Asking dies with the view while open boxes
// hold only weak_ptrs; the three handlers share it.
void ask_before_permissions(WebKitWebView* view, const PageView& page) {
  auto* asking = new std::shared_ptr<Asking>(std::make_shared<Asking>(Asking{page, {}, false}));
  g_object_set_data_full(G_OBJECT(view), "orvane-asking", asking,
                         [](gpointer data) { delete static_cast<std::shared_ptr<Asking>*>(data); });
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), asking);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query), asking);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_notification), asking);
}

namespace {

// State of one permissions dialog, freed with it; each Forget button points at it.
struct Listing {
  DesktopPages* pages;
  std::string app;
  GtkWidget* rows;
};

// Declared ahead because on_forget rebuilds the list.
void fill(Listing& listing);

void on_forget(GtkButton* button, gpointer data) {
  auto* listing = static_cast<Listing*>(data);
  // The kind travels as an int stored on the button by fill.
  auto kind = static_cast<Permission>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "orvane-kind")));
  listing->pages->settings().forget(kind);
  if (kind == Permission::notifications) listing->pages->update_notification_permissions();
  // Rebuilding destroys every row, the clicked button's among them.
  fill(*listing);
}

// Rebuilds from scratch: old rows are destroyed, then one row per remembered answer in map order,
// or a single line when none.
void fill(Listing& listing) {
  GList* old = gtk_container_get_children(GTK_CONTAINER(listing.rows));
  for (GList* child = old; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(old);
  std::map<Permission, bool> remembered = listing.pages->settings().permissions();
  if (remembered.empty()) {
    std::string none = listing.app + " has no answers of yours to remember. It will ask when it needs something.";
    GtkWidget* label = gtk_label_new(none.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(GTK_BOX(listing.rows), label, FALSE, FALSE, 0);
  }
  GtkWidget* first = nullptr;
  for (const auto& [kind, allowed] : remembered) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* label = gtk_label_new(desktop::describe(kind, allowed).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* forget = gtk_button_new_with_label("Forget");
    g_object_set_data(G_OBJECT(forget), "orvane-kind", GINT_TO_POINTER(static_cast<int>(kind)));
    // &listing stays valid while the dialog lives, and the buttons die with it.
    g_signal_connect(forget, "clicked", G_CALLBACK(on_forget), &listing);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), forget, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(listing.rows), row, FALSE, FALSE, 0);
    if (!first) first = forget;
  }
  gtk_widget_show_all(listing.rows);
  // Focus goes to the first Forget, so the keyboard stays in the list after a row is removed.
  if (first) gtk_widget_grab_focus(first);
}

}  // namespace

// Builds a modal dialog whose Listing is freed when the dialog is destroyed, then fills the rows.
void DesktopPages::show_permissions(GtkWindow* parent, const std::string& app) {
  std::string title = app + " Permissions";
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title.c_str(), parent,
                                                  GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                  "_Close", GTK_RESPONSE_CLOSE, nullptr);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 18);
  gtk_box_set_spacing(GTK_BOX(content), 12);
  std::string heading = "What " + app + " remembers of your answers. Forget one to be asked again.";
  GtkWidget* intro = gtk_label_new(heading.c_str());
  gtk_label_set_xalign(GTK_LABEL(intro), 0);
  gtk_label_set_line_wrap(GTK_LABEL(intro), TRUE);
  gtk_box_pack_start(GTK_BOX(content), intro, FALSE, FALSE, 0);
  auto* listing = new Listing{this, app, gtk_box_new(GTK_ORIENTATION_VERTICAL, 6)};
  gtk_box_pack_start(GTK_BOX(content), listing->rows, FALSE, FALSE, 0);
  g_object_set_data_full(G_OBJECT(dialog), "orvane-listing", listing,
                         [](gpointer data) { delete static_cast<Listing*>(data); });
  // A fixed width lets the wrapped labels break lines instead of widening the dialog.
  gtk_widget_set_size_request(dialog, 420, -1);
  // Every response, Close or Escape alike, destroys the dialog and with it the Listing.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
  fill(*listing);
  gtk_window_present(GTK_WINDOW(dialog));
}
