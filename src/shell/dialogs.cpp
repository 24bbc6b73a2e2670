/*
 * Shows a page's alert, confirm and beforeunload questions and the shell's own message and
 * progress boxes as GTK dialogs. No box blocks the main loop: the state a box needs travels on the
 * heap with its response handler, which frees it when the person answers. Calls from other threads
 * reach the UI thread through g_main_context_invoke on the default context, and ask then blocks
 * its caller on a condition variable until the box's response reports back. Progress updates are
 * throttled by a remembered step and text kept under a mutex, and the single progress window is
 * built on first use and forgotten when it is destroyed.
 */
#include "shell/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/windows.h"

namespace {

using LeaveListener = std::function<void(LeavePage)>;

// Heap state for one open script box, owned by its response handler; the dialog reference taken in
// on_script_dialog is released there.
struct Asked {
  WebKitScriptDialog* dialog;
  LeaveListener on_leave;  // for a beforeunload question
};

// Answers the page once the box closes. Only OK or Accept count as yes, so Cancel, Stay, Escape or
// closing the window all answer no. The box is destroyed before the listener hears left or stayed,
// and the WebKit dialog is closed and unreferenced last, which lets the waiting page carry on.
void on_response(GtkDialog* box, gint response, gpointer data) {
  std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
  WebKitScriptDialog* dialog = asked->dialog;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, yes);
  gtk_widget_destroy(GTK_WIDGET(box));
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM && asked->on_leave)
    asked->on_leave(yes ? LeavePage::left : LeavePage::stayed);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
}

// The page's question before it is left: its own text is not shown (browsers
// stopped showing it, so pages rely on the standard one).
GtkWidget* leave_box(GtkWindow* parent) {
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Leave this page?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "Changes you made may not be saved.");
  gtk_dialog_add_button(GTK_DIALOG(box), "_Stay", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(box), "_Leave", GTK_RESPONSE_ACCEPT);
  // Enter and Escape keep the work.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_REJECT);
  return box;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const LeaveListener& on_leave = *static_cast<LeaveListener*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    GtkWidget* box = leave_box(parent);
    // The box carries its window's title, so the question reads as the app's own.
    if (parent) gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(parent));
    webkit_script_dialog_ref(dialog);
    // The Asked holds its own copy of the listener, so it still works if the view's handler is
    // disconnected before the person answers.
    g_signal_connect(box, "response", G_CALLBACK(on_response), (new Asked{dialog, on_leave}));
    gtk_widget_show(box);
    // Reported after the box is shown and before any response can arrive, so asked comes before
    // stayed or left for the same question.
    if (on_leave) on_leave(LeavePage::asked);
    return TRUE;
  }
  // Prompts and any other kind return FALSE, which leaves them to WebKit's default handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;

  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's message goes through "%s", so a percent sign in it is shown as written instead of
  // being read as a format.
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  if (parent) gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(parent));
  // Answered later, from the box's response; the page waits until then.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_response), (new Asked{dialog, {}}));
  gtk_widget_show(box);
  return TRUE;
}

}  // namespace

// The listener lives on the heap for as long as the connection does: the closure's destroy notify
// deletes it when the handler is disconnected or the view is finalised.
void connect_script_dialogs(WebKitWebView* view, std::function<void(LeavePage)> on_leave) {
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(on_script_dialog), new LeaveListener(std::move(on_leave)),
      [](gpointer data, GClosure*) { delete static_cast<LeaveListener*>(data); }, GConnectFlags(0));
}

namespace {

// One shell message box, carried from the calling thread to the UI thread and freed by its
// response handler.
struct Box {
  GtkWindows* windows;
  std::string title;
  std::string text;
  std::string accept;  // empty: a message with one OK button
  std::string reject;
  std::function<void(bool)> done;
};

// Only the accept button answers yes; Reject, Escape or closing the window all report false. For
// inform there is no callback to call.
void on_box_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Box> box(static_cast<Box*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (box->done) box->done(response == GTK_RESPONSE_ACCEPT);
}

// Runs on the UI thread. An empty accept label gives an info box with GTK's own OK button;
// otherwise reject is added first and accept is made the default, so Enter accepts. The Box is not
// freed here: ownership passes to on_box_response.
gboolean show_box(gpointer data) {
  auto* box = static_cast<Box*>(data);
  // With no main window the box has no parent to be tied to.
  ShellWindow* main = box->windows->find("main");
  GtkWindow* parent = main ? main->window : nullptr;
  bool question = !box->accept.empty();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             question ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", box->text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box->title.c_str());
  if (question) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), box->reject.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), box->accept.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_box_response), box);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

