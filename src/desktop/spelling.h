#pragma once

#include <string>
#include <vector>

namespace desktop {

// The spelling dictionaries for the person's locale, most wanted first, from
// the locale's language names as the C library's rules give them
// ("en_GB.UTF-8", "en_GB", "en", "C"): languages with their region, without
// encoding or modifier. The C and POSIX locales name no language: English, the
// language of the shell's own words, then.
std::vector<std::string> spelling_languages(const std::vector<std::string>& language_names);

}  // namespace desktop
