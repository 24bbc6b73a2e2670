#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/platform.h"
#include "updates/minisign.h"
#include "updates/package.h"
#include "updates/updates.h"

// The update facility: a JSON feed over HTTPS, packages signed with minisign,
// installed by swapping the program folder, restarted in place.
//
// The feed address may hold {{current_version}}, {{target}}, {{arch}} and
// {{bundle_type}}, plainly or percent-encoded. The feed answers 204 when there is
// nothing newer, or 200 with {"version", "url", "signature"}: a semantic
// version, the package's https address and the text of its signature file.
struct FeedSettings {
  std::string current_version;
  std::string target = "linux";
  std::string arch;                   // as the machine names itself: x86_64, aarch64…
  std::string bundle_type = "tar";  // a compressed tar of the program folder
  std::filesystem::path program_folder;
  std::string program_name;  // the executable's file name inside it
  std::size_t feed_limit = std::size_t{1} << 20;
  std::size_t package_limit = std::size_t{512} << 20;
  UnpackLimits unpack;
  std::function<Status()> restart;
  // Called with true as an accepted install begins, so that files opened from
  // then on wait for the new version; with false when it fails or the new
  // version does not start.
  std::function<void(bool)> hold_launches;
  // Whether the new folder's executable starts; unset: probe_program.
  std::function<Status(const std::filesystem::path& executable)> probe;
};

// The clients carry their own time limits: one for the feed, one for packages.
UpdateFacilityMaker feed_facility_maker(FeedSettings settings, std::shared_ptr<HttpClient> feed_client,
                                        std::shared_ptr<HttpClient> download_client);

// The feed address with its placeholders filled in.
std::string feed_address(const std::string& endpoint, const FeedSettings& settings);

// The machine name as `uname -m` gives it.
std::string machine_arch();
