/*
 * Parses minisign public keys and checks minisign signatures with libsodium. Both public functions
 * share the helpers below: trim and lines split text into lines, and from_base64 decodes a line
 * strictly. verify_signature checks three things in order: the key id carried in the signature,
 * then the Ed25519 signature over the data or its BLAKE2b-512 hash, and last the global signature
 * over the signature bytes plus the trusted comment, which it returns.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

// sodium_init runs once, on the first call, under the guarantee of thread-safe static
// initialization; later calls reuse its answer.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Base64 gives at most three bytes for each four characters, and the extra three leave room for
  // a partial last group: 56 characters give room for 45 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The decode fails unless it consumed the whole text, so trailing junk or an inner space is
  // refused rather than silently dropped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A trailing \r is dropped so CRLF text parses the same. A final newline adds no empty line,
  // because the loop stops once the text is empty.
  while (!text.empty()) {
    std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

constexpr std::string_view untrusted = "untrusted comment:";
constexpr std::string_view trusted = "trusted comment: ";

}  // namespace

Result<SigningKey> parse_signing_key(std::string_view text) {
  std::vector<std::string_view> all = lines(trim(text));
  std::string_view line;
  // Only a bare key line, or an untrusted comment followed by the key line, is accepted.
  if (all.size() == 1) {
    line = all[0];
  } else if (all.size() == 2 && all[0].starts_with(untrusted)) {
    line = all[1];
  } else {
    return Error{"the public key is not a minisign public key"};
  }
  auto bytes = from_base64(trim(line));
  // The decoded key is 42 bytes: the tag "Ed", an 8-byte key id, then the 32-byte Ed25519 public
  // key copied below.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return Error{"the public key is not a minisign public key"};
  SigningKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<std::string> verify_signature(const SigningKey& key, std::string_view signature, std::string_view data) {
  if (!sodium_ready()) return Error{"the signature library could not start"};
  std::string decoded;
  std::string_view text = trim(signature);
  if (!text.starts_with(untrusted)) {
    // Feeds often carry the signature file base64-encoded, to keep it on one line.
    auto bytes = from_base64(text);
    if (!bytes) return Error{"the signature is not in minisign's format"};
    decoded.assign(bytes->begin(), bytes->end());
    text = trim(decoded);
  }
  std::vector<std::string_view> all = lines(text);
  // A signature file has exactly four lines: untrusted comment, signature, trusted comment and
  // global signature.
  if (all.size() != 4 || !all[0].starts_with(untrusted) || !all[2].starts_with(trusted))
    return Error{"the signature is not in minisign's format"};
  auto sig = from_base64(trim(all[1]));
  auto global = from_base64(trim(all[3]));
  // The signature line decodes to 74 bytes: a 2-byte algorithm tag, the 8-byte key id and a
  // 64-byte signature. The global line decodes to a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return Error{"the signature is not in minisign's format"};

  // "Ed" signs the data itself; "ED" signs its BLAKE2b-512 hash.
  bool hashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    hashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    hashed = true;
  } else {
    return Error{"the signature uses an algorithm this program does not know"};
  }
  // The key id is compared before any cryptography, so a wrong key gets its own message rather
  // than a failed check.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return Error{"the package was signed with another key"};
  const std::uint8_t* proper = sig->data() + 10;

  int verdict;
  if (hashed) {
    // With the maximum output of 64 bytes and no key, crypto_generichash gives the BLAKE2b-512
    // digest that "ED" signatures sign.
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verdict = crypto_sign_verify_detached(proper, digest, sizeof digest, key.key.data());
  } else {
    verdict = crypto_sign_verify_detached(proper, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
  }
  if (verdict != 0) return Error{"the signature does not match the package"};

  // The global signature covers the 64 signature bytes followed by the comment text after its
  // prefix, so an edited comment fails here even when the data verified.
  std::string comment = std::string(all[2].substr(trusted.size()));
  std::vector<std::uint8_t> signed_comment(proper, proper + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return Error{"the signature's trusted comment does not match"};
  return comment;
}
