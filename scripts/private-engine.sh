# A private Docker engine: a dockerd of its own beside any engine the machine already runs, for
# the tests (scripts/test-engine) and for `make run` (scripts/run). Sourced, not run.
#
# One engine lives in a short run directory R (Unix socket paths are limited to 107 bytes):
#   R/docker.sock  the engine's socket (DOCKER_HOST=unix://R/docker.sock)
#   R/exec         its exec root (containerd's socket and state, network namespaces)
#   R/daemon.json  its configuration: only its own key file, so /etc/docker stays out of it
#   R/engine.pid   dockerd's pid, R/watch.pid the pid of the watcher that stops it when its owner
#                  dies, R/bridge its bridge, R/data-root its data root (R/root unless given)
# Each engine has a bridge and a /24 of its own (chosen under a machine-wide lock, checked
# against every address and route), its own containerd namespaces and cgroup parent, and runs
# without iptables: a second engine with iptables on rewrites the first one's rules in the shared
# chains and leaves rules behind. Published ports still work through docker-proxy.
#
# Functions (each prints why on failure and returns non-zero; callers may run with set -euo pipefail):
#   engine_run_dir NAME                           a fresh short run directory
#   engine_start R [DATA_ROOT [LOG [OWNER_PID]]]  start; ready once /_ping answers
#   engine_stop R                                 stop, clear leftovers, remove R
#   engine_import_standins R                      the two stand-in images, from busybox
#   engine_ping HOST                              true when the engine at DOCKER_HOST-style HOST
#                                                 answers /_ping
# Bounds (seconds): KIVO_ENGINE_START_WAIT (30) for /_ping, KIVO_ENGINE_STOP_WAIT (20) between
# SIGTERM and SIGKILL.

engine_lock_file=/run/lock/kivo-engine.lock
[ -d /run/lock ] || engine_lock_file=/tmp/kivo-engine.lock

engine_log() { echo "engine: $*" >&2; }

