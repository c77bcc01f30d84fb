# Shell functions for the scripts that start their own servers on loopback
# ports (scripts/main-job, bench/compare/compare); sourced, not run. Several
# such runs may share a machine: a port that nobody listens on may be taken a
# moment later by another run, so a run counts a listener as its own server
# only when its server process holds the listening socket.

# listening PORT: something listens on TCP PORT (IPv4).
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp; }

# free_port FROM [EXCEPT]: the first port from FROM up that nobody listens on
# and that is not EXCEPT.
free_port() {
  local p=$1
  while listening "$p" || [ "$p" = "${2:-}" ]; do p=$((p + 1)); done
  echo "$p"
}

# owns_port PID PORT: the process PID holds a socket listening on PORT.
owns_port() {
  local inode
  for inode in $(awk -v p="$(printf ':%04X' "$2")" \
                   'substr($2, length($2) - 4) == p && $4 == "0A" { print $10 }' /proc/net/tcp); do
    find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
  done
  return 1
}

# running PID: the process is there and has not ended.
running() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# wait_own PID PORT: waits until PID listens on PORT. 0 when it does; 1 when
# another process listens on the port (PID will not get it: stop it and start
# again on another port); 2 when PID ended with the port free (the other
# process may have come and gone), or it has run for 120 s without listening.
# A server that is still starting is given that long: on a loaded machine (a
# sanitized build, a parallel test suite) its start may take many seconds,
# and slowness is no reason to start it again elsewhere.
wait_own() {
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    owns_port "$1" "$2" && return 0
    # Someone listens: PID, if it got there since the look above, or another.
    if listening "$2"; then
      owns_port "$1" "$2" && return 0
      return 1
    fi
    running "$1" || return 2
    sleep 0.025
  done
  return 2
}
