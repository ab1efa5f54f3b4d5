#!/usr/bin/env bash
# Throughput of one big file sent between two tossly instances, against the
# same file uploaded over HTTPS with curl to nginx, in a two-host lab
# (tests/lab/). The two alternate, tossly first, for a number of pairs, so
# both see the same load from whatever else runs on the machine. Prints each
# pair's throughputs in MB/s (10^6 bytes per second) and their ratio, then
# the median throughputs, the median of the pair ratios and the peak RSS of
# the sending and of the receiving tossly over all runs.
#
#   bench/transfer.sh [--pairs N] [SIZE_MIB]
#       (defaults: N = $PAIRS or 3, SIZE_MIB 2048; TOSSLY_BIN = binary)
#
# Needs root. Installs nginx, curl and GNU time with apt-get when missing.
# Everything it starts runs inside the lab's namespaces; the lab, the
# processes and the temporary files (the big file too) go away on exit.
# Exits non-zero when a transfer fails or a received file differs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
lab_sh="$root/tests/lab/lab.sh"
tossly=$(realpath "${TOSSLY_BIN:-$root/build/src/tossly}")

usage() {
  echo "usage: $0 [--pairs N] [SIZE_MIB]" >&2
  exit 2
}
pairs=${PAIRS:-3}
size_mib=2048
while [ $# -gt 0 ]; do
  case "$1" in
  --pairs)
    [ $# -ge 2 ] || usage
    pairs=$2
    shift 2
    ;;
  --pairs=*)
    pairs=${1#--pairs=}
    shift
    ;;
  -*) usage ;;
  *)
    size_mib=$1
    shift
    ;;
  esac
done
if ! [[ "$size_mib" =~ ^[0-9]+$ && "$size_mib" -ge 1 && "$pairs" =~ ^[0-9]+$ && "$pairs" -ge 1 ]]; then
  usage
fi
size=$((size_mib * 1024 * 1024))

die() {
  echo "transfer.sh: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
[ -x "$tossly" ] || die "no tossly binary at $tossly (set TOSSLY_BIN)"

# Installs the Debian packages that are missing. Services are never started
# by the installation (policy-rc.d), so no nginx runs outside the lab.
install_missing() {
  local missing=() made_policy=0
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx)
  command -v curl >/dev/null 2>&1 || missing+=(curl)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v openssl >/dev/null 2>&1 || missing+=(openssl)
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing ${missing[*]}..." >&2
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  local rc=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 || rc=$?
  if [ "$rc" -ne 0 ]; then
    apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 || rc=$?
  fi
  [ "$made_policy" -eq 0 ] || rm -f /usr/sbin/policy-rc.d
  [ "$rc" -eq 0 ] || die "could not install ${missing[*]}"
}
install_missing
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

"$lab_sh" clean
lab="tlab$$-bench"
work=$(mktemp -d "${TMPDIR:-/tmp}/tossly-bench.XXXXXX")
recv_pid=""
nginx_pid=""

# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  local rc=$?
  set +e
  for pid in $recv_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
  done
  "$lab_sh" down "$lab" >/dev/null 2>&1 # kills whatever still runs there
  for pid in $recv_pid $nginx_pid; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in a lab host (background jobs call lab.sh directly, so $! is the program itself).
