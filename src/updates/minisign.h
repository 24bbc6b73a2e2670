#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

// Ed25519 signatures in minisign's format, verified with libsodium.
struct SigningKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// The key's base64 line, or the whole text of a public key file (a comment line,
// then that line). The error says what is wrong with it.
Result<SigningKey> parse_signing_key(std::string_view text);

// Tests `signature` (the text of a signature file, or that text in base64) over
// `data` with `key`: the signature proper and the one over its trusted comment.
// Answers the trusted comment; the error says why the signature does not hold.
Result<std::string> verify_signature(const SigningKey& key, std::string_view signature, std::string_view data);
