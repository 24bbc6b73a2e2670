// places.json: a file that reads at all reads whole, and what the suite writes
// back reads as the same places.

#include "fuzz.h"
#include "suite/suite.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::optional<PlaceMap> places = parse_places(fuzz::input(data, size));
  if (!places) return 0;
  std::string text = places_text(*places);
  std::optional<PlaceMap> again = parse_places(text);
  FUZZ_CHECK(again && *again == *places);
  FUZZ_CHECK(places_text(*again) == text);
  for (const auto& [app, place] : *places) {
    WindowSpec spec;
    apply_place(spec, place, std::vector<Rect>{{0, 0, 1920, 1080}, {1920, -200, 2560, 1440}});
    FUZZ_CHECK(spec.width > 0 && spec.height > 0);
  }
  return 0;
}
