#!/usr/bin/env bash
# Checks a macOS build of fshelper without running it: that it is universal
# (arm64 and x86_64), and that each slice is for macOS with 11.0 as its
# oldest version, links no library beyond libSystem and libc++, and imports
# the 64-bit-inode getfsstat and statfs, whose 2168-byte struct statfs is
# the record layout the decoder reads, and the kernel's own getgroups. The
# arm64 slice must also be signed, since Apple silicon runs no unsigned
# code; an ad-hoc signature is enough.
# Each slice must carry the what(1) string "@(#)fshelper VERSION", of the
# given version or, without one, of any.
#
# On Linux it uses Debian's llvm-14 tools, on a Mac the system's own lipo,
# otool and nm. Written for the bash 3.2 that macOS ships.
# Usage: tools/check-macos.sh FILE [VERSION]
set -euo pipefail
file=${1:?usage: tools/check-macos.sh FILE [VERSION]}
version=${2:-}

if [ "$(uname -s)" = Darwin ]; then
  lipo=lipo otool=otool nm=nm
else
  lipo=llvm-lipo-14 otool=llvm-otool-14 nm=llvm-nm-14
  command -v $lipo >/dev/null || {
    echo "check-macos: $lipo is missing (Debian package llvm-14)" >&2
    exit 1
  }
fi

failures=0
fail() {
  echo "check-macos: $file: $*" >&2
  failures=$((failures + 1))
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

archs=$($lipo -archs "$file") || {
  echo "check-macos: $file is not a Mach-O file" >&2
  exit 1
}
for want in arm64 x86_64; do
  case " $archs " in
    *" $want "*) ;;
    *) fail "no $want slice (it has: $archs)" ;;
  esac
done

for arch in $archs; do
  # otool -arch on a fat file can show the wrong slice, so take each one
  # out first.
  thin=$tmp/$arch
  if ! $lipo "$file" -thin "$arch" -output "$thin" 2>/dev/null; then
    cp "$file" "$thin"
  fi
  commands=$($otool -l "$thin")

  # Newer linkers write LC_BUILD_VERSION (platform 1 is macOS), older ones
  # LC_VERSION_MIN_MACOSX.
  platform_min=$(awk '
    $1 == "cmd" { cmd = $2 }
    cmd == "LC_BUILD_VERSION" && $1 == "platform" { platform = $2 }
    cmd == "LC_BUILD_VERSION" && $1 == "minos" { min = $2 }
    cmd == "LC_VERSION_MIN_MACOSX" && $1 == "version" { platform = "macos"; min = $2 }
    END { print platform, min }' <<<"$commands")
  platform=${platform_min% *}
  min=${platform_min#* }
  case "$platform" in
    1 | macos | MACOS) ;;
    "") fail "$arch: no platform load command" ;;
    *) fail "$arch: platform is $platform, not macOS" ;;
  esac
  case "$min" in
    11.0 | 11.0.0) ;;
    *) fail "$arch: oldest macOS is ${min:-unknown}, not 11.0" ;;
  esac

  # Here-strings, not pipes: grep -q stops at its first match, and under
  # pipefail the writer's broken pipe would count as a failure.
  if [ "$arch" = arm64 ] &&
    ! grep -q 'cmd LC_CODE_SIGNATURE$' <<<"$commands"; then
    fail "$arch: no code signature (Apple silicon runs no unsigned code)"
  fi

  for lib in $($otool -L "$thin" | awk 'NR > 1 { print $1 }'); do
    case "$lib" in
      /usr/lib/libSystem.B.dylib | /usr/lib/libc++.1.dylib) ;;
      *) fail "$arch: links $lib" ;;
    esac
  done

  # On x86_64 the plain names are the old interface with 32-bit inode
  # numbers and a shorter struct statfs; arm64 has only the new one.
  if [ "$arch" = x86_64 ]; then
    want='_getfsstat$INODE64 _statfs$INODE64 _fstatfs$INODE64'
    refuse='_getfsstat _statfs _fstatfs'
  else
    want='_getfsstat _statfs _fstatfs'
    refuse='_getfsstat$INODE64 _statfs$INODE64 _fstatfs$INODE64'
  fi
  # The root walk asks each volume who mounted it and each directory's
  # access control list who may change it.
  want="$want _acl_get_fd_np _mbr_uuid_to_id"
  imports=$($nm -u "$thin")
  for sym in $want; do
    grep -qxF "$sym" <<<"$imports" || fail "$arch: does not import $sym"
  done
  for sym in $refuse; do
    grep -qxF "$sym" <<<"$imports" &&
      fail "$arch: imports $sym, which fills another struct statfs"
  done
  # Giving up a lent group reads the kernel's own group slots; Libc's
  # getgroups$DARWIN_EXTSN answers from the directory service instead.
  grep -qxF '_getgroups' <<<"$imports" ||
    fail "$arch: does not import the kernel's _getgroups"
  grep -qxF '_getgroups$DARWIN_EXTSN' <<<"$imports" &&
    fail "$arch: imports _getgroups\$DARWIN_EXTSN, which asks the directory service"

  whats=$(strings -a "$thin" | grep '^@(#)fshelper ' || true)
  if [ -n "$version" ]; then
    [ "$whats" = "@(#)fshelper $version" ] ||
      fail "$arch: what(1) string is \"$whats\", not \"@(#)fshelper $version\""
  else
    grep -qxE '@\(#\)fshelper [0-9]+\.[0-9]+\.[0-9]+' <<<"$whats" ||
      fail "$arch: no what(1) string \"@(#)fshelper VERSION\""
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "check-macos: $file: $failures problem(s)" >&2
  exit 1
fi
echo "check-macos: $file: ok (${archs% }; macOS 11.0; libSystem only; 64-bit-inode statfs; kernel getgroups; what(1) string)"
