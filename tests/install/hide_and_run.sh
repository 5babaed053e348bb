#!/bin/sh
# Runs a command in a mount namespace of its own where each directory named before
# "--" is covered by an empty file system, so that the command cannot reach the
# source or build tree.
set -eu
mount --make-rprivate /
while [ "$1" != -- ]; do
    mount -t tmpfs -o ro,size=4k zelmor-hidden "$1"
    shift
done
shift
exec "$@"
