#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/os_error.h"

namespace quillmar::updates {

namespace fs = std::filesystem;

namespace {

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive's own text for the last failure, else ours.
Error archive_error(archive* a, Fault fallback) {
  const char* text = archive_error_string(a);
  return text ? Error{text} : error(fallback);
}
Error read_failure(archive* reader) { return archive_error(reader, Fault::kCannotReadPackage); }
Error unpack_failure(archive* writer) { return archive_error(writer, Fault::kCannotUnpackPackage); }

// Splits an entry name into its components, dropping empty and "." ones. Absolute names
// and ".." components are refused.
std::optional<std::vector<std::string>> components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// `dest` joined with the components after the top-level folder.
std::string below(const fs::path& dest, const std::vector<std::string>& parts) {
  fs::path out = dest;
  for (size_t i = 1; i < parts.size(); ++i) out /= parts[i];
  return out.string();
}

// A fresh folder beside `bundle` (same file system, so renames work): ".<name>.<tag>-XXXXXX".
std::optional<fs::path> make_sibling_dir(const fs::path& bundle, std::string_view tag) {
  std::string pattern = (bundle.parent_path() /
                         ("." + bundle.filename().string() + "." + std::string(tag) + "-XXXXXX"))
                            .string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::expected<void, Error> unpack_package(std::span<const std::uint8_t> package,
                                          const fs::path& dest_in) {
  std::error_code ec;
  // Symlink checks look at every component of the target path, so start from a real one.
  const fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return std::unexpected(Error{os_error_text(ec)});

  std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(read_failure(reader.get()));
  }
  std::unique_ptr<archive, ArchiveWriteDeleter> writer(archive_write_disk_new());
  // Absolute names are refused below before every name is rewritten to an absolute path
  // under dest, so ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS cannot be set here.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  std::optional<std::string> top;
  std::optional<mode_t> top_mode;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(read_failure(reader.get()));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto parts = components(name);
    if (!parts) return std::unexpected(entry_outside_folder(name));
    if (parts->empty()) continue;  // "./"
    if (!top) top = (*parts)[0];
    if ((*parts)[0] != *top) return std::unexpected(entry_outside_folder(name));

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts->size() == 1) {
      if (type != AE_IFDIR || hardlink) return std::unexpected(entry_outside_folder(name));
      top_mode = archive_entry_perm(entry);
      continue;  // the top-level folder itself is dest
    }
    if (hardlink) {
      // A hard link to another entry of the package; tar gives it no file type.
      auto link_parts = components(hardlink);
      if (!link_parts || link_parts->size() < 2 || (*link_parts)[0] != *top) {
        return std::unexpected(entry_outside_folder(hardlink));
      }
      archive_entry_set_hardlink(entry, below(dest, *link_parts).c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected(entry_of_unsupported_type(name));
    }
    archive_entry_set_pathname(entry, below(dest, *parts).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(unpack_failure(writer.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        rc = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return std::unexpected(read_failure(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(unpack_failure(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return std::unexpected(unpack_failure(writer.get()));
    }
  }
  if (!top) return std::unexpected(error(Fault::kEmptyPackage));
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    return std::unexpected(unpack_failure(writer.get()));
  }
  ::chmod(dest.c_str(), top_mode.value_or(0755));
  return {};
}

Installer& Installer::process() {
  static Installer installer;
  return installer;
}

std::expected<void, Error> install_package(std::span<const std::uint8_t> package,
                                           const fs::path& bundle) {
  return Installer::process().install(package, bundle);
}

std::expected<void, Error> Installer::install(std::span<const std::uint8_t> package,
                                              const fs::path& bundle) {
  std::lock_guard lock(mutex_);
  if (restart_asked_) return std::unexpected(error(Fault::kMoveFailed));
  auto fresh = make_sibling_dir(bundle, "new");
  if (!fresh) return std::unexpected(error(Fault::kMoveFailed));

  if (auto unpacked = unpack_package(package, *fresh); !unpacked) {
    remove_quietly(*fresh);
    return unpacked;
  }
  std::error_code ec;
  if (!fs::is_regular_file(*fresh / kBundleExecutable, ec)) {
    remove_quietly(*fresh);
    return std::unexpected(error(Fault::kNoExecutableInPackage));
  }

  auto aside = make_sibling_dir(bundle, "old");
  if (!aside) {
    remove_quietly(*fresh);
    return std::unexpected(error(Fault::kMoveFailed));
  }
  // Renaming a folder over an empty one replaces it.
  if (::rename(bundle.c_str(), aside->c_str()) != 0) {
    remove_quietly(*fresh);
    remove_quietly(*aside);
    return std::unexpected(error(Fault::kMoveFailed));
  }
  if (::rename(fresh->c_str(), bundle.c_str()) != 0) {
    ::rename(aside->c_str(), bundle.c_str());
    remove_quietly(*fresh);
    return std::unexpected(error(Fault::kMoveFailed));
  }
  remove_quietly(*aside);
  return {};
}

void Installer::restart_after_installs(const std::function<void()>& restart) {
  {
    std::lock_guard lock(mutex_);
    restart_asked_ = true;
  }
  restart();
}

bool Installer::restarting() const {
  std::lock_guard lock(mutex_);
  return restart_asked_;
}

}  // namespace quillmar::updates
