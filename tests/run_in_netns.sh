#!/bin/sh
# Runs a test in a network namespace of its own (started by `unshare --net`):
# loopback, plus a veth pair tv0 (10.99.0.1/24) - tv1 so that multicast has
# an interface to go out of. Nothing in here reaches beyond the namespace.
set -e
ip link set lo up
ip link add tv0 type veth peer name tv1
ip addr add 10.99.0.1/24 dev tv0
ip link set tv1 up
ip link set tv0 up
exec "$@"
