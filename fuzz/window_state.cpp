// .window-state.json: every field of the frame read back is the file's value
// where that value is an integer (or boolean) the frame can hold, and the
// default otherwise; what is written reads back the same.

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/window_state.h"
#include "fuzz.h"

namespace {

// Mirrors the reader's rule for one integer field: a missing key, a non-integer value (float,
// string, boolean) or an integer outside int's range gives the fallback.
int expected_number(const nlohmann::json& entry, const char* key, int fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return fallback;
  // nlohmann keeps non-negative integers as unsigned, so they are bounded by int's maximum as
  // uint64; e.g. 3000000000 exceeds 2147483647 and gives the fallback, not a wrapped value.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(value) : fallback;
  }
  // Negative integers arrive signed; e.g. -5 passes both bounds and comes back as -5.
  auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(value);
}

// Only a JSON boolean counts; 1 or "true" gives the fallback.
bool expected_flag(const nlohmann::json& entry, const char* key, bool fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

bool same(const WindowFrame& a, const WindowFrame& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.maximized == b.maximized &&
         a.visible == b.visible && a.decorated == b.decorated && a.fullscreen == b.fullscreen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz::input(data, size);
  std::filesystem::path file = fuzz::scratch_folder() / window_state_file;
  fuzz::write_file(file, text);
  std::optional<WindowFrame> frame = read_window_frame(file, "main");

  std::optional<nlohmann::json> doc = read_json(text);
  // A frame is expected exactly when the text parses as an object whose "main" member is itself an
  // object; anything else, an empty file included, must read as none.
  bool has_entry = doc && doc->is_object() && doc->contains("main") && (*doc)["main"].is_object();
  FUZZ_CHECK(frame.has_value() == has_entry);
  if (!frame) return 0;

  const nlohmann::json& entry = (*doc)["main"];
  // A default frame supplies the fallback for each field the entry omits or holds in an unusable
  // form.
  WindowFrame defaults;
  FUZZ_CHECK(frame->x == expected_number(entry, "x", defaults.x));
  FUZZ_CHECK(frame->y == expected_number(entry, "y", defaults.y));
  FUZZ_CHECK(frame->width == expected_number(entry, "width", defaults.width));
  FUZZ_CHECK(frame->height == expected_number(entry, "height", defaults.height));
  FUZZ_CHECK(frame->maximized == expected_flag(entry, "maximized", defaults.maximized));
  FUZZ_CHECK(frame->visible == expected_flag(entry, "visible", defaults.visible));
  FUZZ_CHECK(frame->decorated == expected_flag(entry, "decorated", defaults.decorated));
  FUZZ_CHECK(frame->fullscreen == expected_flag(entry, "fullscreen", defaults.fullscreen));

  // Writing the frame just read and reading it again must give back all eight fields unchanged.
  write_window_frame(file, "main", *frame);
  std::optional<WindowFrame> again = read_window_frame(file, "main");
  FUZZ_CHECK(again && same(*again, *frame));
  return 0;
}
