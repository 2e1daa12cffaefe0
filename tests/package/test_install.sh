#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs the installed programs from there.
# Usage: test_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: test_install.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}

for f in bin/fwdl bin/xdl bin/fwimage share/man/man1/fwdl.1.gz share/man/man1/fwimage.1.gz \
  share/man/man1/xdl.1.gz share/doc/atapi-fwdl/copyright share/doc/atapi-fwdl/changelog.Debian.gz \
  share/doc/atapi-fwdl/users.md share/doc/atapi-fwdl/backends.md; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ "$(readlink "$prefix/bin/xdl")" = fwdl ] || fail "bin/xdl is not a link to fwdl"
[ "$(readlink "$prefix/share/man/man1/xdl.1.gz")" = fwdl.1.gz ] || fail "xdl.1.gz is not a link"

# The installed programs run from the prefix, not from the build tree.
cd "$work"
set +e
"$prefix/bin/fwdl" --help >help.out 2>help.err
help_code=$?
"$prefix/bin/xdl" >xdl.out 2>xdl.err
xdl_code=$?
"$prefix/bin/fwimage" --help >fwimage.out 2>fwimage.err
fwimage_code=$?
set -e
[ $help_code -eq 0 ] || fail "fwdl --help exit code $help_code: $(cat help.err)"
grep -q '^F/W Download Utility for ATAPI Drive$' help.out || fail "fwdl --help: no title"
grep -q '^ Usage: fwdl <0-3> <F/W file name> $' help.out || fail "fwdl --help: no digit-form usage"
[ $xdl_code -eq 1 ] || fail "xdl without arguments: exit code $xdl_code"
grep -q '^ Usage: xdl <-interface> <F/W file name> $' xdl.out || fail "xdl: no named-form usage"
[ $fwimage_code -eq 0 ] || fail "fwimage --help exit code $fwimage_code: $(cat fwimage.err)"

# A whole pass with the installed programs against the simulated drive.
"$prefix/bin/fwimage" make --model QV-6210 --version 1.10 -o qv.bin >make.out 2>&1 ||
  fail "fwimage make: $(cat make.out)"
set +e
"$prefix/bin/fwdl" --sim=QV-6210 2 qv.bin -S </dev/null >run.out 2>run.err
run_code=$?
set -e
[ $run_code -eq 0 ] || fail "fwdl --sim=QV-6210 2 qv.bin -S: exit code $run_code: $(cat run.err)"
grep -q 'All Step Completed. -- OK --' run.out || fail "no completion text: $(cat run.out)"

# The manual pages format without warnings, and every option that --help names is in the page.
for page in fwdl fwimage; do
  MANWIDTH=200 man --warnings -l "$prefix/share/man/man1/$page.1.gz" >"$page.txt" 2>"$page.warn" ||
    fail "man $page"
  if [ -s "$page.warn" ]; then fail "man $page warns: $(cat "$page.warn")"; fi
done
options=$(grep -o -- '--[a-z][a-z-]*' help.out | sort -u)
[ -n "$options" ] || fail "fwdl --help lists no front-end option"
for option in $options; do
  grep -q -F -- "$option" fwdl.txt || fail "fwdl(1) does not describe $option"
done
fwimage_options=$(grep -o -- '--[a-z][a-z-]*' fwimage.out | sort -u)
[ -n "$fwimage_options" ] || fail "fwimage --help lists no option"
for option in $fwimage_options; do
  grep -q -F -- "$option" fwimage.txt || fail "fwimage(1) does not describe $option"
done
echo "install: 1 passed, 0 failed"
