#!/usr/bin/env bash
# The demo as a user without root (as root: as nobody): folders it cannot
# write are named as the cause, with no claim of kept logs, and its pcscd is
# private all the same.
#
#   DemoAsUser.sh NVDEMO
set -euo pipefail
nvdemo=$(realpath "$1")
as_user=()
if (($(id -u) == 0)); then
  command -v setpriv >/dev/null || { echo "skipped: no setpriv to leave root"; exit 77; }
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
"${as_user[@]}" test -x "$nvdemo" || { echo "skipped: $nvdemo is out of the user's reach"; exit 77; }

# In a sanitized build the demo's user, preloaded into the program, comes
# before the sanitizer's runtime; that is as meant.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
chmod 755 "$top"
mkdir "$top/world" "$top/shots" "$top/locked" "$top/own"
if ((${#as_user[@]})); then
  chown 65534:65534 "$top/world" "$top/shots"
else
  chmod 555 "$top/locked"
fi

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# demo DIR ARGS...: nvdemo as the user in DIR, its world in $top/world;
# sets out and rc.
demo() {
  local dir=$1
  shift
  rc=0
  out=$(cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME="$top/world" \
    TMPDIR="$top/world" "${as_user[@]}" "$nvdemo" "$@" 2>&1) || rc=$?
  printf '%s\n' "$out"
}

# refused DIR LINE ARGS...: run in DIR, the demo ends with 1 at once,
# giving LINE and no false or misleading one.
refused() {
  local dir=$1 want=$2
  shift 2
  demo "$dir" "$@"
  ((rc == 1)) || fail "exit code $rc, not 1"
  grep -qF -- "$want" <<<"$out" || fail "no line \"$want\""
  ! grep -q "logs kept\|could not be set up\|step 1" <<<"$out" || fail "a false or misleading line"
}
refused "$top/locked" "demo: cannot make the pictures folder $top/locked/demo-shots: Permission denied"
refused "$top" "demo: cannot write the pictures folder $top/locked: Permission denied" \
  --shots "$top/locked"

demo "$top" --shots "$top/shots"
((rc == 0)) || fail "the whole run ended with $rc"
log=$top/shots/logs/pcscd.log
[[ -f $log ]] || fail "no pcscd log kept"
! grep -n "sandbox:\|/run/pcscd" "$log" || fail "pcscd was not private (its log above)"

# Where the system allows the user neither a mount nor a user namespace (a
# user namespace of this test's own with no room for more, all capabilities
# dropped): pcscd does not run unisolated, the demo says why.
if unshare -Ur true 2>/dev/null; then
  rc=0
  out=$(cd "$top" && env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME="$top/own" \
    TMPDIR="$top/own" unshare -Ur sh -c 'echo 0 >/proc/sys/user/max_user_namespaces &&
      exec setpriv --bounding-set=-all --inh-caps=-all "$@"' sh "$nvdemo" --shots "$top/own" \
    2>&1) || rc=$?
  printf '%s\n' "$out"
  ((rc == 1)) || fail "without namespaces: exit code $rc, not 1"
  grep -qF "PC/SC sandbox: pcscd cannot be made private: this system allows its user neither" \
    <<<"$out" || fail "without namespaces: no refusal naming the cause"
else
  echo "not tried: no user namespace for the case without namespaces"
fi
echo "as $(id -un ${as_user:+65534}): named causes, private pcscd"
