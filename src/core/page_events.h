#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/platform.h"

// Events the shell pushes into pages: one-line scripts calling a listener the
// bridge defines, guarded so they do nothing where the bridge is missing.
std::string open_files_event(const nlohmann::json& paths);
std::string account_event(const nlohmann::ordered_json& status);
std::string windows_event(const nlohmann::ordered_json& event);

// Evaluates the script in the window's main frame: not waited for, failures ignored.
inline void push_page_event(Windows& windows, const std::string& label, std::string script) {
  windows.evaluate_script(label, std::move(script));
}
