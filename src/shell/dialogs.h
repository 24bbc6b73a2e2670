#pragma once

#include <functional>

#include <webkit2/webkit2.h>

enum class LeavePage { asked, stayed, left };

// window.alert, window.confirm and a page's beforeunload question as native
// message boxes, modal to the window; `on_leave` hears of the last.
void connect_script_dialogs(WebKitWebView* view, std::function<void(LeavePage)> on_leave = {});

#include "core/message_boxes.h"

class GtkWindows;

// The shell's own message boxes, modal to the main window when there is one.
class GtkMessageBoxes final : public MessageBoxes {
 public:
  explicit GtkMessageBoxes(GtkWindows& windows) : windows_(windows) {}
  void inform(const std::string& title, const std::string& text) override;
  bool ask(const std::string& title, const std::string& text, const std::string& accept,
           const std::string& reject) override;

 private:
  GtkWindows& windows_;
};
