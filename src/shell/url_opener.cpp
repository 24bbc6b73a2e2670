/*
 * Opens an address with the desktop's default application, turning a failed launch into an Error
 * carrying its message.
 */
#include "shell/url_opener.h"

#include <gio/gio.h>

Status DesktopUrlOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return ok_status();
  std::string text = error ? error->message : "no application opens this address";
  g_clear_error(&error);
  return Error{text};
}
