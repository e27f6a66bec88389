#!/usr/bin/env bash
# Fetches one npm package into DIR, once its tarball has been checked
# against the integrity pinned by the caller, in npm's own form ("sha512-"
# and the base64 digest of the tarball). The package's contents replace
# DIR, which then holds a file .integrity with that pin, so that a caller
# can tell a cached copy from a stale one. Only npm is asked; nothing that
# the package holds is run here.
# Usage: tools/npm-fetch.sh PACKAGE VERSION INTEGRITY DIR
set -euo pipefail
package=${1:?usage: tools/npm-fetch.sh PACKAGE VERSION INTEGRITY DIR}
version=${2:?usage: tools/npm-fetch.sh PACKAGE VERSION INTEGRITY DIR}
integrity=${3:?usage: tools/npm-fetch.sh PACKAGE VERSION INTEGRITY DIR}
dir=${4:?usage: tools/npm-fetch.sh PACKAGE VERSION INTEGRITY DIR}

for tool in npm python3 tar; do
  command -v "$tool" >/dev/null || {
    echo "npm-fetch: $tool is missing" >&2
    exit 1
  }
done
parent=$(dirname "$dir")
mkdir -p "$parent"
tmp=$(mktemp -d "$parent/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "$package@$version" >/dev/null)
tarball=("$tmp"/*.tgz)
got=$(python3 - "${tarball[0]}" <<'PY'
import base64, hashlib, sys
h = hashlib.sha512()
with open(sys.argv[1], "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        h.update(chunk)
print("sha512-" + base64.b64encode(h.digest()).decode())
PY
)
if [[ $got != "$integrity" ]]; then
  echo "npm-fetch: $package@$version does not match its pinned integrity (got $got)" >&2
  exit 1
fi
mkdir "$tmp/x"
tar -xzf "${tarball[0]}" -C "$tmp/x"
echo "$integrity" >"$tmp/x/package/.integrity"
rm -rf "$dir"
mv "$tmp/x/package" "$dir"
