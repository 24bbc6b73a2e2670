#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/folders.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/state.h"
#include "updates/updates.h"

inline constexpr int main_width = 1440;
inline constexpr int main_height = 900;

struct StartupContext {
  std::optional<std::filesystem::path> resource_folder;
  EnvLookup env;
  std::vector<std::string> args;  // after the program name
  std::string working_folder;  // empty when it cannot be known
  Folders folders;
  UrlOpener* opener = nullptr;  // the shell's, for the sign-in; lives as long as the shell
  // The running program's version, and the update facility with the boxes its
  // checks show. Without boxes the build has no updates.
  std::string version;
  UpdateFacilityMaker update_facility;
  MessageBoxes* message_boxes = nullptr;
  std::chrono::milliseconds update_delay = automatic_check_delay;
};

// Runs once on the UI thread before the event loop: finds the content, reads the
// configuration, registers the shared state and opens the main window. Only the
// main window can fail it.
Status run_setup(const StartupContext& context, States& states, Windows& windows);
