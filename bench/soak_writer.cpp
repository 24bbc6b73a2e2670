// Writes TARGET once with the file commands' whole-file write: SIZE bytes, the
// 8-byte little-endian GENERATION repeated. Prints "written" when the write has
// returned. bench/soak kills it at random moments.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/file_commands.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-soak-writer TARGET GENERATION SIZE\n");
    return 2;
  }
  std::uint64_t generation = std::strtoull(argv[2], nullptr, 10);
  std::size_t size = std::strtoull(argv[3], nullptr, 10);
  unsigned char word[8];
  for (int i = 0; i < 8; ++i) word[i] = static_cast<unsigned char>(generation >> (8 * i));
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) std::memcpy(bytes.data() + at, word, std::min<std::size_t>(8, size - at));
  std::printf("ready\n");
  std::fflush(stdout);
  Status written = write_file_atomically(argv[1], bytes);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  std::printf("written\n");
  return 0;
}
