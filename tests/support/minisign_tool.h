// Keys and signatures made by the real `minisign` program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::test_support {

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  std::string public_text() const;    // the whole .pub file
  std::string public_base64() const;  // base64 of the whole .pub file, as the updater takes it
};

// A new key pair without a password, as dir/<name>.pub and dir/<name>.key.
MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name);

struct SignOptions {
  bool legacy = false;               // `minisign -l`: sign the data, not its BLAKE2b hash
  std::string trusted_comment = "";  // empty: minisign's default
};

// Signs `file`; returns the text of the .minisig file.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          const SignOptions& options = {});

}  // namespace quillmar::test_support
