#pragma once

#include <webkit2/webkit-web-extension.h>

// Runs the scripts the shell sends each page as messages: the shell's way into
// the page, beside the page's calls out.
void watch_page_messages(WebKitWebExtension* extension, const char* app_origin);
