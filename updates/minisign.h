// Minisign signatures (Ed25519), verified with libsodium.
//
// Files: a public key file is an untrusted comment line and a base64 line of
// "Ed" + key id (8 bytes) + public key (32 bytes). A signature file is an untrusted
// comment line, a base64 line of algorithm (2 bytes) + key id + signature (64 bytes), a
// "trusted comment: ..." line, and a base64 line of the global signature over
// signature || trusted comment. Algorithm "ED" signs the BLAKE2b-512 hash of the data
// (the default since minisign 0.8); "Ed" signs the data itself (legacy, `minisign -l`).
//
// Pure apart from libsodium's one-time initialisation; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace quillmar::updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// From the text of a .pub file.
std::expected<PublicKey, Error> read_public_key(std::string_view file_text);
// From the text of a .minisig file.
std::expected<Signature, Error> read_signature(std::string_view file_text);

// Checks, in this order: the key id, the algorithm, the signature over the data and the
// global signature over the trusted comment.
std::expected<void, Error> verify(std::span<const std::uint8_t> data, const Signature& signature,
                                  const PublicKey& key);

// The updater's form: the signature and the public key are each the base64 text of the
// whole file. Text that is not base64 gives the base64 reader's fault text.
std::expected<void, Error> verify_base64(std::span<const std::uint8_t> data,
                                         std::string_view signature_base64,
                                         std::string_view public_key_base64);
// The same, giving the trusted comment once the signature over it has been verified.
std::expected<std::string, Error> verified_trusted_comment(std::span<const std::uint8_t> data,
                                                           std::string_view signature_base64,
                                                           std::string_view public_key_base64);

}  // namespace quillmar::updates::minisign
