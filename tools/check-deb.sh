#!/usr/bin/env bash
# Checks a built fshelper Debian package. lintian must report no error and
# no warning; the files the package carries are checked as unpacked, which
# works for a package of any architecture; then it is installed as a user
# would, with dpkg -i, the installed tool is run, and the package is removed
# again. Run as root; needs lintian (which brings dpkg-parsechangelog),
# strings and python3.
# A package for another CPU (arm64 on an amd64 machine) is installed with
# --force-architecture, so that dpkg's list of architectures stays as it
# is, and its binary is run under qemu's user-mode emulator, named on the
# command line: no binfmt handler is needed or registered.
# Usage: tools/check-deb.sh fshelper_VERSION_ARCH.deb
set -euo pipefail
deb=${1:?usage: tools/check-deb.sh DEB}
top=$(cd "$(dirname "$0")/.." && pwd)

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
maintainer=$(field Maintainer)
[[ $maintainer =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
  fail "maintainer \"$maintainer\" is not of the form \"Name <address>\""

# lintian's exit status covers the levels named; its output is read as
# well, so that nothing at E or W can pass unseen.
report=$(lintian --fail-on error,warning "$deb" 2>/dev/null) ||
  fail "lintian fails it:"$'\n'"$report"
if grep -E '^[EW]: ' <<<"$report"; then
  fail "lintian reports errors or warnings"
fi

unpacked=$(mktemp -d)
installed=no
cleanup() {
  rm -rf "$unpacked"
  if [[ $installed == yes ]]; then dpkg -r fshelper >/dev/null; fi
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$unpacked"
doc=usr/share/doc/fshelper

grep -qxF "@(#)fshelper $version" <(strings -a "$unpacked/usr/bin/fshelper") ||
  fail "usr/bin/fshelper has no what(1) string \"@(#)fshelper $version\""

# The copyright file in the machine-readable format, carrying the licence of
# LICENSE word for word.
python3 - "$unpacked/$doc/copyright" "$top/LICENSE" <<'PY' ||
import sys
text = open(sys.argv[1], encoding="utf-8").read()
licence = open(sys.argv[2], encoding="utf-8").read()
header, files, standalone = [p.splitlines()
                             for p in text.strip().split("\n\n")]
assert header[0] == ("Format: https://www.debian.org/doc/packaging-manuals/"
                     "copyright-format/1.0/"), header
assert "Files: *" in files and "License: Expat" in files, files
assert "Copyright: 2026 The fshelper authors" in files, files
assert standalone[0] == "License: Expat", standalone
body = "\n".join("" if l == " ." else l[1:] for l in standalone[1:])
grant = licence[licence.index("Permission is hereby granted"):].strip()
assert body == grant, "its licence text is not that of LICENSE"
PY
  fail "$doc/copyright is not the expected copyright file"

# A Debian changelog whose latest entry is this version, signed by the
# maintainer, and gzipped with -n: no file name and no time in the header.
changelog=$unpacked/$doc/changelog.gz
gzip -t "$changelog" || fail "$doc/changelog.gz is missing or not gzip"
header=$(od -An -tx1 -N8 "$changelog" | tr -d ' \n')
[[ $header == 1f8b080000000000 ]] ||
  fail "$doc/changelog.gz has a name or a time in its gzip header ($header)"
gzip -dc "$changelog" >"$unpacked/changelog"
for f in Version:"$version" Maintainer:"$maintainer"; do
  [[ $(dpkg-parsechangelog -l "$unpacked/changelog" -S "${f%%:*}") == "${f#*:}" ]] ||
    fail "the changelog's latest entry does not have ${f%%:*} ${f#*:}"
done

[[ -f $unpacked/usr/share/lintian/overrides/fshelper ]] ||
  fail "no lintian override for the static executable"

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

if dpkg-query -W -f='${Status}' fshelper 2>/dev/null |
  grep 'ok installed' >/dev/null; then
  fail "fshelper is installed already; remove it first"
fi
installed=yes
"${install[@]}" "$deb" >/dev/null

# The installed path, not whatever fshelper comes first on PATH, such as
# one installed from source under /usr/local.
bin=/usr/bin/fshelper
# grep reads to the end rather than stop at the first match (-q): under
# pipefail, the writer's broken pipe would count as a failure.
dpkg -L fshelper | grep -x "$bin" >/dev/null || fail "does not install $bin"
readelf -S "$bin" | grep '\.symtab' >/dev/null && fail "$bin is not stripped"
readelf -h "$bin" | grep "Machine: *$machine\$" >/dev/null ||
  fail "$bin is not an $arch program"
readelf -l "$bin" | grep 'program interpreter' >/dev/null &&
  fail "$bin is not static"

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
  grep "fshelper $version" >/dev/null || fail "man fshelper does not show version $version"

echo "check-deb: $deb: ok (lintian clean; copyright, changelog and what(1) string checked; fshelper $version installed, run, its manual page read, removed)"
