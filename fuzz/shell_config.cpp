// shell.json as start-up reads it from beside the content folder: text that is
// not a valid configuration gives every default, and the headers the content
// protocol keeps from it cannot smuggle in another header.

#include <string>

#include "core/config.h"
#include "fuzz.h"
#include "protocol/content.h"

namespace {

bool sendable(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  // A line break or NUL in a value would end the header and start another.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz::input(data, size);
  std::filesystem::path content = fuzz::scratch_folder() / "app";
  std::filesystem::create_directories(content);
  fuzz::write_file(fuzz::scratch_folder() / "shell.json", text);

  ShellConfig loaded = load_shell_config(content);
  std::optional<ShellConfig> parsed = parse_shell_config(text);
  ShellConfig expected = parsed.value_or(ShellConfig{});
  FUZZ_CHECK(loaded.app == expected.app && loaded.name == expected.name && loaded.version == expected.version);
  FUZZ_CHECK(loaded.headers == expected.headers && loaded.suite == expected.suite);
  FUZZ_CHECK(loaded.account == expected.account && loaded.updates == expected.updates);

  protocol::Site site(content, loaded.headers);
  FUZZ_CHECK(site.headers.size() <= loaded.headers.size());
  for (const auto& [name, value] : site.headers) FUZZ_CHECK(sendable(name, value));

  ShellFlags flags(loaded.account_on(), loaded.suite);
  FUZZ_CHECK(!flags.script.empty());
  FUZZ_CHECK(!main_title(loaded).empty());
  return 0;
}
