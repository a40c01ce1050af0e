#!/usr/bin/env bash
# install_package.sh <build folder>
# Makes the Debian package of a build, installs it with dpkg into a scratch root (so that the test
# leaves the machine as it was), and runs each program from there.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
package=$(ls "$scratch"/out/autoupdate_*.deb)
echo "package: $(basename "$package")"
dpkg-deb --info "$package" | grep -E 'Package|Version|Depends'

root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The scratch root holds no other package, so the dependencies on the system's libraries, which this
# machine has, cannot be seen there.
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -i "$package"
dpkg --root="$root" -L autoupdate | sort

for file in usr/bin/autoupdate usr/bin/autoupdate-tool usr/bin/autoupdate-publish \
            usr/share/doc/autoupdate/README.md usr/share/doc/autoupdate/examples/autoupdate.ini; do
  [ -e "$root/$file" ] || { echo "missing from the package: $file"; exit 1; }
done
"$root/usr/bin/autoupdate" --version
# Each help is read whole first: a reader that stops after a line would end a longer help with SIGPIPE.
for program in autoupdate autoupdate-tool autoupdate-publish; do
  "$root/usr/bin/$program" --help >"$scratch/help"
  head -n 1 "$scratch/help"
done
# The programs work from the package: a key pair, a scrambled value read back.
"$root/usr/bin/autoupdate-publish" keygen -p "$scratch/k.pub" -s "$scratch/k.key" >/dev/null
[ "$("$root/usr/bin/autoupdate-tool" descramble "$("$root/usr/bin/autoupdate-tool" scramble demo)")" = demo ]
echo "installed and ran"
