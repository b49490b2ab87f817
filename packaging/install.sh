#!/usr/bin/env bash
# Installs the Quillmar Agent for the current user, from the folder this script lies in:
#
#   ./install.sh                        install (or replace) and start the agent
#   ./install.sh --uninstall [--purge]  stop and remove it; --purge also removes its data
#   ./install.sh --help                 show this text
#
# The bundle goes to ~/.local/opt/quillmar-agent, a link to a version folder beside it
# (from then on the agent's updater points it at the next); the desktop entry, the icons
# and the AppStream metainfo go under ~/.local/share/ (or $XDG_DATA_HOME), the icon cache
# is refreshed where gtk-update-icon-cache is, and start at login is turned on: the same
# autostart entry the agent's "Start with Windows" switch writes. Installing again
# replaces the bundle and keeps the data folder with the pairing file.
#
# Before it changes anything it checks that the system libraries the bundle needs are
# there (ldd); when some are missing it names their Debian and Ubuntu packages and the
# command that installs them, and stops.
#
# --uninstall leaves this script in ~/.local/opt/quillmar-agent with the data, so that
# the same command with --purge removes the data later; --uninstall --purge leaves
# nothing of the agent in the home, not even the folders the install created.
# No root rights are needed or used: it refuses to run as root.
set -euo pipefail

say() { printf 'install.sh: %s\n' "$*" >&2; }
fail() {
  say "$*"
  exit 1
}

# The comment above, up to its last line. --help prints it and succeeds; a wrong
# argument prints it and fails.
usage() {
  if [ "${1:-2}" = 0 ]; then
    sed -n '2,/^[^#]/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  else
    sed -n '2,/^[^#]/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  fi
  exit "${1:-2}"
}

