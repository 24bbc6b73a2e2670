// updates.json, the person's choice of automatic update checks: whatever the
// file holds, the choice read is the boolean the file's one "auto" member holds
// or none at all, and what the shell writes reads back as written.

#include "core/json_read.h"
#include "fuzz.h"
#include "updates/updates.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz::input(data, size);
  std::filesystem::path file = fuzz::scratch_folder() / "updates.json";
  fuzz::write_file(file, text);
  std::optional<bool> choice = read_prefs(file);

  std::optional<nlohmann::json> doc = read_json(text);
  if (!doc || !doc->is_object()) FUZZ_CHECK(!choice);
  if (choice) {
    auto found = doc->find("auto");
    FUZZ_CHECK(found != doc->end() && found->is_boolean() && found->get<bool>() == *choice);
  }

  for (bool on : {true, false}) {
    fuzz::write_file(file, prefs_text(on));
    FUZZ_CHECK(read_prefs(file) == on);
  }
  return 0;
}
