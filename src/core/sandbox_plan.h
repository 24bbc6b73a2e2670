#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whether the web processes run in WebKit's sandbox, decided without starting a
// process on the way where the sandbox works. WebKit ends the whole program when
// it cannot start a process inside the sandbox, so a start that finds it so
// starts again without it, and this boot's later starts remember that, for the
// bubblewrap they found it with. A remembered failure is only ever a reason to
// look again (the file lives where the person's other programs can write): it
// never turns the sandbox off by itself.
namespace sandbox {

// The bubblewrap program as found: a new one (an upgrade, another file) is
// another answer.
struct Program {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

struct Facts {
  std::optional<Program> bwrap;  // none: not installed
  bool proxy = false;            // xdg-dbus-proxy installed
  // The image this one replaced found the sandbox failing: why.
  std::optional<std::string> failed_before_restart;
  bool failure_remembered = false;
};

enum class Way {
  off,    // no sandbox; `why` says why
  check,  // a failure was remembered: look again, beside the rest of start-up
  trust,  // sandbox on; fall back if the first web process cannot start in it
};

struct Plan {
  Way way = Way::trust;
  std::string why;
};

Plan plan(const Facts& facts);

// The remembered failure for one boot and one bubblewrap: the whole content of
// the file. Empty (nothing can be remembered) without a boot id.
std::string failure_record(std::string_view boot_id, const Program& bwrap);

// Whether `file` (as read, whatever it holds) is the record for this boot and
// this bubblewrap.
bool remembers_failure(std::string_view file, std::string_view record);

// What the sandbox check (bubblewrap run on `true`) said, as the reason the web
// pages run without a sandbox.
std::string check_failure_text(std::string_view said);

}  // namespace sandbox
