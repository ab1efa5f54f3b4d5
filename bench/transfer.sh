#!/usr/bin/env bash
# Throughput of one big file sent between two tossly instances, against the
# same file uploaded over HTTPS with curl to nginx, in a two-host lab
# (tests/lab/). Prints both throughputs in MB/s (10^6 bytes per second),
# their ratio, and the peak RSS of the sending and the receiving tossly.
#
#   bench/transfer.sh [SIZE_MIB]        (default 2048; TOSSLY_BIN = binary)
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

size_mib=${1:-2048}
if ! [[ "$size_mib" =~ ^[0-9]+$ ]] || [ "$size_mib" -lt 1 ]; then
  echo "usage: $0 [SIZE_MIB]" >&2
  exit 2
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

# --- tossly: host 2 sends to host 1 -------------------------------------
mkdir -p "$work/h1" "$work/h2" "$work/inbox"
"$lab_sh" exec "$lab" h1 env HOME="$work/h1" TMPDIR="$work/h1" "$tossly" serve --json --dir "$work/inbox" \
  >"$work/serve.log" 2>"$work/serve.err" &
recv_pid=$!
wait_for_line "$work/serve.log" 30 '"event":"started"' || die "the receiver did not start: $(cat "$work/serve.err")"
[ "$(cat "/proc/$recv_pid/comm" 2>/dev/null)" = tossly ] || die "lost track of the receiving tossly"

warm_page_cache "$work/inbox"
echo "tossly: sending..." >&2
send_rc=0
start=$(now_ns)
in_host h2 /usr/bin/time -f %M -o "$work/send.rss" \
  env HOME="$work/h2" TMPDIR="$work/h2" "$tossly" send --to "$receiver_ip" "$file" --json \
  >"$work/send.log" 2>"$work/send.err" || send_rc=$?
end=$(now_ns)
tossly_s=$(seconds "$start" "$end")

if [ "$send_rc" -ne 0 ]; then
  echo "tossly: the send failed (exit $send_rc): $(grep -v '^Command exited' "$work/send.err" | tail -3)" >&2
  status=1
fi
if ! wait_for_line "$work/serve.log" 60 '"event":"received".*"status":"finished"'; then
  echo "tossly: the receiver did not report the file as received" >&2
  status=1
fi
# The receiver's high-water mark, read while it still runs.
recv_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$recv_pid/status" 2>/dev/null || true)
send_kib=$(grep -E '^[0-9]+$' "$work/send.rss" | tail -1 || true)
got="$work/inbox/$(basename "$file")"
if [ -f "$got" ]; then
  if [ "$(sha "$got")" != "$want" ]; then
    echo "tossly: the received file differs (SHA-256)" >&2
    status=1
  fi
  rm -f "$got"
else
  echo "tossly: no received file at $got" >&2
  status=1
fi
kill "$recv_pid" 2>/dev/null || true
wait "$recv_pid" 2>/dev/null || true
recv_pid=""
sync

# --- curl -> nginx over HTTPS (TLS 1.3), body written to disk ------------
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

warm_page_cache "$ngx/temp"
echo "nginx: uploading..." >&2
curl_rc=0
start=$(now_ns)
code=$(in_host h2 curl -k -sS --http1.1 --tlsv1.3 -o /dev/null -w '%{http_code}' \
  -T "$file" "https://$receiver_ip:8443/upload/bench.bin" 2>"$work/curl.err") || curl_rc=$?
end=$(now_ns)
nginx_s=$(seconds "$start" "$end")
if [ "$curl_rc" -ne 0 ] || [[ ! "$code" =~ ^20[01]$ ]]; then
  echo "nginx: the upload failed (curl exit $curl_rc, HTTP ${code:-none}): $(cat "$work/curl.err")" >&2
  status=1
else
  [ -n "$nginx_saves" ] || nginx_saves=$(find "$ngx/temp" -maxdepth 1 -type f | head -1)
  if [ ! -f "$nginx_saves" ] || [ "$(sha "$nginx_saves")" != "$want" ]; then
    echo "nginx: the stored upload is missing or differs" >&2
    status=1
  fi
fi
kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""

# --- results ---------------------------------------------------------------
mib() { if [ -n "$1" ]; then awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; else echo "?"; fi; }
tossly_mbps=$(mbps "$tossly_s")
nginx_mbps=$(mbps "$nginx_s")
ratio=$(awk -v a="$nginx_s" -v b="$tossly_s" 'BEGIN { printf "%.2f", a / b }')
printf '%-28s %s MiB (%s bytes)\n' "file" "$size_mib" "$size"
printf '%-28s %8s MB/s  (%s s)\n' "tossly send" "$tossly_mbps" "$tossly_s"
printf '%-28s %8s MB/s  (%s s)\n' "curl -> nginx (HTTPS)" "$nginx_mbps" "$nginx_s"
printf '%-28s %8s\n' "ratio tossly / nginx" "$ratio"
printf '%-28s %8s MiB\n' "peak RSS, sending tossly" "$(mib "$send_kib")"
printf '%-28s %8s MiB\n' "peak RSS, receiving tossly" "$(mib "$recv_kib")"
[ "$status" -eq 0 ] || echo "FAILED" >&2
exit "$status"