# XDG rules: a relative value counts as unset.
xdg_dir() {
  case "${!1:-}" in
    /*) printf '%s\n' "${!1}" ;;
    *) printf '%s\n' "$HOME/$2" ;;
  esac
}

# One argument of a desktop entry's Exec line: quoted, with the Exec escapes and then the
# string-value escape for backslashes (as the agent writes it).
exec_argument() {
  printf '"%s"\n' "$(printf '%s' "$1" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')"
}

# Processes whose program is this install's executable (also after it was replaced), or
# one in a folder of the install beside it (an earlier version, a watcher of an update).
# The kernel names a program by its canonical path, so the install's paths are made
# canonical too: a HOME with a trailing slash or through a symbolic link still finds it.
agent_pids() {
  local exe beside name p link
  exe=$(readlink -m -- "$1/bin/quillmar_agent")
  beside=$(readlink -m -- "$(dirname -- "$1")")
  name=$(basename -- "$1")
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/exe" 2>/dev/null) || continue
    link=${link% (deleted)}
    if [ "$link" != "$exe" ]; then
      case "$link" in
        "$beside/.$name".???[-.]??????/bin/quillmar_agent) ;;
        *) continue ;;
      esac
    fi
    printf '%s\n' "${p#/proc/}"
  done
}

# Removes the folders and links of installs beside the bundle link $1 (versions, copies
# and links of interrupted installs), but the version the link names, and only this
# user's; never through a link.
remove_beside() {
  local beside name current f
  beside=$(dirname -- "$1")
  name=$(basename -- "$1")
  current=$(readlink -- "$1" 2>/dev/null) || current=
  for f in "$beside/.$name".???[-.]??????; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    [ "$(basename -- "$f")" != "$current" ] || continue
    if [ -L "$f" ]; then
      rm -f -- "$f"
    elif [ -d "$f" ] && [ -O "$f" ]; then
      rm -rf -- "$f"
    fi
  done
}

stop_agent() {
  local exe=$1 pids pid
  pids=$(agent_pids "$exe")
  [ -n "$pids" ] || return 0
  say "stopping the running agent"
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    [ -n "$(agent_pids "$exe")" ] || return 0
    sleep 0.1
  done
  fail "the running agent (process $pids) did not stop; quit it from its menu and try again"
}

# The Debian and Ubuntu package that provides a library the bundle needs, by its soname;
# empty for one this list does not know.
package_of() {
  case "$1" in
    libwebkit2gtk-4.1.so.*) echo libwebkit2gtk-4.1-0 ;;
    libjavascriptcoregtk-4.1.so.*) echo libjavascriptcoregtk-4.1-0 ;;
    libsoup-3.0.so.*) echo libsoup-3.0-0 ;;
    libayatana-appindicator3.so.*) echo libayatana-appindicator3-1 ;;
    libayatana-indicator3.so.*) echo libayatana-indicator3-7 ;;
    libayatana-ido3-0.4.so.*) echo libayatana-ido3-0.4-0 ;;
    libdbusmenu-gtk3.so.*) echo libdbusmenu-gtk3-4 ;;
    libdbusmenu-glib.so.*) echo libdbusmenu-glib4 ;;
    libgtk-3.so.* | libgdk-3.so.*) echo libgtk-3-0 ;;
    libgdk_pixbuf-2.0.so.*) echo libgdk-pixbuf-2.0-0 ;;
    libpango-1.0.so.* | libpangocairo-1.0.so.*) echo libpango-1.0-0 ;;
    libcairo.so.* | libcairo-gobject.so.*) echo libcairo2 ;;
    libglib-2.0.so.* | libgobject-2.0.so.* | libgio-2.0.so.* | libgmodule-2.0.so.*) echo libglib2.0-0 ;;
    libcups.so.*) echo libcups2 ;;
    libsodium.so.*) echo libsodium23 ;;
    libcurl.so.*) echo libcurl4 ;;
    libarchive.so.*) echo libarchive13 ;;
    libdbus-1.so.*) echo libdbus-1-3 ;;
    libpoppler-cpp.so.*) echo libpoppler-cpp0v5 ;;
    libpoppler.so.*) echo "libpoppler${1#libpoppler.so.}" ;;
    libstdc++.so.*) echo libstdc++6 ;;
    libgcc_s.so.*) echo libgcc-s1 ;;
    *) ;;
  esac
}

# Checks with ldd that every library the program and its modules (the desktop's, the PDF
# renderer's) need resolves.
# Prints nothing and succeeds when all do; otherwise says which are missing, with their
# packages and the command that installs them, and fails.
check_libraries() {
  local source=$1 file out missing="" lib packages="" unknown="" package
  command -v ldd >/dev/null || { say "ldd not found: the libraries were not checked"; return 0; }
  for file in "$source/bin/quillmar_agent" "$source"/lib/quillmar-agent/*.so; do
    [ -f "$file" ] || continue
    # A library that is there but cannot be read (cut short, say) stops ldd with its path.
    out=$(LC_ALL=C ldd "$file" 2>&1) || true
    missing+=$(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*\([^[:space:]]*\) => not found.*/\1/p')$'\n'
    missing+=$(printf '%s\n' "$out" |
      sed -n 's/.*error while loading shared libraries: \([^:]*\):.*/\1/p' | sed 's|.*/||')$'\n'
  done
  missing=$(printf '%s' "$missing" | sed '/^$/d' | sort -u)
  [ -n "$missing" ] || return 0
  for lib in $missing; do
    package=$(package_of "$lib")
    if [ -n "$package" ]; then
      case " $packages " in *" $package "*) ;; *) packages+="${packages:+ }$package" ;; esac
    else
      unknown+="${unknown:+ }$lib"
    fi
  done
  say "the agent needs system libraries that are missing: $(printf '%s' "$missing" | tr '\n' ' ' | sed 's/ $//')"
  [ -z "$packages" ] || say "install them (Debian, Ubuntu) with: sudo apt install $packages"
  [ -z "$unknown" ] || say "no package is known here for $unknown: apt-file search $unknown finds it"
  say "nothing was installed; run install.sh again once they are there"
  return 1
}

# The folders an install may create in the home, the parents first. The first install
# notes which of them did not exist yet (in the data folder, which an uninstall without
# --purge keeps), so that a purge removes those, once empty, and no others.
home_folders() {
  printf '%s\n' "$HOME/.local" "$HOME/.local/opt" "$data" "$data/applications" "$data/icons" \
    "$data/metainfo" "$config" "$config/autostart" "$cache" "$data/$id"
}

# The folders of home_folders that do not exist yet, one a line.
absent_folders() {
  local folder
  home_folders | while IFS= read -r folder; do
    [ -e "$folder" ] || [ -L "$folder" ] || printf '%s\n' "$folder"
  done
}

