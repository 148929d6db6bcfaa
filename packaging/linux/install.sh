#!/bin/sh
# Installs Quillmoor for this user only, without root:
#   ./install.sh                       the executable to ~/.local/lib/quillmoor/, a link in
#                                      ~/.local/bin, the menu entry and icons in the user's
#                                      data folder ($XDG_DATA_HOME or ~/.local/share)
#   ./install.sh --uninstall           removes those; settings and room data stay
#   ./install.sh --uninstall --purge   removes the settings and data as well
# The program updates itself in place; the menu entry and the link keep pointing at it.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
[ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 1; }
data=${XDG_DATA_HOME:-$HOME/.local/share}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
config=${XDG_CONFIG_HOME:-$HOME/.config}
case $config in /*) ;; *) config=$HOME/.config ;; esac
lib=$HOME/.local/lib/quillmoor
bin=$HOME/.local/bin
entry=$data/applications/quillmoor.desktop
sizes="16 24 32 48 64 128 256"

uninstall() {
  # The link only when it is ours.
  if [ -L "$bin/quillmoor" ] && [ "$(readlink "$bin/quillmoor")" = "$lib/quillmoor" ]; then
    rm -f "$bin/quillmoor"
  fi
  rm -f "$entry"
  for size in $sizes; do rm -f "$data/icons/hicolor/${size}x${size}/apps/quillmoor.png"; done
  rm -f "$data/icons/hicolor/scalable/apps/quillmoor.svg"
  rm -rf "$lib"
  if [ "${1:-}" = purge ]; then
    # The program's own folders: settings (APPDATA or the XDG config folder), web view
    # data and updates (LOCALAPPDATA or the XDG data folder).
    rm -rf "${APPDATA:-$config}/Quillmoor" "${LOCALAPPDATA:-$data}/Quillmoor"
    echo "Quillmoor и его настройки удалены."
  else
    echo "Quillmoor удалён; настройки сохранены (--uninstall --purge удалит и их)."
  fi
  refresh
}

# Menus pick up the change sooner when their caches are told; neither tool is required.
refresh() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$data/applications" 2>/dev/null || true
  fi
  touch "$data/icons/hicolor" 2>/dev/null || true
}

install_files() {
  [ -f "$here/quillmoor" ] || { echo "install.sh: no quillmoor executable beside this script" >&2; exit 1; }
  mkdir -p "$lib" "$bin" "$data/applications"
  # A new name beside the old file, then one rename: a running copy keeps its file.
  cp "$here/quillmoor" "$lib/.quillmoor-install.$$"
  chmod 755 "$lib/.quillmoor-install.$$"
  mv -f "$lib/.quillmoor-install.$$" "$lib/quillmoor"
  cp "$here/install.sh" "$lib/.install.sh.$$" && chmod 755 "$lib/.install.sh.$$" && mv -f "$lib/.install.sh.$$" "$lib/install.sh"
  ln -sfn "$lib/quillmoor" "$bin/quillmoor"
  for size in $sizes; do
    mkdir -p "$data/icons/hicolor/${size}x${size}/apps"
    cp "$here/icons/quillmoor-$size.png" "$data/icons/hicolor/${size}x${size}/apps/quillmoor.png"
  done
  mkdir -p "$data/icons/hicolor/scalable/apps"
  cp "$here/icons/quillmoor.svg" "$data/icons/hicolor/scalable/apps/quillmoor.svg"
  # The menu starts the installed file itself: ~/.local/bin is not on every session's PATH.
  # Inside a quoted Exec argument \ " ` $ take a backslash, which the file's own
  # escaping doubles; % is doubled.
  exec_path=$(printf '%s' "$lib/quillmoor" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')
  while IFS= read -r line; do
    case $line in
      Exec=*) printf 'Exec="%s"\n' "$exec_path" ;;
      TryExec=*) ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < "$here/quillmoor.desktop" > "$entry.$$"
  mv -f "$entry.$$" "$entry"
  refresh
  echo "Quillmoor установлен: $lib/quillmoor (запуск: quillmoor или из меню приложений)."
  case ":${PATH:-}:" in *":$bin:"*) ;; *) echo "Папки $bin нет в PATH: добавь её, чтобы запускать quillmoor из терминала." ;; esac
}

case "${1:-}" in
  "") install_files ;;
  --uninstall)
    case "${2:-}" in "") uninstall ;; --purge) uninstall purge ;; *) echo "usage: $0 [--uninstall [--purge]]" >&2; exit 2 ;; esac ;;
  *) echo "usage: $0 [--uninstall [--purge]]" >&2; exit 2 ;;
esac
