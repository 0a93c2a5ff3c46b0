# Shared by scripts/build-windows and scripts/test-windows (sourced, not run).
# What they make and fetch stays under build/windows.

win_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
win_cache=$win_root/build/windows
mkdir -p "$win_cache"

# need_command COMMAND PACKAGE: when COMMAND is missing, installs the Debian
# package that brings it where apt-get can (as root); otherwise, or when that
# fails, says in one line which package to install and exits 1.
need_command() {
  local command=$1 package=$2
  command -v "$command" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing the Debian package $package" >&2
    {
      apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$package"
    } >"$win_cache/apt-$package.log" 2>&1 || true
    command -v "$command" >/dev/null 2>&1 && return 0
  fi
  echo "error: $command not found: install the Debian package $package" >&2
  exit 1
}

# Prints the python of a venv of the Linux CPython 3.13 for the build tools,
# made on first use.
windows_venv() {
  local venv=$win_cache/venv
  if ! "$venv/bin/python" -c '' >/dev/null 2>&1; then
    rm -rf "$venv"
    "$("$win_root/scripts/find-python")" -m venv "$venv"
  fi
  echo "$venv/bin/python"
}

# Prints the folder of the checked Windows runtime (see scripts/windows-runtime).
windows_runtime() {
  "$1" "$win_root/scripts/windows-runtime" "$win_cache" | tail -n 1
}
