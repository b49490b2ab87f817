/*
 * Runs the minisign program to make key pairs and sign files, and turns a nonzero exit into an
 * exception that carries its output. A MinisignKey holds paths only, so the key files must stay in
 * place for as long as the key is used.
 */
#include "support/minisign_tool.h"

#include <stdexcept>
#include <vector>

#include "support/base64_encode.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {

std::string MinisignKey::public_text() const { return read_file(public_file); }
std::string MinisignKey::public_base64() const {
  return test_support::encode_base64(public_text());
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
  MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
  std::string output;
  // -W leaves out the password, so no prompt can hold up a test; -f lets a pair of the same name
  // be replaced.
  if (run_program({"minisign", "-G", "-f", "-W", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()},
                  &output) != 0) {
    throw std::runtime_error("minisign -G failed: " + output);
  }
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          const SignOptions& options) {
  // The suffix is added to the full name, so "app.tar" gives "app.tar.minisig" beside it.
  const std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",          "-s", key.secret_file.string(),
                                   "-m",       file.string(), "-x", sig.string()};
  if (options.legacy) argv.push_back("-l");
  if (!options.trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(options.trusted_comment);
  }
  std::string output;
  if (run_program(argv, &output) != 0) throw std::runtime_error("minisign -S failed: " + output);
  return read_file(sig);
}

}  // namespace quillmar::test_support
