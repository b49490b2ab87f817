#!/usr/bin/env bash
# Installs the Quillmar Agent for the current user, from the folder this script lies in:
#
#   ./install.sh                        install (or replace) and start the agent
#   ./install.sh --uninstall [--purge]  stop and remove it; --purge also removes its data
#
# The bundle goes to ~/.local/opt/quillmar-agent (from then on the agent's updater
# replaces that folder), the desktop entry and icons under ~/.local/share/ (or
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

# Processes whose program is this install's executable (also after it was replaced). The
# kernel names a program by its canonical path, so the install's path is made canonical
# too: a HOME with a trailing slash or through a symbolic link still finds the agent.
agent_pids() {
  local exe p link
  exe=$(readlink -m -- "$1")
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/exe" 2>/dev/null) || continue
    [ "$link" = "$exe" ] || [ "$link" = "$exe (deleted)" ] || continue
    printf '%s\n' "${p#/proc/}"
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
    stop_agent "$target/bin/quillmar_agent"
    rm -f "$autostart_dir/$name.desktop" "$applications/$id.desktop"
    rm -f "$icons"/*/apps/"$id.png"
    # The icon folders, as far as they are empty now.
    rmdir "$icons"/*/apps "$icons"/* "$icons" "$data/icons" 2>/dev/null || true
    # Only a folder that says it is a bundle is ever removed.
    if [ -f "$target/$marker" ]; then
      rm -rf "$target"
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
  stop_agent "$target/bin/quillmar_agent"
  mkdir -p "$HOME/.local/opt"
  if [ "$source" != "$(cd "$target" 2>/dev/null && pwd -P)" ]; then
    # Copied beside the old bundle, then swapped in, so that a failed copy leaves it whole.
    local fresh old
    fresh=$(mktemp -d "$HOME/.local/opt/.quillmar-agent.new.XXXXXX")
    cp -R "$source/." "$fresh/"
    chmod 755 "$fresh"
    if [ -e "$target" ]; then
      old=$(mktemp -d "$HOME/.local/opt/.quillmar-agent.old.XXXXXX")
      mv "$target" "$old/"
      mv "$fresh" "$target"
      rm -rf "$old"
    else
      mv "$fresh" "$target"
    fi
  fi

  local exe
  exe=$(cd "$target/bin" && pwd -P)/quillmar_agent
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
