#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "shell/paths.h"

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

// The components of a slash-separated name, dropping empty and "." ones.
std::vector<std::string_view> split_path(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// An entry name's components. Absolute names and ".." components are refused.
std::optional<std::vector<std::string>> components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  for (std::string_view part : split_path(name)) {
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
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
std::expected<fs::path, Error> make_sibling_dir(const fs::path& bundle, std::string_view tag) {
  // Appended piece by piece: g++ 12 at -O3 misreports a literal + string chain (-Wrestrict).
  std::string name = ".";
  name.append(bundle.filename().string()).append(".").append(tag).append("-XXXXXX");
  std::string pattern = (bundle.parent_path() / name).string();
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected(move_failed("cannot make a folder beside the bundle", errno));
  }
  return fs::path(pattern);
}

// Bits a package may not give its files: set-user and set-group on execution, and
// writing by anyone.
constexpr mode_t kMaskedBits = S_ISUID | S_ISGID | S_IWOTH;

// Whether `target`, a symbolic link's text, stays inside the bundle when read from a
// folder `depth_of_folder` levels below the top: not absolute, and its ".." never climb
// above the top. A first look only: once all of the package is on disk, link_out_of
// resolves every link for real, through the links before it.
bool link_stays_inside(std::string_view target, size_t depth_of_folder) {
  if (target.empty() || target.starts_with('/')) return false;
  std::int64_t depth = static_cast<std::int64_t>(depth_of_folder);
  for (std::string_view part : split_path(target)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

// Every symbolic link under `dest` resolved as the kernel would, through the links
// before it: the first one that leads outside `dest` (or cannot be resolved), named
// relative to dest; nothing when all stay inside. A tree that cannot be walked counts
// as leading out (the empty name).
std::optional<fs::path> link_out_of(const fs::path& dest) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path link = it->path();
    const fs::path target = fs::read_symlink(link, ec);
    if (ec || target.is_absolute()) return link.lexically_relative(dest);
    const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
    if (ec) return link.lexically_relative(dest);
    const fs::path inside = resolved.lexically_relative(dest);
    if (inside.empty() || *inside.begin() == "..") return link.lexically_relative(dest);
  }
  if (ec) return fs::path();
  return std::nullopt;
}

// renameat2(RENAME_EXCHANGE): both names stay taken throughout. Errors as errno.
int exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// The file systems and kernels that cannot exchange say so with these.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

}  // namespace

bool is_bundle(const fs::path& folder, std::string_view identifier) {
  auto marker = file::read_all(folder / kBundleMarker);
  return marker && *marker == std::string(identifier) + "\n";
}

