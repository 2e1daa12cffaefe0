#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its contents, runs lintian on it, and (as
# root, in CI or with FWDL_DPKG_INSTALL=1) installs it with dpkg, checks the installed files
# and removes it again.
# Usage: test_deb.sh BUILD_DIR. Exit code 77: built and checked, install step skipped.
set -euo pipefail
build=$(cd "${1:?usage: test_deb.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
doc=usr/share/doc/atapi-fwdl
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
}
deb=$(ls "$work"/out/atapi-fwdl_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no atapi-fwdl_*.deb made"
[ "$(dpkg-deb -f "$deb" Package)" = atapi-fwdl ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no library dependencies: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/fwdl ./usr/bin/fwimage ./usr/share/man/man1/fwdl.1.gz \
  ./usr/share/man/man1/fwimage.1.gz; do
  grep -q " $f\$" "$work/contents" || fail "$f not in the package"
done
grep -q ' ./usr/bin/xdl -> fwdl$' "$work/contents" || fail "xdl link not in the package"
grep -q ' ./usr/share/man/man1/xdl.1.gz -> fwdl.1.gz$' "$work/contents" || fail "xdl.1.gz link"
for f in copyright changelog.Debian.gz users.md backends.md; do
  grep -q " ./$doc/$f\$" "$work/contents" || fail "$doc/$f not in the package"
done

dpkg-deb -x "$deb" "$work/root"
head -1 "$work/root/$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
[ "$(zcat "$work/root/$doc/changelog.Debian.gz" | sed -n '1s/^atapi-fwdl \([^ ]*\) .*/\1/p')" = \
  "($(dpkg-deb -f "$deb" Version))" ] || fail "changelog.Debian.gz: top entry is not the package's version"
for page in fwdl fwimage; do
  for f in users.md backends.md; do
    zcat "$work/root/usr/share/man/man1/$page.1.gz" | grep -F "/$doc/$f" >/dev/null ||
      fail "$page(1) does not name /$doc/$f"
  done
done

# lintian comes from the project's package list, like every other tool the tests use.
command -v lintian >/dev/null || "$source_dir/scripts/install-deps.sh" lintian >&2 ||
  fail "lintian is not installed and scripts/install-deps.sh lintian failed"
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian finds errors in $(basename "$deb")"
}
grep -E '^[EW]: ' "$work/lintian.log" || true

if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${FWDL_DPKG_INSTALL:-}" != 1 ]; }; then
  echo "package built and checked; install and removal skipped (root and CI=true or FWDL_DPKG_INSTALL=1)"
  exit 77
fi
if dpkg-query -W -f='${Status}' atapi-fwdl 2>/dev/null | grep -q "install ok installed"; then
  echo "atapi-fwdl is installed on this machine already: install and removal skipped"
  exit 77
fi

dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log" >&2; fail "dpkg -i"; }
removed=0
cleanup_install() { [ $removed -eq 1 ] || dpkg -r atapi-fwdl >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup_install EXIT
for f in /usr/bin/fwdl /usr/bin/xdl /usr/bin/fwimage; do [ -x "$f" ] || fail "$f not installed"; done
[ "$(man -w fwdl)" = /usr/share/man/man1/fwdl.1.gz ] || fail "man -w fwdl: $(man -w fwdl 2>&1)"
[ "$(man -w fwimage)" = /usr/share/man/man1/fwimage.1.gz ] || fail "man -w fwimage"
for f in copyright changelog.Debian.gz users.md backends.md; do
  [ -f "/$doc/$f" ] || fail "/$doc/$f not installed"
done
MANWIDTH=80 man fwdl 2>/dev/null | grep -q 'firmware download utility' || fail "man fwdl shows no page"
/usr/bin/fwdl --version | grep -q '^atapi-fwdl ' || fail "fwdl --version"

dpkg -r atapi-fwdl >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log" >&2; fail "dpkg -r"; }
removed=1
for f in /usr/bin/fwdl /usr/bin/xdl /usr/bin/fwimage /usr/share/man/man1/fwdl.1.gz \
  /usr/share/man/man1/fwimage.1.gz /usr/share/man/man1/xdl.1.gz /$doc; do
  if [ -e "$f" ] || [ -L "$f" ]; then fail "$f left after dpkg -r"; fi
done
if dpkg-query -W -f='${Status}' atapi-fwdl 2>/dev/null | grep -q "install ok installed"; then
  fail "still installed after dpkg -r"
fi
echo "deb: 1 passed, 0 failed"