in_host() { "$lab_sh" exec "$lab" "$@"; }
now_ns() { date +%s%N; }
# Seconds between two now_ns values.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
mbps() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.1f", s / t / 1e6 }'; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
# Gives a run the same page cache to write into as the one before it: on a
# virtual machine, pages the guest has freed long ago may have gone back to
# the host and cost a fault each when first written again, while pages freed
# a moment ago do not. Without this, whichever server runs second wins.
warm_page_cache() {
  dd if=/dev/zero of="$1/warm.tmp" bs=1M count="$size_mib" status=none
  rm -f "$1/warm.tmp"
  sync
}
# Waits up to $2 seconds for the file $1 to have a line matching $3.
wait_for_line() {
  local deadline=$((SECONDS + $2))
  until grep -q -- "$3" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

"$lab_sh" up "$lab" 2
receiver_ip=10.77.0.11

# The file: random bytes, so nothing on the way can compress it.
echo "making a $size_mib MiB file..." >&2
file="$work/bench.bin"
openssl enc -aes-128-ctr -pass pass:tossly-bench -nosalt -in /dev/zero 2>/dev/null | head -c "$size" >"$file" || true
[ "$(stat -c %s "$file")" -eq "$size" ] || die "could not make the file"
want=$(sha "$file")
sync

status=0

# --- the tossly receiver on host 1, kept for every run ----------------------
mkdir -p "$work/h1" "$work/h2" "$work/inbox"
"$lab_sh" exec "$lab" h1 env HOME="$work/h1" TMPDIR="$work/h1" "$tossly" serve --json --dir "$work/inbox" \
  >"$work/serve.log" 2>"$work/serve.err" &
recv_pid=$!
wait_for_line "$work/serve.log" 30 '"event":"started"' || die "the receiver did not start: $(cat "$work/serve.err")"
[ "$(cat "/proc/$recv_pid/comm" 2>/dev/null)" = tossly ] || die "lost track of the receiving tossly"

# --- nginx on host 1: HTTPS (TLS 1.3), body written to disk -----------------
ngx="$work/nginx"
mkdir -p "$ngx/www/upload" "$ngx/temp" "$ngx/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$receiver_ip" \
  -keyout "$ngx/key.pem" -out "$ngx/cert.pem" 2>/dev/null || die "could not make a certificate"
if "$nginx_bin" -V 2>&1 | grep -q -- --with-http_dav_module; then
  # PUT stores the body under root: received into a temporary file, then renamed.
  upload_location="location /upload/ { dav_methods PUT; create_full_put_path on; }"
  nginx_saves="$ngx/www/upload/bench.bin"
else
  # No dav module: the proxy reads the whole body into a file that is kept,
  # and the inner server answers 200 without the body.
  upload_location="location /upload/ { client_body_in_file_only on; proxy_pass_request_body off; proxy_set_body off; proxy_pass http://127.0.0.1:8444/; }
    location = /ok { return 200; }"
  nginx_saves=""
fi
cat >"$ngx/nginx.conf" <<EOF
daemon off;
master_process on;
user root; # the temporary folder is root's alone
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log $ngx/logs/access.log;
  client_body_temp_path $ngx/temp;
  proxy_temp_path $ngx/temp/proxy;
  fastcgi_temp_path $ngx/temp/fastcgi;
  uwsgi_temp_path $ngx/temp/uwsgi;
  scgi_temp_path $ngx/temp/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:8444;
    location / { return 200; }
  }
  server {
    listen $receiver_ip:8443 ssl;
    ssl_certificate $ngx/cert.pem;
    ssl_certificate_key $ngx/key.pem;
    ssl_protocols TLSv1.3;
    root $ngx/www;
    $upload_location
  }
}
EOF
"$lab_sh" exec "$lab" h1 "$nginx_bin" -p "$ngx" -e "$ngx/logs/error.log" -c "$ngx/nginx.conf" >"$ngx/logs/stdout" 2>&1 &
nginx_pid=$!
deadline=$((SECONDS + 20))
until in_host h2 curl -k -s -o /dev/null "https://$receiver_ip:8443/"; do
  [ "$SECONDS" -lt "$deadline" ] || die "nginx did not start: $(tail -3 "$ngx/logs/error.log" 2>/dev/null)"
  sleep 0.2
done

received_count() { grep -c '"event":"received".*"status":"finished"' "$work/serve.log" || true; }
# The larger of two KiB counts, either of which may be empty.
max_kib() {
  if [ -z "$1" ]; then echo "$2"; elif [ -z "$2" ] || [ "$1" -ge "$2" ]; then echo "$1"; else echo "$2"; fi
}
send_kib=""

