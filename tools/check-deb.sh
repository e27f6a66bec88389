#!/usr/bin/env bash
# Installs a built fshelper Debian package as a user would, with dpkg -i,
# checks what it put in place, and removes it again. Run as root.
# A package for another CPU (arm64 on an amd64 machine) is installed with
# --force-architecture, so that dpkg's list of architectures stays as it
# is, and its binary is run under qemu's user-mode emulator, named on the
# command line: no binfmt handler is needed or registered.
# Usage: tools/check-deb.sh fshelper_VERSION_ARCH.deb
set -euo pipefail
deb=${1:?usage: tools/check-deb.sh DEB}

fail() {
  echo "check-deb: $deb: $*" >&2
  exit 1
}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == fshelper ]] || fail "package is not fshelper"
version=$(field Version)
[[ -n $version ]] || fail "no version"
[[ $deb == *"fshelper_${version}_$(field Architecture).deb" ]] ||
  fail "file name does not carry version $version"
[[ -z $(field Depends) ]] || fail "depends on $(field Depends); the binary is static"
[[ $(field Section) == utils ]] || fail "section is not utils"

arch=$(field Architecture)
case $arch in
  amd64) machine="Advanced Micro Devices X86-64" qemu=qemu-x86_64-static ;;
  arm64) machine=AArch64 qemu=qemu-aarch64-static ;;
  *) fail "architecture $arch is not one this check knows" ;;
esac
install=(dpkg -i)
run=()
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  command -v "$qemu" >/dev/null || fail "$qemu is needed to run an $arch binary"
  install+=(--force-architecture)
  run=("$qemu")
fi

if dpkg-query -W -f='${Status}' fshelper 2>/dev/null | grep -q 'ok installed'; then
  fail "fshelper is installed already; remove it first"
fi
trap 'dpkg -r fshelper >/dev/null' EXIT
"${install[@]}" "$deb" >/dev/null

# The installed path, not whatever fshelper comes first on PATH, such as
# one installed from source under /usr/local.
bin=/usr/bin/fshelper
dpkg -L fshelper | grep -qx "$bin" || fail "does not install $bin"
readelf -S "$bin" | grep -q '\.symtab' && fail "$bin is not stripped"
readelf -h "$bin" | grep -q "Machine: *$machine\$" ||
  fail "$bin is not an $arch program"
readelf -l "$bin" | grep -q 'program interpreter' && fail "$bin is not static"

out=$("${run[@]}" "$bin" fs.usage -dirPath /)
[[ $out =~ ^\{\"freeSize\":[0-9]+,\"fullSize\":[0-9]+\}$ ]] ||
  fail "fs.usage printed $out"
"${run[@]}" "$bin" fs.disks | python3 -c '
import json, sys
disks = json.load(sys.stdin)
assert any(d["mount"] == "/" for d in disks), disks' ||
  fail "fs.disks does not list /"
dir=$(mktemp -d)
"${run[@]}" "$bin" fs.ensureDirWritable -path "$dir/a/b" -username root
[[ -d $dir/a/b ]] || fail "fs.ensureDirWritable made no directory"
rm -rf "$dir"

page=/usr/share/man/man1/fshelper.1.gz
[[ -f $page ]] || fail "no $page (does dpkg exclude /usr/share/man here?)"
gzip -t "$page" || fail "$page is not gzip"
MANPAGER=cat MANWIDTH=80 man fshelper 2>/dev/null | tail -n 1 |
  grep -q "fshelper $version" || fail "man fshelper does not show version $version"

echo "check-deb: $deb: ok (fshelper $version installed, run, its manual page read, removed)"