std::expected<void, Error> unpack_package(std::span<const std::uint8_t> package,
                                          const fs::path& dest_in, const UnpackLimits& limits) {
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
  std::size_t entries = 0;
  std::uint64_t declared_bytes = 0;  // as the headers say
  std::uint64_t written_bytes = 0;   // as the data blocks come
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(read_failure(reader.get()));
    if (++entries > limits.max_entries) {
      return std::unexpected(too_many_entries(limits.max_entries));
    }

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
      top_mode = archive_entry_perm(entry) & ~kMaskedBits;
      continue;  // the top-level folder itself is dest
    }
    if (hardlink) {
      // A hard link to another entry of the package; tar gives it no file type.
      auto link_parts = components(hardlink);
      if (!link_parts || link_parts->size() < 2 || (*link_parts)[0] != *top) {
        return std::unexpected(entry_outside_folder(hardlink));
      }
      archive_entry_set_hardlink(entry, below(dest, *link_parts).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(target, parts->size() - 2)) {
        return std::unexpected(link_outside_folder(name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(entry_of_unsupported_type(name));
    }
    const la_int64_t declared = archive_entry_size(entry);
    if (declared > 0) {
      declared_bytes += static_cast<std::uint64_t>(declared);
      if (declared_bytes > limits.max_bytes) {
        return std::unexpected(unpacks_too_large(limits.max_bytes));
      }
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~kMaskedBits);
    archive_entry_set_pathname(entry, below(dest, *parts).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(unpack_failure(writer.get()));
    }
    if (declared > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        rc = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return std::unexpected(read_failure(reader.get()));
        written_bytes += size;
        if (written_bytes > limits.max_bytes) {
          return std::unexpected(unpacks_too_large(limits.max_bytes));
        }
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
  if (auto out = link_out_of(dest)) {
    return std::unexpected(link_outside_folder((fs::path(*top) / *out).string()));
  }
  ::chmod(dest.c_str(), top_mode.value_or(0755));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

namespace {

// The names beside the bundle that installs make, with mkdtemp's six characters:
// ".<bundle name>.new-XXXXXX" and ".old-XXXXXX" (folders of older installs in progress
// and of a previous bundle kept aside; install.sh's mktemp spells them ".new.XXXXXX" and
// ".old.XXXXXX"), ".ver-XXXXXX" (a version the bundle link may name) and ".lnk-XXXXXX"
// (a link on its way to the bundle path).
bool is_sibling_name(std::string_view name, std::string_view bundle_name) {
  if (name.size() != 1 + bundle_name.size() + 1 + 4 + 6) return false;
  if (!name.starts_with('.') || name.substr(1, bundle_name.size()) != bundle_name) return false;
  std::string_view tag = name.substr(1 + bundle_name.size(), 5);
  return tag == ".new-" || tag == ".old-" || tag == ".new." || tag == ".old." ||
         tag == shell::kVersionTag || tag == ".lnk-";
}

// Names that only ever hold links of ours; the others only ever folders.
bool is_link_name(std::string_view name, std::string_view bundle_name) {
  std::string_view tag = name.substr(1 + bundle_name.size(), 5);
  return tag == shell::kVersionTag || tag == ".lnk-";
}

// The folder the bundle link names: one of our names beside it. Nothing when the bundle
// is no link or names anything else.
std::optional<std::string> link_target(const fs::path& bundle) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(bundle, ec);
  if (ec || target.has_parent_path()) return std::nullopt;
  if (!is_sibling_name(target.string(), bundle.filename().string())) return std::nullopt;
  return target.string();
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A fresh name beside `bundle` with `tag` ("ver", "lnk"), free when this returns: mkdtemp
// picks it, and the folder it made is removed again.
std::expected<fs::path, Error> make_sibling_name(const fs::path& bundle, std::string_view tag) {
  auto dir = make_sibling_dir(bundle, tag);
  if (dir && ::rmdir(dir->c_str()) != 0) {
    return std::unexpected(move_failed("cannot free a name beside the bundle", errno));
  }
  return dir;
}

// A new link beside `bundle` naming `target`, at a fresh ".lnk-" name.
std::expected<fs::path, Error> make_link(const fs::path& bundle, const std::string& target) {
  for (int attempt = 0;; ++attempt) {
    auto name = make_sibling_name(bundle, "lnk");
    if (!name) return name;
    if (::symlink(target.c_str(), name->c_str()) == 0) return name;
    if (errno != EEXIST || attempt == 7) {
      return std::unexpected(move_failed("cannot make a link beside the bundle", errno));
    }
  }
}

// Turns a bundle that is a plain folder into the link layout: the folder moves to a
// ".ver-" name and a link to it takes its place. Where the file system can exchange, a
// link at the ".ver-" name naming itself is exchanged with the folder: one step, after
// which the link sits at the bundle path and names the folder. Elsewhere it takes two
// renames, with no bundle between them.
std::expected<void, Error> to_link_layout(const fs::path& bundle, bool try_exchange) {
  auto version = make_sibling_name(bundle, "ver");
  if (!version) return std::unexpected(version.error());
  const std::string name = version->filename().string();
  if (try_exchange) {
    if (::symlink(name.c_str(), version->c_str()) != 0) {
      return std::unexpected(move_failed("cannot make a link beside the bundle", errno));
    }
    const int err = exchange(*version, bundle);
    if (err == 0) return {};
    ::unlink(version->c_str());
    if (!exchange_unsupported(err)) {
      return std::unexpected(move_failed("cannot exchange the bundle with a link", err));
    }
  }
  auto link = make_link(bundle, name);
  if (!link) return std::unexpected(link.error());
  if (::rename(bundle.c_str(), version->c_str()) != 0) {
    const int err = errno;
    ::unlink(link->c_str());
    return std::unexpected(move_failed("cannot move the bundle to a version folder", err));
  }
  if (::rename(link->c_str(), bundle.c_str()) != 0) {
    const int err = errno;
    ::rename(version->c_str(), bundle.c_str());
    ::unlink(link->c_str());
    return std::unexpected(move_failed("cannot rename the link into place", err));
  }
  return {};
}

}  // namespace

std::optional<fs::path> linked_version(const fs::path& bundle) {
  auto target = link_target(bundle);
  if (!target) return std::nullopt;
  return bundle.parent_path() / *target;
}

std::expected<fs::path, Error> point_bundle_at(const fs::path& bundle, const fs::path& folder) {
  const auto before = link_target(bundle);
  if (!before || folder.parent_path() != bundle.parent_path()) {
    return std::unexpected(error(Fault::kMoveFailed));
  }
  if (*before == folder.filename()) return folder;
  auto link = make_link(bundle, folder.filename().string());
  if (!link) return std::unexpected(link.error());
  if (::rename(link->c_str(), bundle.c_str()) != 0) {
    const int err = errno;
    ::unlink(link->c_str());
    return std::unexpected(move_failed("cannot rename the link into place", err));
  }
  return bundle.parent_path() / *before;
}

void remove_stale_siblings(const fs::path& bundle) {
  const std::string bundle_name = bundle.filename().string();
  const std::optional<std::string> current = link_target(bundle);
  std::error_code ec;
  for (auto it = fs::directory_iterator(bundle.parent_path(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!is_sibling_name(name, bundle_name) || name == current) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link an install made and did not rename into place; never followed.
      if (is_link_name(name, bundle_name)) ::unlink(path.c_str());
      continue;
    }
    // Only our own folders, never through a link, and none that a process holds locked
    // (the watcher of an update locks the new version's folder).
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_quietly(path);
  }
}

UniqueFd lock_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir && ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return dir;
}

std::expected<void, Error> Installer::settle(const fs::path& bundle, std::string_view identifier) {
  std::lock_guard lock(mutex_);
  return settle_locked(bundle, identifier);
}

std::expected<void, Error> Installer::settle_locked(const fs::path& bundle,
                                                    std::string_view identifier) {
  if (!is_bundle(bundle, identifier)) return std::unexpected(error(Fault::kMoveFailed));
  if (!is_link(bundle)) {
    if (auto converted = to_link_layout(bundle, try_exchange_); !converted) return converted;
  }
  remove_stale_siblings(bundle);
  return {};
}

std::expected<fs::path, Error> Installer::prepare(std::span<const std::uint8_t> package,
                                                  const fs::path& bundle,
                                                  std::string_view identifier) {
  std::lock_guard lock(mutex_);
  if (restart_asked_) return std::unexpected(error(Fault::kMoveFailed));
  // A folder that is not our bundle is never touched: an executable copied to
  // ~/tools/bin/quillmar_agent must not make an update replace ~/tools. Then the bundle
  // becomes a link if it is not yet one, and what killed installs left beside it goes.
  if (auto settled = settle_locked(bundle, identifier); !settled) {
    return std::unexpected(settled.error());
  }
  // The new version's folder; locked while this install uses it.
  auto fresh = make_sibling_dir(bundle, "ver");
  if (!fresh) return fresh;
  const UniqueFd held = lock_folder(*fresh);

  auto failed = [&](Error e) {
    remove_quietly(*fresh);
    return std::unexpected(std::move(e));
  };
  if (auto unpacked = unpack_package(package, *fresh, limits_); !unpacked) {
    return failed(unpacked.error());
  }
  std::error_code ec;
  if (!fs::is_regular_file(*fresh / kBundleExecutable, ec)) {
    return failed(error(Fault::kNoExecutableInPackage));
  }
  // So that the next update finds the new bundle to be ours too.
  if (!fs::exists(fs::symlink_status(*fresh / kBundleMarker, ec))) {
    if (auto err =
            file::replace_atomically(*fresh / kBundleMarker, std::string(identifier) + "\n")) {
      return failed(move_failed("cannot write the bundle's marker", err.value()));
    }
  }
  return fresh;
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
