#!/bin/sh
# scripts/demo-update against this build tree, so that the demo keeps showing what
# the update daemon really does.
# Usage: demo_update.sh SOURCE-DIR BUILD-DIR
[ "$(id -u)" = 0 ] || { echo "skipped: the update daemon runs as root only"; exit 77; }
exec bash "$1/scripts/demo-update" "$2"