// Returns at once; the box is shown on the UI thread and nothing waits for it.
void GtkMessageBoxes::inform(const std::string& title, const std::string& text) {
  g_main_context_invoke(nullptr, show_box, new Box{&windows_, title, text, {}, {}, {}});
}

// Blocks the calling thread until the person answers the box.
bool GtkMessageBoxes::ask(const std::string& title, const std::string& text, const std::string& accept,
                          const std::string& reject) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool yes = false;
  };
  // Shared with the done callback, so the state outlives whichever side finishes last.
  auto wait = std::make_shared<Wait>();
  auto done = [wait](bool yes) {
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->yes = yes;
    wait->answered.notify_all();
  };
  g_main_context_invoke(nullptr, show_box, new Box{&windows_, title, text, accept, reject, done});
  std::unique_lock lock(wait->mutex);
  // The predicate covers spurious wakeups and an answer that arrives before the wait begins.
  wait->answered.wait(lock, [&] { return wait->done; });
  return wait->yes;
}

void GtkMessageBoxes::progress(const std::string& title, const std::string& text, double fraction) {
  // Whole percent, truncated and capped at 100, or -1 for an unknown amount, which is shown as a
  // pulse: 0.4567 gives 45, 1.7 gives 100 and -0.5 gives -1.
  int step = fraction < 0 ? -1 : static_cast<int>(std::min(fraction, 1.0) * 100);
  {
    std::lock_guard lock(shown_mutex_);
    // A repeat of the last step and text posts nothing; the title is not part of the comparison.
    if (step == shown_step_ && text == shown_text_) return;
    shown_step_ = step;
    shown_text_ = text;
  }
  struct Update {
    GtkMessageBoxes* boxes;
    std::string title, text;
    int step;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Update> update(static_cast<Update*>(data));
        GtkMessageBoxes& b = *update->boxes;
        // The window is built on first use and again after it has been destroyed, because the
        // destroy handler below clears the pointer.
        if (!b.progress_window_) {
          ShellWindow* main = b.windows_.find("main");
          b.progress_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
          GtkWindow* window = GTK_WINDOW(b.progress_window_);
          if (main) gtk_window_set_transient_for(window, main->window);
          gtk_window_set_destroy_with_parent(window, TRUE);
          // There is no close button: the window goes away through progress_done or together with
          // its parent.
          gtk_window_set_deletable(window, FALSE);
          gtk_window_set_resizable(window, FALSE);
          gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
          gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
          GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
          gtk_container_set_border_width(GTK_CONTAINER(column), 18);
          b.progress_label_ = gtk_label_new("");
          gtk_label_set_xalign(GTK_LABEL(b.progress_label_), 0);
          b.progress_bar_ = gtk_progress_bar_new();
          gtk_widget_set_size_request(b.progress_bar_, 360, -1);
          gtk_container_add(GTK_CONTAINER(column), b.progress_label_);
          gtk_container_add(GTK_CONTAINER(column), b.progress_bar_);
          gtk_container_add(GTK_CONTAINER(b.progress_window_), column);
          g_signal_connect(b.progress_window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* owner = static_cast<GtkMessageBoxes*>(self);
                             owner->progress_window_ = nullptr;
                           }),
                           &b);
        }
        gtk_window_set_title(GTK_WINDOW(b.progress_window_), update->title.c_str());
        gtk_label_set_text(GTK_LABEL(b.progress_label_), update->text.c_str());
        // Because repeats are dropped, an unknown-amount pulse advances only when the text
        // changes.
        if (update->step < 0) {
          gtk_progress_bar_pulse(GTK_PROGRESS_BAR(b.progress_bar_));
        } else {
          gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(b.progress_bar_), update->step / 100.0);
        }
        gtk_widget_show_all(b.progress_window_);
        return G_SOURCE_REMOVE;
      },
      new Update{this, title, text, step});
}

// Sets the remembered step to -2, a value progress never produces, so the next progress call is
// always shown, even with the same text.
void GtkMessageBoxes::progress_done() {
  {
    std::lock_guard lock(shown_mutex_);
    shown_step_ = -2;
    shown_text_.clear();
  }
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<GtkMessageBoxes*>(data);
        // Destroying the window runs its destroy handler, which clears progress_window_, so a
        // later progress call builds a fresh one.
        if (b->progress_window_) gtk_widget_destroy(b->progress_window_);
        return G_SOURCE_REMOVE;
      },
      this);
}
