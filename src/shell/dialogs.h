#pragma once

#include <webkit2/webkit2.h>

// window.alert and window.confirm as native message boxes, modal to the window.
void connect_script_dialogs(WebKitWebView* view);
