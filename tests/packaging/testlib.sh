# Shared by the packaging tests: named checks that report every failure and
# end with the closing line, and readers for the files the tests look at.

failures=0
passes=0

# check DESCRIPTION COMMAND...: runs COMMAND, reports it by its description.
check() {
  local description=$1
  shift
  local output
  if output=$("$@" 2>&1); then
    passes=$((passes + 1))
    echo "ok   $description"
  else
    failures=$((failures + 1))
    echo "FAIL $description"
    [ -z "$output" ] || printf '%s\n' "$output" | sed 's/^/     /'
  fi
}

finish() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}

# skip REASON: the whole test does not apply here (ctest SKIP_RETURN_CODE).
skip() {
  echo "skipped: $1"
  exit 77
}

# entry_value FILE KEY: the value of KEY (a regular expression for the key)
# in the [Desktop Entry] group.
entry_value() {
  sed -n '/^\[Desktop Entry\]/,/^\[/{s/^'"$2"'=//p}' "$1" | head -n 1
}

# validate_desktop_entry FILE: desktop-file-validate of this machine, which
# is Debian 12's (the release the package is for), finds nothing at all.
validate_desktop_entry() {
  local output
  output=$(desktop-file-validate "$1" 2>&1) || { printf '%s\n' "$output"; return 1; }
  printf '%s' "$output"
  [ -z "$output" ]
}

# png_size FILE: "WIDTH HEIGHT" from the PNG header.
png_size() {
  local width height
  width=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}')
  height=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}')
  echo "$width $height"
}

# man_renders_cleanly FILE: man formats the page without a single warning.
man_renders_cleanly() {
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null)
  printf '%s' "$warnings"
  [ -z "$warnings" ]
}

# test_entry PATH KIND MODE: PATH is a file (f), folder (d) or link (l) with
# the octal permission bits MODE (links report 777).
test_entry() {
  local mode
  case "$2" in
  l) [ -L "$1" ] || { echo "not a link"; return 1; } ;;
  d) [ -d "$1" ] && [ ! -L "$1" ] || { echo "not a folder"; return 1; } ;;
  f) [ -f "$1" ] && [ ! -L "$1" ] || { echo "not a regular file"; return 1; } ;;
  esac
  mode=$(stat -c %a "$1")
  [ "$mode" = "$3" ] || { echo "mode $mode, not $3"; return 1; }
}

# file_has_symbols FILE: the ELF file still has a symbol table.
file_has_symbols() {
  readelf -S "$1" | grep -q '\.symtab'
}

# check_installed_files ROOT: every entry of installed_files.txt under ROOT.
check_installed_files() {
  local path kind mode
  while read -r path kind mode; do
    check "$path" test_entry "$1/$path" "$kind" "$mode"
  done < <(grep -v '^#' "$(dirname "${BASH_SOURCE[0]}")/installed_files.txt")
}

# owned_by_root_and_closed PATH...: each PATH belongs to root:root and, links
# aside, is not writable by group or others. Names the ones that are not.
owned_by_root_and_closed() {
  local path mode status=0
  for path in "$@"; do
    [ "$(stat -c %U:%G "$path")" = root:root ] || { echo "$path: $(stat -c %U:%G "$path")"; status=1; }
    [ -L "$path" ] && continue
    mode=$(stat -c %a "$path")
    (((8#$mode & 8#022) == 0)) || { echo "$path: mode $mode"; status=1; }
  done
  return "$status"
}
