// The public key and signature readers, and the check they feed. Any text reads
// without harm; a check succeeds only for bytes the real key signed, under that
// key, whatever key text or signature text comes with them.
//
// Input: key text, the signature text and the signed bytes, separated by lines "--".

#include <algorithm>

#include "fuzz.h"
#include "updates/minisign.h"

namespace {

// A key pair made for these seeds; its secret half signed these messages and
// nothing else.
constexpr const char* public_key = "RWRbulNnA88FGLjcBLYWBSPoodecK6/VZxcw2mkcyqyLfp/SZQCbnrpL";
struct Signed {
  std::string_view bytes;
  std::string_view comment;
};
constexpr Signed signed_messages[] = {{"orvane 1.2.3 package bytes", "orvane 1.2.3"}, {"second", "timestamp:1797329112\tfile:m2"}};

// Whether `data` was signed, and with the comment the signature text carries
// where it carries one in plain text.
bool was_signed(std::string_view data, std::string_view signature) {
  for (const Signed& s : signed_messages) {
    if (s.bytes != data) continue;
    std::size_t at = signature.find("\ntrusted comment: ");
    if (at == std::string_view::npos) return true;
    std::string_view comment = signature.substr(at + 18);
    comment = comment.substr(0, comment.find('\n'));
    if (comment.ends_with('\r')) comment.remove_suffix(1);
    return comment == s.comment;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string_view> input = fuzz::parts(fuzz::input(data, size), 3);
  static const SigningKey real = *parse_signing_key(public_key);

  if (verify_signature(real, input[1], input[2])) FUZZ_CHECK(was_signed(input[2], input[1]));

  Result<SigningKey> key = parse_signing_key(input[0]);
  if (!key) {
    FUZZ_CHECK(!key.error().empty());
    return 0;
  }
  if (verify_signature(*key, input[1], input[2])) {
    // The key id only names the key; it takes no part in the signature.
    FUZZ_CHECK(key->key == real.key);
    FUZZ_CHECK(was_signed(input[2], input[1]));
  }
  return 0;
}
