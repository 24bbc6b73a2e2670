/*
 * Works out the program's version and the executable's installed path. program_version uses the
 * first line of the `version` file beside the executable, as read by version_file_line. It falls
 * back to the build's version when there is no folder, no file, or a line that is not plain.
 */
#include "core/program.h"

#include <fstream>

#include "build_config.h"

std::optional<std::string> version_file_line(const std::filesystem::path& program_folder) {
  std::ifstream in(program_folder / version_file, std::ios::binary);
  if (!in) return std::nullopt;
  char text[257] = {};
  in.read(text, 256);
  // gcount keeps a short file's true length, so the buffer's unread zero bytes never join the
  // line.
  std::string line(text, static_cast<std::size_t>(in.gcount()));
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string program_version(const std::optional<std::filesystem::path>& program_folder) {
  if (!program_folder) return build::version;
  std::optional<std::string> read = version_file_line(*program_folder);
  if (!read) return build::version;
  std::string line = *read;
  // Plain means 1 to 64 characters, each a letter, a digit, '.', '-' or '+'; a line with a space
  // or any other byte gives the build's version.
  bool plain = !line.empty() && line.size() <= 64 && line.find_first_not_of(
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") == std::string::npos;
  return plain ? line : build::version;
}

std::filesystem::path installed_path(std::string running) {
  constexpr std::string_view deleted = " (deleted)";
  if (running.ends_with(deleted)) running.resize(running.size() - deleted.size());
  std::filesystem::path path = running;
  std::filesystem::path folder = path.parent_path();
  if (folder.filename() != "program") return path;
  std::filesystem::path area = folder.parent_path();
  std::string name = area.filename().string();
  constexpr std::string_view tag = ".update-";
  std::size_t at = name.rfind(tag);
  if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2) return path;
  std::string pid = name.substr(at + tag.size());
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return path;
  // For "/opt/.app.update-1234/program/exe": name is ".app.update-1234", `at` is 4 and the digits
  // are "1234", giving "/opt/app/exe". The `at < 2` test needs at least one character of NAME
  // after the dot.
  return area.parent_path() / name.substr(1, at - 1) / path.filename();
}
