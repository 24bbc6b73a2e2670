#include "shell/environment.h"

#include <cstdlib>
#include <string>

void apply_environment_workarounds() {
  // The DMA-BUF renderer costs about 60 ms of start-up and 60 MiB of web-process
  // memory where there is no GPU to share buffers with (virtual displays, many
  // VMs) and breaks rendering on some drivers. The person's own choice wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}

void prepare_media_environment(const std::optional<std::filesystem::path>& resource_folder,
                               const std::filesystem::path& content_folder) {
  if (!resource_folder) return;
  const std::filesystem::path plugins = *resource_folder / "gstreamer";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(plugins / "libgstorvanecontent.so", ec)) return;
  // GStreamer reads the versioned name when it is set, else the plain one; the
  // person's own folders stay on it.
  const char* name = getenv("GST_PLUGIN_PATH_1_0") ? "GST_PLUGIN_PATH_1_0" : "GST_PLUGIN_PATH";
  std::string path = plugins.string();
  if (const char* theirs = getenv(name); theirs && *theirs) path += std::string(":") + theirs;
  setenv(name, path.c_str(), 1);
  std::string schemes = "orvane";
  if (const char* theirs = getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS"); theirs && *theirs)
    schemes = std::string(theirs) + "," + schemes;
  setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", schemes.c_str(), 1);
  setenv("ORVANE_DESKTOP_MEDIA_ROOT", content_folder.c_str(), 1);
}

void share_media_with_sandbox(WebKitWebContext* context) {
  if (!webkit_web_context_get_sandbox_enabled(context)) return;
  const char* root = getenv("ORVANE_DESKTOP_MEDIA_ROOT");
  const char* name = getenv("GST_PLUGIN_PATH_1_0") ? "GST_PLUGIN_PATH_1_0" : "GST_PLUGIN_PATH";
  const char* plugins = getenv(name);
  if (!root || !*root || !plugins || !*plugins) return;
  std::string ours(plugins);
  ours = ours.substr(0, ours.find(':'));  // ours comes first on the path
  std::error_code missing;
  if (!std::filesystem::is_regular_file(std::filesystem::path(ours) / "libgstorvanecontent.so", missing)) return;
  for (const std::string& folder : {ours, std::string(root)}) {
    std::error_code ec;
    // The sandbox binds real folders, not links to them.
    std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (!ec && std::filesystem::is_directory(real, ec))
      webkit_web_context_add_path_to_sandbox(context, real.c_str(), TRUE);
  }
}