main() {
  local uninstall=0 purge=0 arg
  for arg in "$@"; do
    case "$arg" in
      --uninstall) uninstall=1 ;;
      --purge) purge=1 ;;
      -h | --help) usage 0 ;;
      *) say "unknown argument: $arg"; usage ;;
    esac
  done
  [ "$purge" = 0 ] || [ "$uninstall" = 1 ] || fail "--purge goes with --uninstall"
  [ "$(id -u)" != 0 ] || fail "run it as the user who will run the agent, not as root"
  [ -n "${HOME:-}" ] || fail "HOME is not set"
  case "$HOME" in *$'\n'*) fail "the home folder's name holds a line break" ;; esac

  local source marker id
  source=$(cd "$(dirname "$0")" && pwd -P)
  marker=quillmar-agent.bundle
  # What --uninstall leaves behind is this script, the marker and the entry: enough to
  # uninstall, not to install.
  [ -f "$source/$marker" ] && { [ "$uninstall" = 1 ] || [ -x "$source/bin/quillmar_agent" ]; } ||
    fail "$source is not a Quillmar Agent bundle (no $marker or bin/quillmar_agent)"
  id=$(head -n 1 "$source/$marker")
  [[ "$id" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || fail "$source/$marker names no identifier"

  local data config cache target applications icons metainfo autostart_dir entry name record
  data=$(xdg_dir XDG_DATA_HOME .local/share)
  config=$(xdg_dir XDG_CONFIG_HOME .config)
  cache=$(xdg_dir XDG_CACHE_HOME .cache)
  target=$HOME/.local/opt/quillmar-agent
  applications=$data/applications
  icons=$data/icons/hicolor
  metainfo=$data/metainfo
  record=$data/$id/install-folders.txt
  entry=$source/share/applications/$id.desktop
  [ -f "$entry" ] || fail "the bundle has no desktop entry ($entry)"
  name=$(sed -n 's/^Name=//p' "$entry" | head -n 1)
  [ -n "$name" ] || fail "the bundle's desktop entry has no Name"
  autostart_dir=$config/autostart

  if [ "$uninstall" = 1 ]; then
    stop_agent "$target"
    rm -f "$autostart_dir/$name.desktop" "$applications/$id.desktop" \
      "$metainfo/$id.metainfo.xml"
    rm -f "$icons"/*/apps/"$id.png" "$icons"/*/apps/"$id.svg"
    # The icon folders, as far as they are empty now; the cache goes with the last icon.
    rmdir "$icons"/*/apps "$icons"/* 2>/dev/null || true
    if [ -f "$icons/icon-theme.cache" ] && [ -z "$(ls -A "$icons" | grep -vx icon-theme.cache)" ]; then
      rm -f "$icons/icon-theme.cache"
    elif [ -d "$icons" ] && command -v gtk-update-icon-cache >/dev/null; then
      gtk-update-icon-cache -q -t -f "$icons" 2>/dev/null || true
    fi
    rmdir "$icons" "$data/icons" 2>/dev/null || true
    # Only a folder that says it is a bundle is ever removed.
    local keep
    keep=$(mktemp -d)
    if [ -f "$target/$marker" ]; then
      cp -- "$source/install.sh" "$source/$marker" "$keep/"
      cp -- "$entry" "$keep/entry"
      if [ -L "$target" ]; then
        rm -f -- "$target"
      else
        rm -rf -- "$target"
      fi
      remove_beside "$target"
    elif [ -e "$target" ]; then
      say "$target holds no $marker, so it was left alone"
    fi
    if [ "$purge" = 1 ]; then
      rm -rf "$keep"
      # The single-instance lock and socket, unless an agent of this identifier from
      # elsewhere (a build of one's own, say) holds the lock.
      local runtime_dir
      for runtime_dir in "${XDG_RUNTIME_DIR:-}" "$cache/$id-runtime"; do
        case "$runtime_dir" in /*) ;; *) continue ;; esac
        [ -f "$runtime_dir/$id.lock" ] && ! [ -L "$runtime_dir" ] || continue
        if ! command -v flock >/dev/null || flock -n "$runtime_dir/$id.lock" true; then
          rm -f -- "$runtime_dir/$id.lock" "$runtime_dir/$id.sock"
        fi
      done
      rmdir -- "$cache/$id-runtime" 2>/dev/null || true
      # The folders the install created, deepest first, each only if empty now.
      local created=""
      [ ! -f "$record" ] || created=$(sort -r "$record")
      rm -rf "${data:?}/$id"
      local folder
      while IFS= read -r folder; do
        case "$folder" in "$HOME"/*) rmdir -- "$folder" 2>/dev/null || true ;; esac
      done <<<"$created"
      say "removed the Quillmar Agent and its data"
    else
      # The script stays where it was, so that the documented command with --purge also
      # removes the data later.
      local hint=""
      if [ -f "$keep/$marker" ] && [ ! -e "$target" ]; then
        mkdir -p "$target/share/applications"
        cp -- "$keep/install.sh" "$keep/$marker" "$target/"
        cp -- "$keep/entry" "$target/share/applications/$id.desktop"
        hint=" (to remove it too: $target/install.sh --uninstall --purge)"
      fi
      rm -rf "$keep"
      say "removed the Quillmar Agent; its data stays in $data/$id$hint"
    fi
    return 0
  fi

  # Nothing changes until the libraries are there.
  check_libraries "$source" || exit 1

  if [ -e "$target" ] && [ ! -f "$target/$marker" ]; then
    fail "$target exists but is not a Quillmar Agent bundle; move it away first"
  fi
  stop_agent "$target"
  local absent
  absent=$(absent_folders)
  mkdir -p "$HOME/.local/opt" "$data/$id"
  chmod 700 "$data/$id"
  { [ ! -f "$record" ] || cat "$record"; [ -z "$absent" ] || printf '%s\n' "$absent"; } |
    sort -u >"$record.tmp"
  mv -f "$record.tmp" "$record"
  local link version
  if [ -d "$target" ] && [ ! -L "$target" ]; then
    # A plain folder of an older install becomes a version folder with the link to it in
    # its place. Two renames: a shell cannot exchange two names in one step.
    version=$(mktemp -d "$HOME/.local/opt/.quillmar-agent.ver-XXXXXX")
    link=$(mktemp -u "$HOME/.local/opt/.quillmar-agent.lnk-XXXXXX")
    ln -s -- "$(basename -- "$version")" "$link"
    mv -T -- "$target" "$version"
    mv -T -- "$link" "$target"
  fi
  if [ "$source" != "$(cd "$target" 2>/dev/null && pwd -P)" ]; then
    # Copied into a version folder of its own, then the link renamed over the old one:
    # a failed copy leaves the old bundle, and there is one at the path at every moment.
    version=$(mktemp -d "$HOME/.local/opt/.quillmar-agent.ver-XXXXXX")
    cp -R "$source/." "$version/"
    chmod 755 "$version"
    link=$(mktemp -u "$HOME/.local/opt/.quillmar-agent.lnk-XXXXXX")
    ln -s -- "$(basename -- "$version")" "$link"
    mv -T -- "$link" "$target"
  fi
  remove_beside "$target"

  # The entries name the link, which outlives every version folder.
  local exe
  exe=$(cd "$HOME/.local/opt" && pwd -P)/quillmar-agent/bin/quillmar_agent
  case "$exe" in *$'\n'*) fail "the install folder's name holds a line break" ;; esac

  mkdir -p "$applications"
  sed -e "s|^Exec=.*|Exec=$(exec_argument "$exe" | sed 's/[\\|&]/\\&/g')|" \
    -e "s|^TryExec=.*|TryExec=$(printf '%s' "$exe" | sed 's/[\\|&]/\\&/g')|" \
    -e "s|^Icon=.*|Icon=$id|" "$target/share/applications/$id.desktop" \
    >"$applications/$id.desktop.tmp"
  mv "$applications/$id.desktop.tmp" "$applications/$id.desktop"
  local icon size
  for icon in "$target"/share/icons/hicolor/*/apps/"$id".{png,svg}; do
    [ -f "$icon" ] || continue
    size=$(basename "$(dirname "$(dirname "$icon")")")
    mkdir -p "$icons/$size/apps"
    cp "$icon" "$icons/$size/apps/"
  done
  # Desktops that read the theme's cache see the new icons at once.
  if command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -t -f "$icons" 2>/dev/null || true
  fi
  # Where software centres look for a user's applications.
  if [ -f "$target/share/metainfo/$id.metainfo.xml" ]; then
    mkdir -p "$metainfo"
    cp "$target/share/metainfo/$id.metainfo.xml" "$metainfo/$id.metainfo.xml"
  fi

  mkdir -p "$autostart_dir"
  printf '[Desktop Entry]\nType=Application\nVersion=1.0\nName=%s\nComment=%s startup script\nExec=%s\nStartupNotify=false\nTerminal=false\n' \
    "$name" "$name" "$(exec_argument "$exe")" >"$autostart_dir/$name.desktop.tmp"
  mv "$autostart_dir/$name.desktop.tmp" "$autostart_dir/$name.desktop"

  # In a session of its own, so that it outlives this terminal.
  (cd "$HOME" && exec setsid "$exe" </dev/null >/dev/null 2>&1) &
  say "installed in $target and started; it starts at login" \
    "(uninstall: $target/install.sh --uninstall)"
}

main "$@"
