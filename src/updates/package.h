#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

// An update package is a compressed tar of the whole program folder, its
// entries relative to that folder.
struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{2} << 30;  // all files together, unpacked
  std::size_t max_entries = 100'000;
};

// Unpacks `package` into the empty folder `into`. Refuses absolute names, ".."
// components, links that lead out of the folder (followed through the other
// links of the package, as the system would), hard links and anything that is
// not a file, folder or symbolic link; errors say which entry and why.
Status unpack_package(std::string_view package, const std::filesystem::path& into, const UnpackLimits& limits);

// The package's links (name inside the folder -> link text): the first, by name,
// that followed through the others leads out of the folder or round in a loop,
// with the error that says so; none when every one stays inside.
std::optional<std::string> escaping_link(const std::map<std::string, std::string>& links);

// Starts `executable` with ORVANE_DESKTOP_UPDATE_PROBE=1, which a program of
// this kind answers by printing "ready" and ending at once: proof that it
// starts here (loader, libraries, machine) before anything is swapped.
Status probe_program(const std::filesystem::path& executable, std::chrono::milliseconds limit);
inline constexpr const char* probe_variable = "ORVANE_DESKTOP_UPDATE_PROBE";

// Replaces a program folder by a new one, in one step, keeping the old one
// until the new version has started:
//   Staging staging(folder);   // refused here if the folder cannot be replaced
//   download to staging.package_file(), unpack into staging.path(),
//   staging.swap_in(program_name, probe), start the new version or swap_back().
// The staging area is a folder beside the program folder named after it and
// this process; it holds the package and the new folder, and after the swap the
// old one. An area whose process is gone is removed by the next Staging::make or
// remove_update_leftovers; this process removes its own area when the Staging
// goes, so a failure before the swap leaves the program folder as it was.
class Staging {
 public:
  static Result<Staging> make(const std::filesystem::path& program_folder);
  ~Staging();
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;

  // The new program folder until the swap, the old one after it.
  std::filesystem::path path() const { return area_ / "program"; }
  std::filesystem::path package_file() const { return area_ / "package"; }
  // Checks that the new folder holds `program_name` as an executable file that
  // `probe` can start, flushes it all to disk, and exchanges it with the program
  // folder.
  Status swap_in(const std::string& program_name,
                 const std::function<Status(const std::filesystem::path&)>& probe);
  // After swap_in: puts the old version back.
  Status swap_back();

 private:
  Staging(std::filesystem::path folder, std::filesystem::path area) : folder_(std::move(folder)), area_(std::move(area)) {}
  std::filesystem::path folder_;
  std::filesystem::path area_;
  bool owned_ = true;
  bool swapped_ = false;
};

// Removes the staging areas beside `program_folder` of processes that are gone,
// and this process's own: after a restart, the version it replaced.
void remove_update_leftovers(const std::filesystem::path& program_folder);
