#pragma once

#include <cstdint>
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
// components, links that lead out of the folder, hard links and anything that is
// not a file, folder or symbolic link; errors say which entry and why.
Status unpack_package(std::string_view package, const std::filesystem::path& into, const UnpackLimits& limits);

// Replaces a program folder by a new one made beside it, in one step:
//   Staging staging(folder);          // refused here if the folder cannot be replaced
//   unpack into staging.path(), then staging.swap_in(program_name);
// The old folder is removed after the swap. A staging folder that is never
// swapped in is removed, so a failure leaves the program folder as it was.
class Staging {
 public:
  static Result<Staging> make(const std::filesystem::path& program_folder);
  ~Staging();
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;

  const std::filesystem::path& path() const { return staging_; }
  // Checks that the new folder holds `program_name` as an executable file,
  // flushes it all to disk, and exchanges it with the program folder.
  Status swap_in(const std::string& program_name);

 private:
  Staging(std::filesystem::path folder, std::filesystem::path staging) : folder_(std::move(folder)), staging_(std::move(staging)) {}
  std::filesystem::path folder_;
  std::filesystem::path staging_;
  bool owned_ = true;
};
