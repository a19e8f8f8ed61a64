#!/bin/sh
# Runs a program where tile.openstreetmap.org and a.tile.openstreetmap.org
# name 127.0.0.1: in a mount namespace of its own with this folder's hosts
# file over /etc/hosts, and, with --own-network, in a network namespace of its
# own as well, where only loopback is up (nothing can leave the machine).
#
#   with_policy_hosts.sh [--own-network] <program> [args...]
#
# Where no namespace can be made (not root), the program runs as it is with
# VEXLOR_POLICY_HOSTS_MISSING saying why, so that its tests skip.
here=$(cd "$(dirname "$0")" && pwd)
net=
if [ "${1:-}" = --own-network ]; then net=-n; shift; fi
if [ -n "${VEXLOR_POLICY_HOSTS_INSIDE:-}" ]; then
    [ -z "$net" ] || ip link set lo up || exit 97
    mount --bind "$here/hosts" /etc/hosts || exit 97
    unset VEXLOR_POLICY_HOSTS_INSIDE
    exec "$@"
fi
if unshare -m $net true 2>/dev/null; then
    VEXLOR_POLICY_HOSTS_INSIDE=1 exec unshare -m $net sh "$0" ${net:+--own-network} "$@"
fi
VEXLOR_POLICY_HOSTS_MISSING="no private namespace for the tile server names (unshare needs root)" exec "$@"
