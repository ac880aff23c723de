#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR (default: build), unpacks it, runs
# the unpacked binary on the bundled sample and checks it with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

for tool in cpack dpkg-deb dpkg-shlibdeps file lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "package check skipped: $tool is not installed"
    exit 0
  fi
done

rm -f "$build"/mimefix_*.deb
(cd "$build" && cpack -G DEB)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package="$build/mimefix_${version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || { echo "no $package"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$package" "$work/root"
for file in usr/bin/mimefix usr/bin/mimefix-maildir usr/share/man/man1/mimefix.1.gz \
    usr/share/man/man1/mimefix-maildir.1.gz usr/share/doc/mimefix/copyright usr/share/doc/mimefix/changelog.gz; do
  [ -f "$work/root/$file" ] || { echo "$package lacks /$file"; exit 1; }
done
# The package grants what LICENSE grants, word for word.
copyright="$work/root/usr/share/doc/mimefix/copyright"
tac "$copyright" | sed '/^License: Expat$/q' | tac | tail -n +2 | sed 's/^ //; s/^\.$//' |
  diff - <(sed -n '/^Permission/,$p' LICENSE) || { echo "$package: its copyright is not the Expat licence of LICENSE"; exit 1; }
[ "$(dpkg-deb -f "$package" Section)" = mail ] || { echo "$package is not in section mail"; exit 1; }
dpkg-deb -f "$package" Depends | grep -q 'libc6' || { echo "$package has no worked-out dependencies"; exit 1; }

[ -x "$work/root/usr/bin/mimefix-maildir" ] || { echo "$package: mimefix-maildir is not executable"; exit 1; }
[ "$("$work/root/usr/bin/mimefix" --version)" = "mimefix $version" ] ||
  { echo "$package: mimefix --version does not say $version"; exit 1; }
[ "$("$work/root/usr/bin/mimefix-maildir" --version)" = "mimefix-maildir $version" ] ||
  { echo "$package: mimefix-maildir --version does not say $version"; exit 1; }
cp examples/sample.msg "$work/sample.msg"
"$work/root/usr/bin/mimefix" "$work/sample.msg"
cmp "$work/sample.msg" tests/data/sample.out
"$work/root/usr/bin/mimefix" < examples/sample.msg | cmp - tests/data/sample.out

# Root is what CI runs as; lintian's remark about it is no finding.
lintian --fail-on error "$package" 2> >(grep -v 'running with root privileges' >&2)
echo "package $package: installed files, sample and lintian checked"
