#!/usr/bin/env bash
# The package on a booted Debian: a minimal bookworm tree (debootstrap, from the
# mirror apt here uses) boots with systemd as its first process in a container with
# a network namespace of its own (systemd-nspawn), the package made from BUILD is
# installed there with apt, and container_inside.sh checks both daemons under their
# real units. The tree, with the package's dependencies and the test's tools, is
# kept between runs in ZELMOR_CI_CACHE (default /var/cache/zelmor-ci), named by its
# package list; each run
# boots it with a throw-away layer on top, so it stays as debootstrap made it.
# Exit status 77 (skipped, saying why) where the container cannot be made or booted.
# With --prepare only the tree is made (scripts/test makes it while other builds
# compile: debootstrap mostly waits on the mirror) and nothing boots.
# Usage: container_test.sh [--prepare] SOURCE-DIR BUILD-DIR
# Some variables below are read only by the functions of update-publishing.sh.
# shellcheck disable=SC2034
set -euo pipefail
prepare=""
if [ "${1:-}" = --prepare ]; then
    prepare=1
    shift
fi
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to boot a container"
for tool in debootstrap systemd-nspawn nsenter cpack dpkg-deb openssl flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
[ -c /dev/fuse ] || skip "no /dev/fuse for the share step"

work=$(mktemp -d /var/tmp/zelmor-container-XXXXXX)
chmod 0755 "$work"
nspawn=""
cleanup() {
    local status=$?
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        kill -TERM "$nspawn" 2>/dev/null || true
        # The container powers off on SIGTERM; a stuck one is killed.
        for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    if ((status != 0 && status != 77)); then
        for f in "$work"/*.log; do
            [ -s "$f" ] && { echo "--- $(basename "$f") (last lines)"; tail -n 30 "$f"; }
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The package, made from the build tree as the package test makes it.
(cd "$work" && cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1)
deb=$(echo "$work"/*.deb)
[ -f "$deb" ] || { echo "cpack made no package"; exit 1; }

# The mirror apt uses for bookworm (deb822 sources first, then the one-line form).
mirror=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ { print u; exit }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
[ -n "$mirror" ] || skip "apt names no bookworm mirror here"

# The tree's packages: the package's dependencies (first choices, no versions),
# then what boots and what the test runs in it.
packages=$( {
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g'
    printf '%s\n' systemd systemd-sysv dbus iproute2 nftables curl bindfs python3 procps
} | grep . | LC_ALL=C sort -u)
key=$(printf '%s\n' bookworm "$mirror" $packages | sha256sum | cut -c1-16)
cache=${ZELMOR_CI_CACHE:-/var/cache/zelmor-ci}
tree=$cache/bookworm-$key
mkdir -p "$cache"
started=$SECONDS
(
    # One run makes the tree; another waiting for it then finds it made.
    flock 9
    if [ ! -d "$tree" ]; then
        rm -rf "$tree.new"
        echo "making the container tree $tree (debootstrap from $mirror)"
        if ! debootstrap --variant=minbase --include="$(paste -sd, <<<"$packages")" \
            bookworm "$tree.new" "$mirror" >"$work/debootstrap.log" 2>&1; then
            rm -rf "$tree.new"
            echo "debootstrap failed: $(tail -n 3 "$work/debootstrap.log")"
            exit 77
        fi
        # apt inside finds every dependency installed; it never reaches a mirror.
        rm -rf "$tree.new/var/lib/apt/lists"/* "$tree.new/var/cache/apt/archives"/*.deb
        mv "$tree.new" "$tree"
    fi
) 9>"$cache/bookworm.lock" || {
    status=$?
    ((status == 77)) && skip "the container tree could not be made: $(tail -n 3 "$work/debootstrap.log")"
    exit "$status"
}
echo "container tree ready in $((SECONDS - started)) s"
[ -z "$prepare" ] || exit 0

# A signed update in two versions for the update daemon in the container (whose tree
# has no openssl): its chain and folders made as the update demo makes them, the
# deployer the stand-in, installing under the container's root.
updates=$work/updates
mkdir -p "$updates" "$work/publishing"
die() {
    echo "$*"
    exit 1
}
python=/usr/bin/python3 state=$work/publishing root=/ pki=$work/publishing/pki
# The deployer runs under the update daemon's unit, whose /tmp and /var/tmp are its
# own: container_inside.sh copies the stand-ins that unit starts out of the build
# tree (which may lie there) to this folder first.
helpers=/usr/local/libexec/zelmor-ci
deployer=$helpers/Rollsetter
publisher=$build/tests/tools/update-publish/update-publish
mapfile -t config < <($python -c '
import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
print(d["GUIDs"][0], d["Package"], d["CID"], d["Catalog"], sep="\n")' "$src/resources/config/wob.plist")
product=${config[0]} package=${config[1]}
echo "${config[2]}" >"$updates/folder"
echo "${config[3]}" >"$updates/catalogue"
catalogue=${config[3]}
# shellcheck source=../../scripts/update-publishing.sh
. "$src/scripts/update-publishing.sh"
pki_setup
{
    certificate root "Container Update Root" "" authority
    certificate inter "Container Update Intermediate" root authority
    certificate signer "Container Update Publisher" inter publisher
} >/dev/null
cp "$pki/root.crt" "$updates/root.crt"
publish 1 "$updates/v1"
publish 2 "$updates/v2"
chmod -R a+rX "$updates"


# Boot it: systemd first, the network its own (only a loopback), FUSE for the share,
# the source and build trees read-only where they lie here, and the work folder.
started=$SECONDS
systemd-nspawn -q -D "$tree" --volatile=overlay -b --register=no --keep-unit --private-network \
    --bind=/dev/fuse --bind-ro="$src" --bind-ro="$build" --bind="$work" \
    --machine="zelmor-ci-$$" >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
# Its first process is the child of systemd-nspawn (its own pid namespace's 1).
leader=""
for _ in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || skip "the container did not start: $(tail -n 5 "$work/console.log")"
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [ -n "$leader" ] && break
    sleep 0.1
done
[ -n "$leader" ] || skip "the container's systemd did not start within 30 s"
inside() { nsenter --target "$leader" --all --root --wd /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Up once its boot has ended (degraded is fine: a container lacks some devices).
# Until its service manager listens, systemctl answers nothing.
state=""
for _ in $(seq 600); do
    state=$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] && [ "$state" != offline ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
case $state in
    running | degraded) ;;
    *) skip "the container did not boot (state '$state'): $(tail -n 5 "$work/console.log")" ;;
esac
echo "container booted in $((SECONDS - started)) s"

started=$SECONDS
inside bash "$src/tests/install/container_inside.sh" "$src" "$build" "$deb" "$work" "$helpers"
echo "checks inside the container took $((SECONDS - started)) s"