# One tossly send from host 2 to host 1; sets run_s, empty when it failed.
run_tossly() {
  local send_rc=0 start end before deadline got ok=1
  run_s=""
  warm_page_cache "$work/inbox"
  echo "pair $1, tossly: sending..." >&2
  before=$(received_count)
  start=$(now_ns)
  in_host h2 /usr/bin/time -f %M -o "$work/send.rss" \
    env HOME="$work/h2" TMPDIR="$work/h2" "$tossly" send --to "$receiver_ip" "$file" --json \
    >"$work/send.log" 2>"$work/send.err" || send_rc=$?
  end=$(now_ns)
  if [ "$send_rc" -ne 0 ]; then
    echo "tossly: the send failed (exit $send_rc): $(grep -v '^Command exited' "$work/send.err" | tail -3)" >&2
    ok=0
  fi
  deadline=$((SECONDS + 60))
  until [ "$(received_count)" -gt "$before" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "tossly: the receiver did not report the file as received" >&2
      ok=0
      break
    fi
    sleep 0.1
  done
  send_kib=$(max_kib "$(grep -E '^[0-9]+$' "$work/send.rss" | tail -1 || true)" "$send_kib")
  got="$work/inbox/$(basename "$file")"
  if [ ! -f "$got" ]; then
    echo "tossly: no received file at $got" >&2
    ok=0
  elif [ "$(sha "$got")" != "$want" ]; then
    echo "tossly: the received file differs (SHA-256)" >&2
    ok=0
  fi
  find "$work/inbox" -mindepth 1 -delete
  sync
  [ "$ok" -eq 0 ] || run_s=$(seconds "$start" "$end")
}

# One curl -T upload from host 2 to nginx on host 1; sets run_s, empty when it failed.
run_nginx() {
  local curl_rc=0 code start end saved
  run_s=""
  find "$ngx/www/upload" "$ngx/temp" -maxdepth 1 -type f -delete
  warm_page_cache "$ngx/temp"
  echo "pair $1, nginx: uploading..." >&2
  start=$(now_ns)
  code=$(in_host h2 curl -k -sS --http1.1 --tlsv1.3 -o /dev/null -w '%{http_code}' \
    -T "$file" "https://$receiver_ip:8443/upload/bench.bin" 2>"$work/curl.err") || curl_rc=$?
  end=$(now_ns)
  if [ "$curl_rc" -ne 0 ] || [[ ! "$code" =~ ^20[01]$ ]]; then
    echo "nginx: the upload failed (curl exit $curl_rc, HTTP ${code:-none}): $(cat "$work/curl.err")" >&2
    return 0
  fi
  saved=$nginx_saves
  [ -n "$saved" ] || saved=$(find "$ngx/temp" -maxdepth 1 -type f | head -1)
  if [ ! -f "$saved" ] || [ "$(sha "$saved")" != "$want" ]; then
    echo "nginx: the stored upload is missing or differs" >&2
  else
    run_s=$(seconds "$start" "$end")
  fi
  find "$ngx/www/upload" "$ngx/temp" -maxdepth 1 -type f -delete
  sync
}

# What no receiver that keeps its promise can beat: the same number of bytes
# written straight to the receiving folder's disk, then flushed, as tossly
# does before it names a file (nginx stores into the page cache only). Sets
# run_s, empty when it failed. In tossly's 4 MiB blocks: SIZE rounded up.
disk_bytes=$((((size_mib + 3) / 4) * 4194304))
run_disk() {
  local start end
  run_s=""
  echo "pair $1, disk: writing and flushing..." >&2
  start=$(now_ns)
  if dd if=/dev/zero of="$work/inbox/floor.tmp" bs=4M count=$((disk_bytes / 4194304)) oflag=direct conv=fdatasync \
    status=none 2>"$work/dd.err"; then
    end=$(now_ns)
    run_s=$(seconds "$start" "$end")
  else
    echo "disk: dd failed: $(cat "$work/dd.err")" >&2
  fi
  rm -f "$work/inbox/floor.tmp"
  sync
}

# The median of the numbers on stdin, one a line (empty lines skipped); "?"
# when there are none.
median() {
  awk NF | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "?"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
fmt() { if [ "$2" = "?" ]; then echo "?"; else awk -v f="$1" -v v="$2" 'BEGIN { printf f, v }'; fi; }

printf '%-28s %s MiB (%s bytes), %s pairs\n' "file" "$size_mib" "$size" "$pairs"
ratios=()
tossly_rates=()
nginx_rates=()
disk_rates=()
for n in $(seq 1 "$pairs"); do
  run_tossly "$n"
  tossly_s=$run_s
  run_nginx "$n"
  nginx_s=$run_s
  run_disk "$n"
  [ -z "$run_s" ] || disk_rates+=("$(awk -v b="$disk_bytes" -v t="$run_s" 'BEGIN { printf "%.1f", b / t / 1e6 }')")
  if [ -z "$tossly_s" ] || [ -z "$nginx_s" ]; then
    status=1
    printf 'pair %-3s failed\n' "$n"
    continue
  fi
  tossly_rates+=("$(mbps "$tossly_s")")
  nginx_rates+=("$(mbps "$nginx_s")")
  ratios+=("$(awk -v a="$nginx_s" -v b="$tossly_s" 'BEGIN { printf "%.3f", a / b }')")
  printf 'pair %-3s tossly %8s MB/s (%s s)  nginx %8s MB/s (%s s)  ratio %s  load %s\n' "$n" \
    "${tossly_rates[-1]}" "$tossly_s" "${nginx_rates[-1]}" "$nginx_s" "$(fmt %.2f "${ratios[-1]}")" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
done

# The receiver's high-water mark over every run, read while it still runs.
recv_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$recv_pid/status" 2>/dev/null || true)
for pid in $recv_pid $nginx_pid; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
recv_pid=""
nginx_pid=""

# --- results ---------------------------------------------------------------
mib() { if [ -n "$1" ]; then awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; else echo "?"; fi; }
ratio=$(printf '%s\n' "${ratios[@]}" | median)
tossly_median=$(printf '%s\n' "${tossly_rates[@]}" | median)
nginx_median=$(printf '%s\n' "${nginx_rates[@]}" | median)
printf '%s   %s\n' "ratio tossly / nginx (median of ${#ratios[@]} pairs)" "$(fmt %.2f "$ratio")"
printf '%s   %s MiB\n' "peak RSS, sending tossly" "$(mib "$send_kib")"
printf '%s   %s MiB\n' "peak RSS, receiving tossly" "$(mib "$recv_kib")"
printf '%s   %s MB/s\n' "tossly send (median)" "$(fmt %.1f "$tossly_median")"
printf '%s   %s MB/s\n' "curl -> nginx (median)" "$(fmt %.1f "$nginx_median")"
printf '%s   %s MB/s\n' "direct write + flush on the receiving disk (median)" \
  "$(fmt %.1f "$(printf '%s\n' "${disk_rates[@]}" | median)")"
[ "$status" -eq 0 ] || echo "FAILED" >&2
exit "$status"
