#!/usr/bin/env bash
# Fetches the web page files of the API document viewer (the npm package swagger-ui-dist, one
# pinned version) into build/swagger-ui/, where the build embeds them into the executable
# (quorvel/docs). Only the few files the page needs are kept.
#
# The tarball is fetched with `npm pack` (no dependencies, no install scripts run) through npm's
# own cache, so a second run works offline, and is checked against the pinned SHA-512 integrity
# of the registry's lock data before anything is unpacked. Idempotent: nothing happens when the
# pinned version is already in place. Without npm or network the step warns and leaves the
# directory absent; the build then serves the API document without the viewer.
set -euo pipefail
cd "$(dirname "$0")/../.."

readonly VERSION="5.36.0"
readonly INTEGRITY="sha512-Lt6/Kb0gXmLdiabLhvso4VdJP9V7qJWB0zh0gzeXUV3+CMOTzMmvpJRSXN7EAjfwixwmoi9ezDbLHiexC7lA9A=="
readonly FILES=(swagger-ui.css swagger-ui-bundle.js favicon-32x32.png favicon-16x16.png
                LICENSE NOTICE swagger-ui-bundle.js.LICENSE.txt)
readonly DEST="build/swagger-ui"

if [ -f "$DEST/VERSION" ] && [ "$(cat "$DEST/VERSION")" = "$VERSION" ]; then
  complete=1
  for f in "${FILES[@]}"; do [ -f "$DEST/$f" ] || complete=0; done
  [ "$complete" = 1 ] && exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "setup: swagger-ui: npm not found; the API document viewer will not be embedded" >&2
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! (cd "$work" && npm pack "swagger-ui-dist@$VERSION" --silent >/dev/null 2>"$work/npm.log"); then
  echo "setup: swagger-ui: npm pack swagger-ui-dist@$VERSION failed; the viewer will not be embedded" >&2
  sed 's/^/setup: swagger-ui: /' "$work/npm.log" >&2 || true
  exit 0
fi

tarball="$work/swagger-ui-dist-$VERSION.tgz"
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$got" != "$INTEGRITY" ]; then
  echo "setup: swagger-ui: integrity mismatch for swagger-ui-dist@$VERSION: got $got" >&2
  exit 1
fi

mkdir -p "$work/x"
tar -xzf "$tarball" -C "$work/x" "${FILES[@]/#/package/}"
rm -rf "$DEST.new"
mkdir -p "$DEST.new"
for f in "${FILES[@]}"; do cp "$work/x/package/$f" "$DEST.new/$f"; done
echo "$VERSION" > "$DEST.new/VERSION"
rm -rf "$DEST"
mv "$DEST.new" "$DEST"
echo "setup: swagger-ui: swagger-ui-dist@$VERSION fetched into $DEST"
