/*
 * Reduces locale names, in order, to distinct names of letters and underscores without encoding or
 * modifier, skipping C and POSIX, and falls back to en_US when none is left.
 */
#include "desktop/spelling.h"

#include <algorithm>

namespace desktop {

std::vector<std::string> spelling_languages(const std::vector<std::string>& names) {
  std::vector<std::string> languages;
  for (const std::string& name : names) {
    // Cuts at the first . or @, so en_GB.UTF-8 becomes en_GB.
    std::string language = name.substr(0, name.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") continue;
    bool plain = std::all_of(language.begin(), language.end(),
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; });
    if (!plain) continue;
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
  }
  if (languages.empty()) languages.push_back("en_US");
  return languages;
}

}  // namespace desktop
