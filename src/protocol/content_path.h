#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Which file of the content folder a request path names. Apart from the rest of
// the protocol so that the media source (src/media/) resolves addresses the
// same way.
namespace protocol {

// The request path joined to the content folder, before a folder gets its
// index.html; none when the path cannot name anything inside the folder.
std::optional<std::filesystem::path> join_content_path(const std::filesystem::path& content_folder,
                                                       std::string_view request_path);

// The file a request path names inside the content folder, or none.
std::optional<std::filesystem::path> resolve_content_path(const std::filesystem::path& content_folder,
                                                          std::string_view request_path);

}  // namespace protocol
