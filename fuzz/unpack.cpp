// The package unpacker on any bytes, into a staging folder beside a program
// folder as an update makes it. Whatever the package holds, every path under the
// staging folder stays inside it, links included, nothing else around it
// changes, and a refused package leaves no staging folder behind.
//
// Input: the package bytes.

#include <sys/stat.h>

#include <algorithm>

#include "fuzz.h"
#include "updates/package.h"

namespace fs = std::filesystem;

namespace {

// Whether `path`, taken lexically, stays inside `root`.
bool inside(const fs::path& path, const fs::path& root) {
  fs::path relative = path.lexically_normal().lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

void check_tree(const fs::path& root) {
  const fs::path real_root = fs::canonical(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    FUZZ_CHECK(inside(path, root));
    struct stat info {};
    FUZZ_CHECK(::lstat(path.c_str(), &info) == 0);
    FUZZ_CHECK(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode));
    if (S_ISREG(info.st_mode)) FUZZ_CHECK(info.st_nlink == 1 && !(info.st_mode & (S_ISUID | S_ISGID)));
    if (S_ISLNK(info.st_mode)) {
      fs::path target = fs::read_symlink(path);
      FUZZ_CHECK(target.is_relative());
      // Followed as far as it exists, the link still ends inside.
      fs::path resolved = fs::weakly_canonical(path, ec);
      if (!ec) FUZZ_CHECK(resolved == real_root || inside(resolved, real_root));
      ec.clear();
    }
  }
  FUZZ_CHECK(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const fs::path base = fuzz::scratch_folder() / "run";
  const fs::path program = base / "program";
  fs::remove_all(base);
  fs::create_directories(program);
  fuzz::write_file(program / "orvane", "the running version");
  const std::vector<fs::path> around = {".program.update-" + std::to_string(::getpid()), "program"};

  {
    Result<Staging> staging = Staging::make(program);
    FUZZ_CHECK(staging);
    UnpackLimits limits{std::uint64_t{64} << 20, 2000};
    Status unpacked = unpack_package(fuzz::input(data, size), staging->path(), limits);
    FUZZ_CHECK(listing(base) == around);
    FUZZ_CHECK(listing(program) == std::vector<fs::path>{"orvane"});
    if (unpacked)
      check_tree(staging->path());
    else
      FUZZ_CHECK(!unpacked.error().empty());
  }
  // Never swapped in: the staging area goes, the program folder stays as it was.
  FUZZ_CHECK(listing(base) == std::vector<fs::path>{"program"});
  FUZZ_CHECK(listing(program) == std::vector<fs::path>{"orvane"});
  return 0;
}
