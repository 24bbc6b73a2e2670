// Events the shell sends a page as user messages, run in its main frame.
//
// Only the UI process can send a page a message, so the one check left is
// whose document the main frame holds now: a navigation may have replaced the
// app's page by then.

#include "webext/page_messages.h"

#include <string>

#include "webext/channel_messages.h"

namespace {

std::string events_origin;
// The origin is read where the page's scripts cannot reach: in the page world
// they could redefine window.origin.
WebKitScriptWorld* check_world = nullptr;

bool has_app_origin(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, check_world);
  if (!context) return false;
  JSCValue* value = jsc_context_evaluate(context, "window.origin", -1);
  bool same = false;
  if (value && jsc_value_is_string(value)) {
    char* origin = jsc_value_to_string(value);
    same = origin && events_origin == origin;
    g_free(origin);
  }
  if (value) g_object_unref(value);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(context);
  return same;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), channel_message::event) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel_message::event_type))) return TRUE;
  // Deprecated with no replacement yet (frames of other processes); the main
  // frame is also where the view's evaluate_javascript runs.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame || !has_app_origin(frame)) return TRUE;
  GVariant* text = g_variant_get_child_value(params, 0);
  gsize length = 0;
  const char* script = g_variant_get_string(text, &length);
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* done = jsc_context_evaluate(context, script, static_cast<gssize>(length));
  if (done) g_object_unref(done);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(context);
  g_variant_unref(text);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

void watch_page_messages(WebKitWebExtension* extension, const char* origin) {
  events_origin = origin;
  check_world = webkit_script_world_new();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
