// The agent's proof key: how a page that paired tells this agent apart from another
// program that holds the agent's port. 32 random bytes, kept in a file of the data folder
// (mode 0600) so that it outlives restarts as the page's copy does; a page gets it once,
// with its session token (GetProofKey), and from then on asks each connection to prove it
// (Prove) before it sends the token or a document there.
//
// Pure once made: safe from any thread.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::pairing {

// Whether `nonce` is what a Prove carries: 64 lowercase hexadecimal digits.
bool is_nonce(std::string_view nonce);

class ProofKey {
 public:
  // A fresh key from the random source.
  static ProofKey generate();
  // The key in the file at `path`, or, when there is none (or it is not a key), a fresh
  // one written there. An error when the file can be neither read nor written: the agent
  // then runs without one.
  static std::expected<ProofKey, std::string> load_or_create(const std::filesystem::path& path);

  // The key in the file at `path`, if it holds one; reads only.
  static std::optional<ProofKey> load(const std::filesystem::path& path);

  // The key as 64 lowercase hexadecimal digits.
  std::string hex() const;
  // HMAC-SHA256, under the key, of "quillmar-agent proof\n" followed by the nonce, as 64
  // lowercase hexadecimal digits. The prefix keeps the proof from meaning anything else.
  std::string prove(std::string_view nonce) const;

 private:
  std::array<unsigned char, 32> bytes_{};
};

// The agent's proof key as the server uses it: read from its file at start if there is one,
// made (and written) only when the first page asks for it, so that an agent no page has
// paired with writes no file. Safe from any thread: mutex_ guards the key.
class ProofKeyStore {
 public:
  explicit ProofKeyStore(std::filesystem::path path)
      : path_(std::move(path)), key_(ProofKey::load(path_)) {}
  ProofKeyStore(ProofKeyStore&& other) noexcept  // only before the store is shared
      : path_(std::move(other.path_)), key_(other.key_) {}

  // The key, if there is one yet.
  std::optional<ProofKey> current() const;
  // The key, made and written first if there is none; an error when it cannot be written.
  // Blocks on the file.
  std::expected<ProofKey, std::string> get_or_create();

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;     // guards key_
  std::optional<ProofKey> key_;  // guarded by mutex_
};

}  // namespace quillmar::pairing
