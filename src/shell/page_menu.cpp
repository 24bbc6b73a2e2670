// The page's context menu, as a desktop program has it: what edits, copies and
// checks spelling stays; a browser's Back, Forward, Stop and Reload and its
// open-elsewhere and download items go (desktop/page_menu). Where the person
// has answered a permission question, "Permissions…" takes answers back.

#include "desktop/page_menu.h"
#include "shell/desktop_pages.h"

namespace {

using desktop::MenuAction;

// Puts each WebKit item under the shell's own MenuAction names, so desktop::kept_items can judge
// the menu without WebKit types; a separator is recognised before its stock action is read.
MenuAction action_of(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return MenuAction::separator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    // NO_ACTION and any stock action missing from this table (the default below) both become
    // other, so what kept_items does with other decides whether such items stay.
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION: return MenuAction::other;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK: return MenuAction::open_link;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW: return MenuAction::open_link_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: return MenuAction::download_link;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return MenuAction::copy_link;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW: return MenuAction::open_image_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK: return MenuAction::download_image;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD: return MenuAction::copy_image;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD: return MenuAction::copy_image_url;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW: return MenuAction::open_frame_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return MenuAction::go_back;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return MenuAction::go_forward;
    case WEBKIT_CONTEXT_MENU_ACTION_STOP: return MenuAction::stop;
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return MenuAction::reload;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return MenuAction::copy;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return MenuAction::cut;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return MenuAction::paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return MenuAction::paste_as_plain_text;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return MenuAction::delete_text;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return MenuAction::select_all;
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return MenuAction::input_methods;
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return MenuAction::unicode;
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return MenuAction::insert_emoji;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS: return MenuAction::spelling_guess;
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND: return MenuAction::no_guesses_found;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING: return MenuAction::ignore_spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: return MenuAction::learn_spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR: return MenuAction::ignore_grammar;
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU: return MenuAction::font_menu;
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD: return MenuAction::bold;
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC: return MenuAction::italic;
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE: return MenuAction::underline;
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE: return MenuAction::outline;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return MenuAction::inspect_element;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW: return MenuAction::open_video_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW: return MenuAction::open_audio_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD: return MenuAction::copy_video_link;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD: return MenuAction::copy_audio_link;
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS: return MenuAction::toggle_media_controls;
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP: return MenuAction::toggle_media_loop;
    case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN: return MenuAction::enter_video_fullscreen;
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY: return MenuAction::media_play;
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE: return MenuAction::media_pause;
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE: return MenuAction::media_mute;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK: return MenuAction::download_video;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return MenuAction::download_audio;
    // Items added through the API keep a name of their own, apart from other.
    case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM: return MenuAction::custom;
    default: return MenuAction::other;
  }
}

// Runs when Permissions… is chosen: finds the PageView stored on the view under "orvane-page" and
// opens the permissions dialog over the view's window, or with no parent when the view's top
// widget is not a window.
void on_permissions_item(GSimpleAction*, GVariant*, gpointer view) {
  const auto* shown = static_cast<const PageView*>(g_object_get_data(G_OBJECT(view), "orvane-page"));
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // With no "orvane-page" entry on the view, the item does nothing.
  if (shown) shown->pages->show_permissions(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, shown->app);
}

// Collects every item with its MenuAction, removes those kept_items does not list, then may append
// Permissions…; returning TRUE tells WebKit to show no menu.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  const auto& page = *static_cast<const PageView*>(data);
  // Parallel vectors, so one index from kept_items names both an item and its action.
  std::vector<WebKitContextMenuItem*> items;
  std::vector<MenuAction> actions;
  // Items are only gathered here; removing them while walking would change the GList being
  // followed.
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(item->data));
    actions.push_back(action_of(items.back()));
  }
  // kept_items gives positions in actions: if it returns {0, 2} for three items, keep becomes
  // [true, false, true] and only item 1 is removed.
  std::vector<std::size_t> kept = desktop::kept_items(actions);
  // Every index kept_items returns must be below items.size(), or keep is written out of range.
  std::vector<bool> keep(items.size(), false);
  for (std::size_t i : kept) keep[i] = true;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!keep[i]) webkit_context_menu_remove(menu, items[i]);

  // Offered only in an app window and only once some answer is remembered, since otherwise there
  // is nothing to take back.
  if (page.app_window && !page.pages->settings().permissions().empty()) {
    GSimpleAction* action = g_simple_action_new("permissions", nullptr);
    // The handler gets the view with no reference of its own; g_object_unref below drops only this
    // function's reference once the item is made.
    g_signal_connect(action, "activate", G_CALLBACK(on_permissions_item), view);
    // A separator goes in only when kept items stand above it, so Permissions… alone never sits
    // under one.
    if (!kept.empty()) webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(menu,
                               webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Permissions…", nullptr));
    g_object_unref(action);
  }
  // Nothing left to offer: no menu at all, rather than an empty one.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

// page is passed by address, not copied, so it must outlive the view's context-menu handler;
// const_cast only fits it to gpointer.
void trim_context_menu(WebKitWebView* view, const PageView& page) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), const_cast<PageView*>(&page));
}