# engine_run_dir NAME: makes a fresh run directory NAME.XXXXXX under TMPDIR, or under /tmp when
# TMPDIR is too long for the sockets inside it, and prints its path.
engine_run_dir() {
  local tmp=${TMPDIR:-/tmp}
  [ ${#tmp} -le 40 ] || tmp=/tmp
  mktemp -d "$tmp/$1.XXXXXX"
}

# True while pid runs (a zombie that waits for its parent counts as ended).
engine_alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2> /dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# engine_ping HOST: HOST is "unix:///path" (curl) or anything the docker CLI takes.
engine_ping() {
  local host=$1
  case "$host" in
    unix://*)
      [ "$(curl -s --max-time 2 --unix-socket "${host#unix://}" http://engine/_ping 2> /dev/null)" = OK ]
      ;;
    *) DOCKER_HOST=$host timeout 10 docker version > /dev/null 2>&1 ;;
  esac
}

# The IPv4 prefixes the machine uses (addresses and routes of every table), one a line, as
# "a.b.c.d/len"; default routes are left out (they cover everything).
engine_used_prefixes() {
  ip -4 -o addr show 2> /dev/null | awk '{print $4}'
  ip -4 route show table all 2> /dev/null | awk '{
    for (i = 1; i <= NF; i++) {
      if ($i == "default") break
      if ($i ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+(\/[0-9]+)?$/) { print $i; break }
    }
  }'
}

engine_ip_int() {
  local IFS=.
  # shellcheck disable=SC2086
  set -- $1
  echo $((($1 << 24) | ($2 << 16) | ($3 << 8) | $4))
}

# engine_subnet_free A.B.C: true when A.B.C.0/24 overlaps no prefix the machine uses.
engine_subnet_free() {
  local net used addr len min mask
  net=$(engine_ip_int "$1.0")
  for used in $(engine_used_prefixes); do
    addr=${used%/*}
    len=32
    [ "$addr" != "$used" ] && len=${used#*/}
    min=$((len < 24 ? len : 24))
    mask=$(((0xffffffff << (32 - min)) & 0xffffffff))
    [ "$min" -eq 0 ] && mask=0
    if [ $(($(engine_ip_int "$addr") & mask)) -eq $((net & mask)) ]; then return 1; fi
  done
  return 0
}

# Bridges that engines left behind when their run directory went without a stop (a machine
# reset, a SIGKILL of the watcher too): named kivo*, with an alias naming a directory that is gone.
engine_remove_stale_bridges() {
  local name alias
  for name in $(ip -o link show type bridge 2> /dev/null | awk -F': ' '{print $2}' | grep '^kivo'); do
    alias=$(ip -o link show "$name" 2> /dev/null | sed -n 's/.* alias kivo-engine \(.*\)$/\1/p')
    if [ -n "$alias" ] && [ ! -d "$alias" ]; then ip link del "$name" 2> /dev/null || true; fi
  done
}

# engine_make_bridge R: a bridge named kivo<n> with 10.x.y.1/24, x.y and n starting from this
# shell's pid, so that engines started at the same time look in different places first.
engine_make_bridge() {
  local run=$1 seed=$$ i k name subnet
  (
    flock -w 30 9 || {
      engine_log "no lock on $engine_lock_file within 30 s"
      exit 1
    }
    engine_remove_stale_bridges
    for ((i = 0; i < 256; i++)); do
      k=$(((seed + i * 97) % 12800))
      subnet="10.$((200 + k / 256)).$((k % 256))"
      name="kivo$(((seed + i) % 10000000))"
      ip link show "$name" > /dev/null 2>&1 && continue
      engine_subnet_free "$subnet" || continue
      ip link add "$name" type bridge || exit 1
      ip link set "$name" alias "kivo-engine $run"
      if ! ip addr add "$subnet.1/24" dev "$name" || ! ip link set "$name" up; then
        ip link del "$name" 2> /dev/null
        exit 1
      fi
      echo "$name" > "$run/bridge"
      echo "$subnet" > "$run/subnet"
      exit 0
    done
    engine_log "no free bridge name and /24 in 10.200.0.0-10.249.255.255"
    exit 1
  ) 9> "$engine_lock_file"
}

engine_start() {
  # Failures are handled here, also in a caller that runs with set -e.
  local -
  set +e
  local run=$1 root=${2:-$1/root} log=${3:-$1/dockerd.log} owner=${4:-} wait=${KIVO_ENGINE_START_WAIT:-30}
  local why=""
  if [ "$(id -u)" -ne 0 ]; then
    why="a private engine needs root (dockerd creates namespaces, mounts and a bridge)"
  elif ! command -v dockerd > /dev/null; then
    why="dockerd is not installed (the package docker.io; scripts/bootstrap installs it)"
  elif ! command -v ip > /dev/null; then
    why="ip is not installed (the package iproute2)"
  elif [ ${#run} -gt 80 ]; then
    why="run directory $run is too long for its sockets (at most 80 bytes)"
  fi
  if [ -n "$why" ]; then
    engine_log "cannot start: $why"
    return 1
  fi
  mkdir -p "$run" "$root" || return 1
  run=$(cd "$run" && pwd)
  echo "$root" > "$run/data-root"
  printf '{"deprecated-key-path": "%s/key.json"}\n' "$run" > "$run/daemon.json"
  engine_make_bridge "$run" || {
    engine_log "cannot start: no bridge of its own"
    return 1
  }
  local bridge id proxy=()
  bridge=$(cat "$run/bridge")
  id=$bridge
  if command -v docker-proxy > /dev/null; then proxy=(--userland-proxy-path "$(command -v docker-proxy)"); fi
  # Its own session, so that a Ctrl-C on the terminal reaches the owner, which stops the engine
  # after the programs that use it.
  setsid dockerd --data-root "$root" --exec-root "$run/exec" --pidfile "$run/dockerd.pid" \
    -H "unix://$run/docker.sock" --config-file "$run/daemon.json" --storage-driver vfs \
    --bridge "$bridge" --iptables=false --ip-forward=false --ip-masq=false "${proxy[@]}" \
    --containerd-namespace "$id" --containerd-plugins-namespace "$id-plugins" \
    --cgroup-parent "$id" < /dev/null >> "$log" 2>&1 &
  echo $! > "$run/engine.pid"
  if [ -n "$owner" ]; then engine_watch "$run" "$owner"; fi
  local deadline=$((SECONDS + wait))
  until engine_ping "unix://$run/docker.sock"; do
    if ! engine_alive "$(cat "$run/engine.pid")"; then
      why="dockerd ended at its start"
      break
    fi
    if [ $SECONDS -ge $deadline ]; then
      why="no answer to /_ping within $wait s"
      break
    fi
    sleep 0.1
  done
  # dockerd's own record of its pid, should setsid have forked.
  if [ -z "$why" ] && [ -s "$run/dockerd.pid" ]; then cp "$run/dockerd.pid" "$run/engine.pid"; fi
  if [ -n "$why" ]; then
    engine_log "cannot start: $why; the end of its log ($log):"
    tail -n 15 "$log" | sed 's/^/  /' >&2
    engine_stop "$run"
    return 1
  fi
}

# engine_watch R OWNER_PID: stops the engine when OWNER_PID ends without stopping it (a killed
# test run, a killed `make run`). engine_stop ends the watcher first.
engine_watch() {
  local run=$1 owner=$2 lib
  lib=$(realpath "${BASH_SOURCE[0]}")
  setsid bash -c 'tail --pid="$2" -f /dev/null; . "$1"; [ -d "$3" ] && engine_stop "$3"' \
    watch "$lib" "$owner" "$run" < /dev/null > /dev/null 2>&1 &
  echo $! > "$run/watch.pid"
}

# engine_processes TEXT...: processes whose command line holds one of the texts (containerd and
# its shims name the run directory, docker-proxy the container's address).
engine_processes() {
  local p cmdline text args
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = $$ ] && continue
    { mapfile -d '' args < "$p/cmdline"; } 2> /dev/null || continue
    cmdline="${args[*]}"
    for text in "$@"; do
      if [[ "$cmdline" == *"$text"* ]]; then
        echo "${p#/proc/}"
        break
      fi
    done
  done
}

engine_stop() {
  # Failures are handled here, also in a caller that runs with set -e.
  local -
  set +e
  local run=$1 wait=${KIVO_ENGINE_STOP_WAIT:-20} pid watcher root bridge subnet id
  [ -d "$run" ] || return 0
  run=$(cd "$run" && pwd)
  watcher=$(cat "$run/watch.pid" 2> /dev/null || true)
  if [ -n "$watcher" ] && [ "$watcher" != "$$" ] && [ "$watcher" != "${BASHPID:-}" ]; then
    kill "$watcher" 2> /dev/null || true
  fi
  pid=$(cat "$run/engine.pid" 2> /dev/null || true)
  if [ -n "$pid" ] && engine_alive "$pid"; then
    kill -TERM "$pid" 2> /dev/null || true
    local deadline=$((SECONDS + wait))
    while engine_alive "$pid" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if engine_alive "$pid"; then
      engine_log "dockerd $pid still runs $wait s after SIGTERM: SIGKILL"
      kill -KILL "$pid" 2> /dev/null || true
    fi
  fi
  root=$(cat "$run/data-root" 2> /dev/null || echo "$run/root")
  bridge=$(cat "$run/bridge" 2> /dev/null || true)
  subnet=$(cat "$run/subnet" 2> /dev/null || true)
  id=$bridge
  # What a killed engine leaves: containerd, its shims, docker-proxy and the containers' own
  # processes (in the engine's cgroup parent).
  local texts=("$run/" "$root/") leftovers="" p
  [ -n "$subnet" ] && texts+=("-container-ip $subnet.")
  leftovers=$(engine_processes "${texts[@]}")
  if [ -n "$id" ]; then
    leftovers+=" $(cat /sys/fs/cgroup/*/"$id"/*/cgroup.procs /sys/fs/cgroup/*/"$id"/cgroup.procs 2> /dev/null)"
  fi
  # shellcheck disable=SC2086
  if [ -n "${leftovers// /}" ]; then
    kill -KILL $leftovers 2> /dev/null
    local deadline=$((SECONDS + 5))
    for p in $pid $leftovers; do
      while engine_alive "$p" && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    done
  fi
  if [ -n "$id" ]; then
    local cg
    for cg in /sys/fs/cgroup/*/"$id"/* /sys/fs/cgroup/*/"$id"; do
      if [ -d "$cg" ]; then rmdir "$cg" 2> /dev/null || engine_log "cgroup $cg stays: $(cat "$cg/cgroup.procs" 2> /dev/null | wc -l) processes"; fi
    done
  fi
  # Mounts left under the run directory or the data root (network namespaces, shm), deepest first.
  local m
  for m in $(awk '{print $2}' /proc/self/mounts | grep -E "^($run|$root)/" | sort -r); do
    umount -l "$m" 2> /dev/null || true
  done
  if [ -n "$bridge" ]; then ip link del "$bridge" 2> /dev/null || true; fi
  rm -rf "$run"
  # The default data root lives inside the run directory; a given one (make run's) is kept.
}

# engine_import_standins R: "alpine:3.20" (busybox's root file system; a static Go executable
# runs in it) and "php:8.3-apache" (the same, with an apache2-foreground that serves the document
# root with busybox httpd and an apache2ctl that records its arguments in /tmp/apache2ctl.calls).
# Skips an image the engine already holds.
engine_import_standins() {
  # Failures are handled here, also in a caller that runs with set -e.
  local -
  set +e
  local run=$1 busybox dir
  busybox=$(command -v busybox || true)
  [ -x /bin/busybox ] && busybox=/bin/busybox
  if [ -z "$busybox" ]; then
    engine_log "busybox is not installed (the package busybox-static): no stand-in images"
    return 1
  fi
  if ldd "$busybox" > /dev/null 2>&1; then
    engine_log "$busybox is linked dynamically, so it cannot run in an image of its own (install busybox-static)"
    return 1
  fi
  export DOCKER_HOST="unix://$run/docker.sock"
  if docker image inspect alpine:3.20 php:8.3-apache > /dev/null 2>&1; then return 0; fi
  dir=$(mktemp -d "$run/rootfs.XXXXXX")
  mkdir -p "$dir/fs/bin" "$dir/fs/usr/local/bin" "$dir/fs/tmp" "$dir/fs/etc" "$dir/fs/var/www/html"
  chmod 1777 "$dir/fs/tmp"
  cp "$busybox" "$dir/fs/bin/busybox"
  local applet
  for applet in $("$busybox" --list); do
    [ "$applet" = busybox ] || ln -s busybox "$dir/fs/bin/$applet"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' > "$dir/fs/etc/passwd"
  echo 'root:x:0:' > "$dir/fs/etc/group"
  local env=(-c 'ENV PATH=/usr/local/bin:/bin' -c 'CMD ["sh"]')
  tar -C "$dir/fs" -cf "$dir/alpine.tar" . &&
    docker import "${env[@]}" "$dir/alpine.tar" alpine:3.20 > /dev/null || {
    rm -rf "$dir"
    return 1
  }
  # Stopped by SIGTERM although it runs as pid 1, as the real image's server is.
  cat > "$dir/fs/usr/local/bin/apache2-foreground" <<'SH'
#!/bin/sh
root="${APACHE_DOCUMENT_ROOT:-/var/www/html}"
echo "apache2-foreground: serving $root on port 80"
httpd -f -p 80 -h "$root" &
trap 'kill $!; exit 0' TERM INT
wait
SH
  cat > "$dir/fs/usr/local/bin/apache2ctl" <<'SH'
#!/bin/sh
echo "$*" >> /tmp/apache2ctl.calls
SH
  chmod 755 "$dir/fs/usr/local/bin/apache2-foreground" "$dir/fs/usr/local/bin/apache2ctl"
  tar -C "$dir/fs" -cf "$dir/php.tar" . &&
    docker import "${env[@]}" -c 'CMD ["apache2-foreground"]' "$dir/php.tar" php:8.3-apache > /dev/null
  local status=$?
  rm -rf "$dir"
  return $status
}
