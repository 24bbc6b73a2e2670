#pragma once

// Every process-environment adjustment WebKitGTK needs, in one place, each with
// its reason. Runs first thing, before GTK or WebKit start.
void apply_environment_workarounds();

#include <filesystem>
#include <optional>

// <video> and <audio> of app addresses: WebKit's media player loads only the
// schemes on its list, through GStreamer, which has no source for ours. The
// shell's media source (gstreamer/ in the program folder) is put on GStreamer's
// plugin path and our scheme on WebKit's list, for the web processes to inherit,
// with the content folder it reads from. Nothing when the plugin is missing.
void prepare_media_environment(const std::optional<std::filesystem::path>& resource_folder,
                               const std::filesystem::path& content_folder);

#include <webkit2/webkit2.h>

// The media source runs in the web processes: in WebKit's sandbox they see its
// folder and the content folder it reads from, read-only, and nothing else of ours.
void share_media_with_sandbox(WebKitWebContext* context);
