/*
 * Reads and writes the saved window frame as JSON, and holds back saves until moves and resizes
 * pause. read_window_frame starts from WindowFrame's defaults and overwrites only fields that are
 * present with the right type. write_window_frame replaces the whole file. DebouncedSave tags each
 * event with a counter value, so only the newest scheduled task saves.
 */
#include "core/window_state.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json_read.h"

using nlohmann::json;

std::optional<WindowFrame> read_window_frame(const std::filesystem::path& file, const std::string& label) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<json> doc = read_json(text.str());
  // A file that is missing, unparsable or not an object gives none, as does a label whose value is
  // not an object.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(label);
  if (it == doc->end() || !it->is_object()) return std::nullopt;

  const json& entry = *it;
  WindowFrame frame;
  // A number the frame cannot hold is not read as a wrapped-around one.
  auto number = [&](const char* key, int& out) {
    auto m = entry.find(key);
    if (m == entry.end() || !m->is_number_integer()) return;
    if (m->is_number_unsigned()) {
      // nlohmann stores non-negative integers as unsigned, so 2147483648 arrives here, exceeds
      // INT_MAX and leaves the default. Negative values take the signed branch below.
      if (auto value = m->get<std::uint64_t>(); value <= std::uint64_t{std::numeric_limits<int>::max()})
        out = static_cast<int>(value);
    } else if (auto value = m->get<std::int64_t>();
               value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
      out = static_cast<int>(value);
    }
  };
  auto flag = [&](const char* key, bool& out) {
    auto m = entry.find(key);
    if (m != entry.end() && m->is_boolean()) out = m->get<bool>();
  };
  number("x", frame.x);
  number("y", frame.y);
  number("width", frame.width);
  number("height", frame.height);
  flag("maximized", frame.maximized);
  flag("visible", frame.visible);
  flag("decorated", frame.decorated);
  flag("fullscreen", frame.fullscreen);
  return frame;
}

void write_window_frame(const std::filesystem::path& file, const std::string& label, const WindowFrame& frame) {
  // Any other labels in an existing file are lost, since the document holds only this one.
  json doc = {{label,
               {{"x", frame.x},
                {"y", frame.y},
                {"width", frame.width},
                {"height", frame.height},
                {"maximized", frame.maximized},
                {"visible", frame.visible},
                {"decorated", frame.decorated},
                {"fullscreen", frame.fullscreen}}}};
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << doc.dump();
}

void DebouncedSave::on_move_or_resize() {
  std::uint64_t mine = ++counter_;
  // The task holds `this`, so the object must outlive every pending task. Any later event bumps
  // the counter, which turns earlier tasks into no-ops.
  schedule_(delay, [this, mine] {
    if (counter_.load() == mine) save_();
  });
}
