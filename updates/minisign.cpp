/*
 * Turns minisign key and signature text into fixed-size fields and checks a signature over data
 * with libsodium. The base64 entry points decode each whole file, parse it, then run verify; the
 * parsers decode the inner base64 lines themselves. Each step returns at the first failure, so a
 * trusted comment reaches the caller only after both signature checks have passed. The only shared
 * state is libsodium's one-time setup, which verify triggers before it uses the library.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace quillmar::updates::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The function-local static makes the first call run sodium_init; concurrent callers wait for it
// and later calls do nothing.
void init_sodium_once() {
  static const int once = sodium_init();
  (void)once;
}

// Drops the base64 reader's own fault, so a bad line inside a file is reported as
// kInvalidMinisignData.
std::optional<std::string> decode_base64(std::string_view text) {
  auto out = base64::decode(text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Splits into lines at "\n", dropping a "\r" before it.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final "\n" adds no empty line, but
  // blank lines in between count: "a\n\nb\n" gives "a", "", "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Does no bounds check: callers must first make sure that `in` holds at least from + N bytes.
template <size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& in, size_t from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(in.data()) + from, N, out.begin());
}

bool is_algorithm(std::uint8_t a, std::uint8_t b) { return a == 'E' && (b == 'd' || b == 'D'); }
bool is_algorithm(char a, char b) {
  return is_algorithm(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
}

}  // namespace

std::expected<PublicKey, Error> read_public_key(std::string_view file_text) {
  auto all = lines(file_text);
  if (all.size() < 2) return std::unexpected(error(Fault::kInvalidMinisignData));
  auto bin = decode_base64(all[1]);
  // 2 algorithm bytes + 8 of key id + 32 of key = 42, which is why the copies below start at 2 and
  // 10.
  if (!bin || bin->size() != 42) return std::unexpected(error(Fault::kInvalidMinisignData));
  if (!is_algorithm((*bin)[0], (*bin)[1]))
    return std::unexpected(error(Fault::kUnsupportedAlgorithm));
  PublicKey key;
  copy_into(key.key_id, *bin, 2);
  copy_into(key.key, *bin, 10);
  return key;
}

std::expected<Signature, Error> read_signature(std::string_view file_text) {
  auto all = lines(file_text);
  if (all.size() < 4) return std::unexpected(error(Fault::kInvalidMinisignData));
  auto bin = decode_base64(all[1]);
  // 2 + 8 + 64 = 74 bytes. The algorithm is copied unchecked here; verify refuses unknown ones.
  if (!bin || bin->size() != 74) return std::unexpected(error(Fault::kInvalidMinisignData));
  if (!all[2].starts_with(kTrustedPrefix))
    return std::unexpected(error(Fault::kInvalidMinisignData));
  auto global = decode_base64(all[3]);
  if (!global || global->size() != 64) return std::unexpected(error(Fault::kInvalidMinisignData));
  Signature sig;
  copy_into(sig.algorithm, *bin, 0);
  copy_into(sig.key_id, *bin, 2);
  copy_into(sig.signature, *bin, 10);
  sig.trusted_comment = std::string(all[2].substr(kTrustedPrefix.size()));
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

std::expected<void, Error> verify(std::span<const std::uint8_t> data, const Signature& signature,
                                  const PublicKey& key) {
  init_sodium_once();
  // Compared first so that a signature made with another key gives kDifferentKey rather than a
  // plain verification failure.
  if (signature.key_id != key.key_id) return std::unexpected(error(Fault::kDifferentKey));
  if (!is_algorithm(signature.algorithm[0], signature.algorithm[1])) {
    return std::unexpected(error(Fault::kUnsupportedAlgorithm));
  }
  const bool prehashed = signature.algorithm[1] == 'D';
  // Declared outside the branch because `message` may view it until the signature check below.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  std::span<const std::uint8_t> message = data;
  if (prehashed) {
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    message = hash;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(error(Fault::kVerificationFailed));
  }
  // The signed bytes are the 64 raw signature bytes, then the comment without its prefix or line
  // ending: a 10-byte comment gives a 74-byte message.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(error(Fault::kVerificationFailed));
  }
  return {};
}

std::expected<void, Error> verify_base64(std::span<const std::uint8_t> data,
                                         std::string_view signature_base64,
                                         std::string_view public_key_base64) {
  auto comment = verified_trusted_comment(data, signature_base64, public_key_base64);
  if (!comment) return std::unexpected(comment.error());
  return {};
}

std::expected<std::string, Error> verified_trusted_comment(std::span<const std::uint8_t> data,
                                                           std::string_view signature_base64,
                                                           std::string_view public_key_base64) {
  // The key is decoded and parsed before the signature, so when both are malformed the key's error
  // is the one returned.
  auto key_file = base64::decode(public_key_base64);
  if (!key_file) return std::unexpected(Error{key_file.error()});
  auto key = read_public_key(*key_file);
  if (!key) return std::unexpected(key.error());
  auto sig_file = base64::decode(signature_base64);
  if (!sig_file) return std::unexpected(Error{sig_file.error()});
  auto sig = read_signature(*sig_file);
  if (!sig) return std::unexpected(sig.error());
  if (auto verified = verify(data, *sig, *key); !verified) return std::unexpected(verified.error());
  return std::move(sig->trusted_comment);
}

}  // namespace quillmar::updates::minisign
