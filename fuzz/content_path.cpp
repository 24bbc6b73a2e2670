// The content protocol's path resolver: whatever the request path, the file it
// names lies inside the content folder, also once links are followed, unless
// the content folder itself holds a link that leads out (the installer's choice,
// not the request's).

#include <filesystem>
#include <string>

#include "fuzz.h"
#include "protocol/content.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path content;
  fs::path real_content;
  fs::path shared_target;  // a folder outside, linked from inside
  fs::path font_target;    // a file outside, linked from inside
  fs::path secret;         // outside and never linked
};

bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    fs::path root = fuzz::scratch_folder() / "site";
    f.content = root / "app";
    fs::create_directories(f.content / "sub" / "deeper");
    fs::create_directories(root / "shared");
    fuzz::write_file(f.content / "index.html", "<p>home</p>");
    fuzz::write_file(f.content / "sub" / "index.html", "<p>sub</p>");
    fuzz::write_file(f.content / "sub" / "a.js", "1");
    fuzz::write_file(f.content / "sub" / "deeper" / "b.css", "b{}");
    fuzz::write_file(f.content / "a b.css", "a{}");
    fuzz::write_file(f.content / ".hidden", "h");
    fuzz::write_file(root / "shared" / "x.js", "x");
    fuzz::write_file(root / "font.ttf", "f");
    fuzz::write_file(root / "secret.txt", "secret");
    fs::create_directory_symlink("sub", f.content / "inner");
    fs::create_symlink("../index.html", f.content / "sub" / "home.html");
    fs::create_directory_symlink(root / "shared", f.content / "shared");
    fs::create_symlink(root / "font.ttf", f.content / "font.ttf");
    f.real_content = fs::canonical(f.content);
    f.shared_target = fs::canonical(root / "shared");
    f.font_target = fs::canonical(root / "font.ttf");
    f.secret = fs::canonical(root / "secret.txt");
    return f;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Fixture& f = fixture();
  std::optional<fs::path> file = protocol::resolve_content_path(f.content, fuzz::input(data, size));
  if (!file) return 0;

  // Named inside the folder, without a step back out.
  FUZZ_CHECK(inside(*file, f.content));
  for (const fs::path& part : file->lexically_relative(f.content)) FUZZ_CHECK(part != ".." && part != "");

  std::error_code ec;
  FUZZ_CHECK(fs::is_regular_file(*file, ec));
  fs::path real = fs::canonical(*file, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(inside(real, f.real_content) || inside(real, f.shared_target) || real == f.font_target);
  FUZZ_CHECK(real != f.secret);
  (void)protocol::media_type(*file);
  return 0;
}
