#!/usr/bin/env bash
# Installs the Quillmar Agent for the current user, from the folder this script lies in:
#
#   ./install.sh                        install (or replace) and start the agent
#   ./install.sh --uninstall [--purge]  stop and remove it; --purge also removes its data
#
# The bundle goes to ~/.local/opt/quillmar-agent, a link to a version folder beside it
# (from then on the agent's updater points it at the next), the desktop entry and icons
# under ~/.local/share/ (or
# $XDG_DATA_HOME), and start at login is turned on: the same autostart entry the agent's
# "Start with Windows" switch writes. Installing again replaces the bundle and keeps the
# data folder with the pairing file. No root rights are needed or used: it refuses to run
# as root.
set -euo pipefail

say() { printf 'install.sh: %s\n' "$*" >&2; }
fail() {
  say "$*"
  exit 1
}

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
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

main() {
  local uninstall=0 purge=0 arg
  for arg in "$@"; do
    case "$arg" in
      --uninstall) uninstall=1 ;;
      --purge) purge=1 ;;
      -h | --help) usage ;;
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
  [ -f "$source/$marker" ] && [ -x "$source/bin/quillmar_agent" ] ||
    fail "$source is not a Quillmar Agent bundle (no $marker or bin/quillmar_agent)"
  id=$(head -n 1 "$source/$marker")
  [[ "$id" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || fail "$source/$marker names no identifier"

  local data config target applications icons autostart_dir entry name
  data=$(xdg_dir XDG_DATA_HOME .local/share)
  config=$(xdg_dir XDG_CONFIG_HOME .config)
  target=$HOME/.local/opt/quillmar-agent
  applications=$data/applications
  icons=$data/icons/hicolor
  entry=$source/share/applications/$id.desktop
  [ -f "$entry" ] || fail "the bundle has no desktop entry ($entry)"
  name=$(sed -n 's/^Name=//p' "$entry" | head -n 1)
  [ -n "$name" ] || fail "the bundle's desktop entry has no Name"
  autostart_dir=$config/autostart

  if [ "$uninstall" = 1 ]; then
    stop_agent "$target"
    rm -f "$autostart_dir/$name.desktop" "$applications/$id.desktop"
    rm -f "$icons"/*/apps/"$id.png"
    # The icon folders, as far as they are empty now.
    rmdir "$icons"/*/apps "$icons"/* "$icons" "$data/icons" 2>/dev/null || true
    # Only a folder that says it is a bundle is ever removed.
    if [ -f "$target/$marker" ]; then
      if [ -L "$target" ]; then
        rm -f -- "$target"
      else
        rm -rf -- "$target"
      fi
      remove_beside "$target"
      rmdir "$HOME/.local/opt" 2>/dev/null || true
    elif [ -e "$target" ]; then
      say "$target holds no $marker, so it was left alone"
    fi
    if [ "$purge" = 1 ]; then
      rm -rf "${data:?}/$id"
      say "removed the Quillmar Agent and its data"
    else
      say "removed the Quillmar Agent; its data stays in $data/$id"
    fi
    return 0
  fi

  if [ -e "$target" ] && [ ! -f "$target/$marker" ]; then
    fail "$target exists but is not a Quillmar Agent bundle; move it away first"
  fi
  stop_agent "$target"
  mkdir -p "$HOME/.local/opt"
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
  for icon in "$target"/share/icons/hicolor/*/apps/"$id.png"; do
    [ -f "$icon" ] || continue
    size=$(basename "$(dirname "$(dirname "$icon")")")
    mkdir -p "$icons/$size/apps"
    cp "$icon" "$icons/$size/apps/$id.png"
  done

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
