/*
 * Turns the file at path_ into a PairingState and writes a state back, leaving the JSON to
 * persisted_pairing.h. When the file is unusable the state is a generated, unpaired one, and
 * loading does not write it: the new code reaches the disk only through save().
 */
#include "pairing/pairing_file.h"

#include "base/diag.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "pairing/persisted_pairing.h"

namespace quillmar::pairing {

namespace {

void log_corrupt(const std::filesystem::path& path, const std::string& reason) {
  diag::line("pairing file at " + diag::quote(path.string()) + " is corrupt (" + reason +
             "), minting a new code");
}

}  // namespace

PairingState PairingFile::load_or_generate(Clock clock) const {
  // A run killed while it replaced the file left its temporary copy; nothing else writes
  // the file yet.
  file::remove_leftover_temporaries(path_);
  auto text = file::read_all(path_);
  // On a first run there is no file, so a failed read is an ordinary case and is not logged.
  if (!text || !utf8::is_valid(*text)) return PairingState::generate(std::move(clock));
  auto stored = read_persisted_pairing(*text);
  if (!stored) {
    log_corrupt(path_, stored.error().text());
    return PairingState::generate(std::move(clock));
  }
  // The record reader accepts a code of any text: {"code":"12345","paired":true} gets this far and
  // is turned down for its five digits.
  if (!is_pairing_code(stored->code)) {
    // An empty code would pair with an empty code.
    log_corrupt(path_, "invalid value: string " + diag::quote(stored->code) +
                           ", expected six ASCII digits");
    return PairingState::generate(std::move(clock));
  }
  // Sessions and wrong-code counts are not in the record, so both start empty: a token from an
  // earlier run no longer matches, while the code stays the same.
  return PairingState(std::move(stored->code), stored->paired, std::move(clock));
}

// Takes no lock: code() is fixed and paired() is atomic.
void PairingFile::save(const PairingState& state) const {
  std::string bytes = write_persisted_pairing({state.code(), state.paired()});
  auto dir = path_.parent_path();
  if (auto ec = file::create_dirs(dir, 0700)) {
    diag::line("could not create pairing dir " + diag::quote(dir.string()) + ": " +
               os_error_text(ec));
    return;
  }
  if (auto ec = file::replace_atomically(path_, bytes)) {
    diag::line("could not persist pairing state to " + diag::quote(path_.string()) + ": " +
               os_error_text(ec));
  }
}

}  // namespace quillmar::pairing
