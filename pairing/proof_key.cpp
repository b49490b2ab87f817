/*
 * Makes, stores and uses a 32-byte HMAC key, kept on file as 64 lowercase hexadecimal digits and a
 * line feed. load() takes only that form, with or without the line feed; load_or_create() falls
 * back to a fresh key and returns it only once it is written. ProofKeyStore holds the key in
 * memory under a mutex and goes back to the file only while it has none.
 */
#include "pairing/proof_key.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/diag.h"
#include "base/file.h"

namespace quillmar::pairing {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kProofPrefix = "quillmar-agent proof\n";

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

template <std::size_t N>
std::string to_hex(const std::array<unsigned char, N>& bytes) {
  std::string out(2 * N, '\0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

// Needs a digit that passed is_hex64(): '7' gives 7 and 'c' gives 12, but an uppercase 'C' would
// give a wrong value.
int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

bool is_nonce(std::string_view nonce) { return is_hex64(nonce); }

ProofKey ProofKey::generate() {
  // sodium_init() returns 1 when it has already run, so repeated calls are fine and only a
  // negative result is a failure.
  if (sodium_init() < 0) {
    diag::line("no usable random source");
    std::abort();
  }
  ProofKey key;
  randombytes_buf(key.bytes_.data(), key.bytes_.size());
  return key;
}

std::optional<ProofKey> ProofKey::load(const std::filesystem::path& path) {
  auto text = file::read_all(path, 1024);
  if (!text) return std::nullopt;
  std::string_view stored(*text);
  // Drops one line feed at most; a "\r\n" ending leaves 65 characters, which is no key.
  if (stored.ends_with('\n')) stored.remove_suffix(1);
  if (!is_hex64(stored)) return std::nullopt;
  ProofKey key;
  for (std::size_t i = 0; i < key.bytes_.size(); ++i) {
    // High half first: "a7" gives 10 << 4 | 7 = 167.
    key.bytes_[i] =
        static_cast<unsigned char>(nibble(stored[2 * i]) << 4 | nibble(stored[2 * i + 1]));
  }
  return key;
}

std::expected<ProofKey, std::string> ProofKey::load_or_create(const std::filesystem::path& path) {
  file::remove_leftover_temporaries(path);
  // A missing, unreadable or malformed file all look the same here, and each leads to a new key
  // replacing it.
  if (auto key = load(path)) return *key;
  ProofKey key = generate();
  if (auto ec = file::create_dirs(path.parent_path(), 0700)) {
    return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  if (auto ec = file::replace_atomically(path, key.hex() + "\n")) {
    return std::unexpected("cannot write " + path.string() + ": " + ec.message());
  }
  return key;
}

std::string ProofKey::hex() const { return to_hex(bytes_); }

std::string ProofKey::prove(std::string_view nonce) const {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytes_.data(), bytes_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kProofPrefix.data()),
                                kProofPrefix.size());
  // The nonce goes in as its text, not as decoded bytes, and its form is not checked here;
  // is_nonce() does that.
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(nonce.data()),
                                nonce.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  return to_hex(mac);
}

std::optional<ProofKey> ProofKeyStore::current() const {
  std::lock_guard lock(mutex_);
  return key_;
}

std::expected<ProofKey, std::string> ProofKeyStore::get_or_create() {
  std::lock_guard lock(mutex_);
  // The lock is held through the file work, so two first callers get the same key. After an error
  // key_ stays empty and the next call tries again.
  if (key_) return *key_;
  auto made = ProofKey::load_or_create(path_);
  if (made) key_ = *made;
  return made;
}

}  // namespace quillmar::pairing
