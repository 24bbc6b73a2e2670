#include "core/sandbox_plan.h"

#include <cctype>

namespace sandbox {

Plan plan(const Facts& facts) {
  // Once this start has failed with the sandbox, the image after it does not
  // try again, whatever else it finds.
  if (facts.failed_before_restart) return {Way::off, *facts.failed_before_restart};
  if (!facts.bwrap) return {Way::off, "bubblewrap (bwrap) is not installed"};
  if (!facts.proxy) return {Way::off, "xdg-dbus-proxy is not installed"};
  if (facts.failure_remembered) return {Way::check, {}};
  return {Way::trust, {}};
}

std::string failure_record(std::string_view boot_id, const Program& bwrap) {
  // A boot id is one line of hexadecimal digits and hyphens.
  if (boot_id.empty() || boot_id.size() > 64) return {};
  for (char c : boot_id)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return {};
  if (bwrap.path.empty() || bwrap.path.find('\n') != std::string::npos) return {};
  return "sandbox failed\nboot " + std::string(boot_id) + "\nbwrap " + bwrap.path + " " +
         std::to_string(bwrap.device) + " " + std::to_string(bwrap.inode) + " " + std::to_string(bwrap.size) + " " +
         std::to_string(bwrap.modified_ns) + "\n";
}

bool remembers_failure(std::string_view file, std::string_view record) {
  return !record.empty() && file == record;
}

std::string check_failure_text(std::string_view said) {
  // bubblewrap says why on one line or a few; they join into one.
  std::string text;
  bool space = false;
  for (char c : said) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !text.empty();
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    // Long enough: cut before a character begins, never inside one.
    if (text.size() >= 400 && (byte & 0xc0) != 0x80) break;
    if (space) text += ' ';
    space = false;
    text += c;
  }
  return "bubblewrap cannot make a sandbox on this machine" + (text.empty() ? std::string() : ": " + text);
}

}  // namespace sandbox
