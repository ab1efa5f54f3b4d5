#!/usr/bin/env bash
# A small network of hosts made of network namespaces, for running several
# tossly instances against each other without any traffic leaving the
# machine. See tests/lab/README.md.
#
#   lab.sh up NAME N            create (or complete) lab NAME with hosts h1..hN
#   lab.sh down NAME            kill everything in lab NAME and delete it
#   lab.sh exec NAME HOST CMD   run CMD in host HOST (h1, or just 1) of lab NAME
#   lab.sh list                 show the lab namespaces
#   lab.sh clean                remove labs named tlab<PID>-... whose PID is gone
#
# Everything is made inside namespaces of the lab's own: the bridge lives in
# NAME-br, each veth pair is created there and one end handed straight to a
# host namespace. Nothing is ever added to, or moved into, the namespace this
# script runs in. tests/support/lab.cpp builds the same layout for the tests.
set -euo pipefail

netns_dir=/var/run/netns

die() {
  echo "lab.sh: $*" >&2
  exit 1
}

usage() {
  grep '^#   lab.sh' "$0" | sed 's/^#//' >&2
  exit 2
}

[ "$(id -u)" -eq 0 ] || die "needs root (ip netns, nft)"

check_name() {
  [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,150}$ ]] || die "bad lab name: $1"
}

ns_exists() { [ -e "$netns_dir/$1" ]; }

# Lab namespaces, one per line.
lab_namespaces() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1-(br|h[0-9]+)\$" || true
}

# Kills every process in a namespace, then deletes it.
remove_ns() {
  local ns=$1 pids
  ns_exists "$ns" || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -9 $pids 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
}

ensure_ns() {
  ns_exists "$1" || ip netns add "$1"
  # Quiet interfaces: no IPv6 router solicitations or MLD reports on the lab
  # network, so packet counts only show what programs send. Only affects
  # interfaces made afterwards; skipped when the kernel has no IPv6.
  ip netns exec "$1" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6' 2>/dev/null || true
}

nft_base() {
  cat <<'EOF'
table inet tlab {
  chain filter_in { type filter hook input priority 0; policy accept; }
  chain filter_out { type filter hook output priority 0; policy accept; }
  chain count_out { type filter hook output priority 100; policy accept; }
}
table arp tlab {
  chain filter_in { type filter hook input priority 0; policy accept; }
  chain filter_out { type filter hook output priority 0; policy accept; }
}
add counter inet tlab tx_eth0
add rule inet tlab count_out oifname "eth0" meta l4proto { tcp, udp } counter name "tx_eth0"
EOF
}

cmd_up() {
  [ $# -eq 2 ] || usage
  local name=$1 count=$2 br="$1-br" i host
  check_name "$name"
  [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 200 ] || die "N must be 1 to 200"

  ensure_ns "$br"
  ip -n "$br" link show br0 >/dev/null 2>&1 || ip -n "$br" link add br0 type bridge
  # Without snooping the bridge floods group traffic to every port, as a
  # plain switch does.
  ip -n "$br" link set br0 type bridge mcast_snooping 0
  ip -n "$br" link set br0 up

  for ((i = 1; i <= count; i++)); do
    host="$name-h$i"
    ensure_ns "$host"
    ip -n "$host" link set lo up
    if ! ip -n "$host" link show eth0 >/dev/null 2>&1; then
      ip -n "$br" link del "h$i" 2>/dev/null || true
      ip -n "$br" link add "h$i" type veth peer name eth0 netns "$host"
    fi
    ip -n "$br" link set "h$i" master br0 up
    ip -n "$host" addr replace "10.77.0.$((10 + i))/24" dev eth0
    ip -n "$host" link set eth0 multicast on up
    ip -n "$host" route replace 224.0.0.0/4 dev eth0
    if ! ip netns exec "$host" nft list table inet tlab >/dev/null 2>&1; then
      nft_base | ip netns exec "$host" nft -f -
    fi
  done

  # A second `up` with a smaller N drops the hosts beyond it.
  for host in $(lab_namespaces "$name"); do
    i=${host##*-h}
    if [ "$host" != "$br" ] && [ "$i" -gt "$count" ]; then
      remove_ns "$host"
      ip -n "$br" link del "h$i" 2>/dev/null || true
    fi
  done
}

cmd_down() {
  [ $# -eq 1 ] || usage
  check_name "$1"
  local ns
  # Hosts first, the bridge last.
  for ns in $(lab_namespaces "$1" | sort -r); do
    remove_ns "$ns"
  done
}

cmd_exec() {
  [ $# -ge 3 ] || usage
  local name=$1 host=$2 ns ns_id own
  shift 2
  check_name "$name"
  [[ "$host" =~ ^h?[0-9]+$ ]] || die "HOST is h1, h2, ... (or 1, 2, ...)"
  ns="$name-h${host#h}"
  # Never falls back to the machine's namespace: no lab host, no command.
  ns_exists "$ns" || die "no such lab host: $ns"
  ns_id=$(stat -L -c %d:%i "$netns_dir/$ns")
  for own in /proc/1/ns/net /proc/self/ns/net; do
    [ "$ns_id" != "$(stat -L -c %d:%i "$own" 2>/dev/null)" ] || die "$ns is the machine's own namespace"
  done
  exec ip netns exec "$ns" "$@"
}

cmd_list() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^tlab[0-9]+-' || true
}

cmd_clean() {
  local ns pid
  for ns in $(cmd_list); do
    pid=${ns#tlab}
    pid=${pid%%-*}
    [ -d "/proc/$pid" ] || remove_ns "$ns"
  done
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  up) cmd_up "$@" ;;
  down) cmd_down "$@" ;;
  exec) cmd_exec "$@" ;;
  list) cmd_list ;;
  clean) cmd_clean ;;
  *) usage ;;
esac
