// Whole-file reads and writes with OS error codes as values.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmar::file {

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

// As above, but a file larger than max_size is refused by its size before anything is
// read (std::errc::file_too_large), so that no more than max_size bytes are ever held.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path,
                                                     std::size_t max_size);

// Whether replace_atomically flushes the new file to the disk before the rename.
// kProcess: a killed process still leaves the old file or the new one, but a power cut may
// leave an empty or partial file; for files whose reader starts afresh from such a one.
enum class Durability { kDisk, kProcess };

// Writes all of bytes to fd, going on after interrupted and partial writes. 0, or the errno
// of the write that failed (EIO for one that took nothing). Blocks as write(2) does.
int write_all(int fd, std::string_view bytes);

// Appends bytes to the end of the file at path (never through a link), which must exist,
// in one write where the kernel takes it so. A failure may leave part of bytes at the
// end: the caller's reader must tell a line cut short.
std::error_code append(const std::filesystem::path& path, std::string_view bytes);

// Replaces path with bytes through a temporary file in the same folder, fsync, rename
// and (kDisk) fsync of the folder: a crash leaves the old file or the new one, never a
// truncated one, and once it returns a power cut keeps the new one. An error from that
// last step leaves the new file in place, not yet known to be on the disk. The new
// file has mode 0600. The temporary file is path + "." + six random letters or digits;
// a failure removes it, a crash leaves it for remove_leftover_temporaries.
std::error_code replace_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   Durability durability = Durability::kDisk);

// Removes the temporary files of replace_atomically(path, ...) calls that a crash cut
// short: regular files (never links) named as above, owned by this process's user. Call
// it only while nothing replaces path, at start say. Returns how many it removed;
// failures are skipped.
std::size_t remove_leftover_temporaries(const std::filesystem::path& path);

// Creates dir and its missing ancestors with the given mode (before the umask).
std::error_code create_dirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace quillmar::file
