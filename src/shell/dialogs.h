#pragma once

#include <webkit2/webkit2.h>

// window.alert and window.confirm as native message boxes, modal to the window.
void connect_script_dialogs(WebKitWebView* view);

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
