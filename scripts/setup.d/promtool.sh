#!/usr/bin/env bash
# Fetches promtool, the exposition-format checker the metrics tests pipe "/metrics" text into,
# into build/promtool/. Only that one binary is kept from Debian's `prometheus` package: the
# package is downloaded with `apt-get download` (apt checks it against the signed archive index)
# and unpacked with `dpkg-deb -x`; nothing is installed, no daemon is set up or started.
#
# Idempotent: nothing happens when the package's version is already in place. Without apt or
# network the step warns and leaves the directory absent; the tests that need promtool then
# skip (and fail in CI).
set -euo pipefail
cd "$(dirname "$0")/../.."

readonly PACKAGE="prometheus"
readonly DEST="build/promtool"

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "setup: promtool: apt-get or dpkg-deb not found; the exposition checks will not run" >&2
  exit 0
fi

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

# The candidate version, read from the package index; an index that does not know the package
# yet is brought up to date once.
candidate() { apt-cache policy "$PACKAGE" 2>/dev/null | sed -n 's/^ *Candidate: *//p'; }
version="$(candidate)"
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  $sudo apt-get update -qq >/dev/null 2>&1 || true
  version="$(candidate)"
fi
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  echo "setup: promtool: no $PACKAGE package in the package index; the exposition checks will not run" >&2
  exit 0
fi

if [ -x "$DEST/promtool" ] && [ -f "$DEST/VERSION" ] && [ "$(cat "$DEST/VERSION")" = "$version" ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# apt-get download writes into the current directory; as root it drops to the _apt user, which
# must be able to write there.
chmod 0777 "$work"

if ! (cd "$work" && apt-get download -qq "$PACKAGE=$version" >"$work/apt.log" 2>&1); then
  echo "setup: promtool: apt-get download $PACKAGE=$version failed; the exposition checks will not run" >&2
  sed 's/^/setup: promtool: /' "$work/apt.log" >&2 || true
  exit 0
fi

deb="$(find "$work" -maxdepth 1 -name "${PACKAGE}_*.deb" | head -n 1)"
if [ -z "$deb" ]; then
  echo "setup: promtool: apt-get download left no package file" >&2
  exit 1
fi
mkdir -p "$work/x"
dpkg-deb -x "$deb" "$work/x"
if [ ! -x "$work/x/usr/bin/promtool" ]; then
  echo "setup: promtool: $PACKAGE $version holds no usr/bin/promtool" >&2
  exit 1
fi

rm -rf "$DEST.new"
mkdir -p "$DEST.new"
cp "$work/x/usr/bin/promtool" "$DEST.new/promtool"
echo "$version" > "$DEST.new/VERSION"
rm -rf "$DEST"
mv "$DEST.new" "$DEST"
echo "setup: promtool: promtool of $PACKAGE $version fetched into $DEST"
