/*
 * Builds the name a computer signs in under from a display name and a cleaned host name. The host
 * name is read through the given environment lookup and file reader, which tests can replace.
 */
#include "account/device_name.h"

#include <fstream>
#include <sstream>

#include "core/text.h"

// Gives none when the file cannot be opened or a read error occurs. An empty file gives an empty
// string.
FileReader read_system_file() {
  return [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
  };
}

namespace {

std::string host_name(const EnvLookup& env, const FileReader& read_file) {
  // A variable that is set but empty still wins and ends the search, giving an empty host name.
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    std::optional<std::string> value = env(variable);
    if (value && is_valid_utf8(*value)) return *value;
  }
  // Text that is not UTF-8 cannot be read as a name.
  std::optional<std::string> file = read_file("/etc/hostname");
  if (file && is_valid_utf8(*file)) return *file;
  return {};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string device_name(const std::string& display_name, const EnvLookup& env, const FileReader& read_file) {
  std::string raw = host_name(env, read_file);
  std::size_t begin = 0, end = raw.size();
  while (begin < end && is_space(raw[begin])) ++begin;
  while (end > begin && is_space(raw[end - 1])) --end;

  std::string cleaned;
  // Keeps only letters, digits, '-' and '.', at most 40 of them, and drops any other byte without
  // stopping. For example, " my host\n" gives "Name (myhost)".
  for (std::size_t i = begin; i < end && cleaned.size() < 40; ++i)
    if (is_kept(raw[i])) cleaned.push_back(raw[i]);
  // When nothing is kept, as for an empty or all-symbol host name, the display name stands alone.
  if (cleaned.empty()) return display_name;
  return display_name + " (" + cleaned + ")";
}
