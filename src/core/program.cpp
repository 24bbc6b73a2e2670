#include "core/program.h"

#include <fstream>

#include "build_config.h"

std::string program_version(const std::optional<std::filesystem::path>& program_folder) {
  if (!program_folder) return build::version;
  std::ifstream in(*program_folder / version_file);
  std::string line;
  if (!in || !std::getline(in, line)) return build::version;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  bool plain = !line.empty() && line.size() <= 64 && line.find_first_not_of(
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") == std::string::npos;
  return plain ? line : build::version;
}
