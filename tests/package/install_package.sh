#!/usr/bin/env bash
# install_package.sh <build folder>
# Makes the two Debian packages of a build and unpacks them with dpkg -x into a scratch root (so that
# the test leaves the machine as it was). Then uses them as an administrator would: each package holds
# what it should and nothing of the other, each man page renders without a warning, the example units
# pass systemd-analyze verify, and the client run from the package with --dir works on an installation
# elsewhere, as root over the product's user's folder and as that user, writing nothing beside itself.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
client=$(ls "$scratch"/out/autoupdate_*.deb)
publish=$(ls "$scratch"/out/autoupdate-publish_*.deb)
for package in "$client" "$publish"; do
  echo "package: $(basename "$package")"
  dpkg-deb --info "$package" | grep -E '^ (Package|Version|Maintainer|Depends):'
  dpkg-deb --field "$package" Maintainer | grep -qv localhost || fail "a maintainer on localhost"
  [ "$(dpkg-deb --field "$package" Description | wc -l)" -ge 5 ] || fail "$(basename "$package"): a one-line description"
done

root=$scratch/root
mkdir -p "$root"
dpkg-deb -x "$client" "$root"
dpkg-deb -x "$publish" "$root"
dpkg-deb -c "$client" | awk '{print $6}' >"$scratch/client.list"
dpkg-deb -c "$publish" | awk '{print $6}' >"$scratch/publish.list"
for file in usr/bin/autoupdate usr/share/doc/autoupdate/README.md usr/share/doc/autoupdate/copyright \
            usr/share/doc/autoupdate/changelog.gz usr/share/doc/autoupdate/examples/autoupdate.ini \
            usr/share/doc/autoupdate/examples/Davazire.inf \
            usr/share/doc/autoupdate/examples/autoupdate-update.service \
            usr/share/doc/autoupdate/examples/autoupdate-update.timer \
            usr/share/man/man1/autoupdate.1.gz usr/share/man/man5/autoupdate.ini.5.gz; do
  grep -qx "./$file" "$scratch/client.list" || fail "missing from autoupdate: $file"
done
for file in usr/bin/autoupdate-publish usr/bin/autoupdate-tool usr/share/doc/autoupdate-publish/copyright \
            usr/share/doc/autoupdate-publish/changelog.gz usr/share/man/man1/autoupdate-publish.1.gz \
            usr/share/man/man1/autoupdate-tool.1.gz; do
  grep -qx "./$file" "$scratch/publish.list" || fail "missing from autoupdate-publish: $file"
done
# The vendor's signing tool has no business on a site.
! grep -q 'autoupdate-publish\|autoupdate-tool' "$scratch/client.list" || fail "the client package holds the publisher"
head -n 1 "$root/usr/share/doc/autoupdate/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not machine-readable (DEP-5)"
zcat "$root/usr/share/doc/autoupdate/changelog.gz" | head -n 1 | grep -q '^autoupdate (' || fail "no changelog"

for page in autoupdate.1 autoupdate-publish.1 autoupdate-tool.1 autoupdate.ini.5; do
  file=$(ls "$root"/usr/share/man/man*/"$page".gz)
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  lines=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>/dev/null | wc -l)
  [ "$lines" -gt 40 ] || fail "$page renders $lines lines"
  echo "man -l $page: $lines lines"
done
LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man5/autoupdate.ini.5.gz" | grep -q 'log_level' || fail "autoupdate.ini(5) lacks log_level"

mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd"
cp -a /lib/systemd/system "$root/usr/lib/systemd/"
cp "$root"/usr/share/doc/autoupdate/examples/autoupdate-update.{service,timer} "$root/etc/systemd/system/"
MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  /etc/systemd/system/autoupdate-update.service /etc/systemd/system/autoupdate-update.timer
grep -q '^RandomizedDelaySec=' "$root/etc/systemd/system/autoupdate-update.timer" || fail "the timer has no random delay"
grep -q '^User=' "$root/etc/systemd/system/autoupdate-update.service" || fail "the service runs as root"
echo "systemd-analyze verify: the example units pass"

"$root/usr/bin/autoupdate" --version
for program in autoupdate autoupdate-tool autoupdate-publish; do
  # Each help is read whole first: a reader that stops after a line would end a longer help with SIGPIPE.
  "$root/usr/bin/$program" --help >"$scratch/help"
  head -n 1 "$scratch/help"
done
"$root/usr/bin/autoupdate-publish" keygen -p "$scratch/k.pub" -s "$scratch/k.key" >/dev/null
[ "$("$root/usr/bin/autoupdate-tool" descramble "$("$root/usr/bin/autoupdate-tool" scramble demo)")" = demo ]

# An installation of the product's user elsewhere, as /opt/<product> would be. Nothing listens on the
# update server's port, so the check fails, as far as it gets without a server.
chmod 755 "$scratch"
installation=$scratch/opt/yaodian
mkdir -p "$installation"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[deployment]\r\ndefault_host=127.0.0.1\r\nftp_port=%s\r\n' "$port" >"$installation/autoupdate.ini"
printf '[qmdatacont]\r\nupdate=127.0.0.1\r\nclient_version=1\r\n' >"$installation/Davazire.inf"
beside() { (cd "$root/usr/bin" && ls -la --time-style=+%s . && find . -newer "$scratch/out" | sort); }
before=$(beside)
run() {
  set +e
  "$@" >"$scratch/run.out" 2>"$scratch/run.err"
  status=$?
  set -e
  [ "$status" = 1 ] || { cat "$scratch/run.out" "$scratch/run.err"; fail "exit status $status of $*"; }
  grep -q '^status: ' "$scratch/run.out" || fail "no status line from $*"
}
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$installation"
  run "$root/usr/bin/autoupdate" --dir "$installation" --check                    # root over the user's folder
  [ "$(stat -c %u "$installation/autoupdate.log")" = 65534 ] || fail "root's run wrote as root"
  run runuser -u nobody -- "$root/usr/bin/autoupdate" --dir "$installation" --check --quiet
  AUTOUPDATE_DIR=$installation run runuser -u nobody -- "$root/usr/bin/autoupdate" --check
else
  run "$root/usr/bin/autoupdate" --dir "$installation" --check
  AUTOUPDATE_DIR=$installation run "$root/usr/bin/autoupdate" --check
fi
[ -d "$installation/Update" ] || fail "no staging folder in the installation"
grep -q "starts in $installation/" "$installation/autoupdate.log" || fail "the log is not the installation's"
[ "$(beside)" = "$before" ] || { echo "$before"; beside; fail "the run wrote beside the program"; }
echo "the client from the package works on $installation and wrote nothing beside itself"
echo "installed and ran"
