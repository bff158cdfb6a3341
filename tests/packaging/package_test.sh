#!/usr/bin/env bash
# Builds the Debian package from the CI build, checks it with lintian, installs it on this machine,
# checks what the maintainer scripts set up, runs the unit's command line as the unit's user over the
# bundled capture and live through the companion, then purges it and checks that nothing is left.
# Needs root; changes the machine (a package, a user) and undoes it at the end.
#   tests/packaging/package_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: package_test.sh BUILD_DIR}
[ "$(id -u)" -eq 0 ] || { echo "package test: needs root, skipped"; exit 0; }

fail() { echo "package test: FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  dpkg --purge qv-es-query >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

deb=$(QV_BUILD_DIR=$build scripts/package 2>"$work/package.err" | tail -1) || { cat "$work/package.err"; fail "scripts/package"; }
[ -f "$deb" ] || fail "no package at '$deb'"
case $(basename "$deb") in qv-es-query_*_amd64.deb) ;; *) fail "package name $deb" ;; esac
echo "package: $deb ($(du -h "$deb" | cut -f1))"

lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || { cat "$work/lintian.txt"; fail "lintian reports errors"; }
echo "lintian: $(grep -c '^W:' "$work/lintian.txt" || true) warnings, no error"
sed -n 's/^W: /  /p' "$work/lintian.txt"

dpkg --purge qv-es-query >/dev/null 2>&1 || true
if getent passwd qv >/dev/null; then fail "a user qv exists before the install; the test would remove it"; fi
dpkg -i "$deb" >"$work/install.txt" 2>&1 || { cat "$work/install.txt"; fail "dpkg -i"; }
# Twice: the maintainer scripts must take a reinstall.
dpkg -i "$deb" >>"$work/install.txt" 2>&1 || { cat "$work/install.txt"; fail "second dpkg -i"; }

companion=/usr/lib/qv-es-query/qv-dump
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd qv) || fail "no user qv"
[ "$uid" -lt 1000 ] || fail "qv is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "qv's shell is $shell"
[ ! -e "$home" ] || fail "qv has a home folder $home"
[ "$(stat -c '%a %U %G' "$companion")" = "750 root qv" ] || fail "companion is $(stat -c '%a %U %G' "$companion")"
[ "$(getcap "$companion" | awk '{print $2}')" = "cap_net_raw=ep" ] || fail "companion capabilities: $(getcap "$companion")"
[ "$(stat -c '%a %U' /usr/bin/qv-es-query)" = "755 root" ] || fail "agent mode"
dpkg-query -W -f='${Conffiles}\n' qv-es-query | grep -q '/etc/quorvane/qv-es-query.conf' || fail "conffile not registered"
[ -s /usr/share/man/man8/qv-es-query.8.gz ] || fail "no man page"
zcat /usr/share/man/man8/qv-es-query.8.gz | grep -q 'max\\-conn' || fail "man page lacks the options"

unit=/lib/systemd/system/qv-es-query.service
systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 || { cat "$work/verify.txt"; fail "systemd-analyze verify"; }
systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -1 | sed 's/^/security: /' || true

# The unit's command line as the unit's user, with the folders systemd would make.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | tail -1)
read -r -a command <<<"$exec_start"
install -d -o qv -g qv -m 0750 /run/qv-es-query
as_qv=(setpriv --reuid=qv --regid=qv --init-groups --inh-caps=-all --bounding-set=-all,+net_raw --)
cp testdata/es_client.pcap "$work/capture.pcap"
chmod 0644 "$work/capture.pcap"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"${as_qv[@]}" "${command[@]}" --dump-file="$work/capture.pcap" --metrics-listen="127.0.0.1:$port" \
  --log-type=stderr >"$work/dump.out" 2>&1 || { cat "$work/dump.out"; fail "the unit's command over the capture"; }
grep -q 'FATAL\|panic' "$work/dump.out" && { cat "$work/dump.out"; fail "the dump run logged a failure"; }
echo "dump run as qv: status 0"

# Live through the companion: the agent lacks capture privilege, so it starts qv-dump.
"${as_qv[@]}" "${command[@]}" --binding="127.0.0.1:$port" --metrics-listen="127.0.0.1:0" --log-type=stderr \
  --log-level=6 >"$work/live.out" 2>&1 &
agent_pid=$!
for _ in $(seq 300); do
  grep -q 'qv-dump: listening on any' "$work/live.out" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'qv-dump: listening on any' "$work/live.out" || { cat "$work/live.out"; fail "the companion did not start"; }
kill -TERM "$agent_pid"
# The unit gives the agent TimeoutStopSec=20s before systemd kills it.
for _ in $(seq 200); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$agent_pid" 2>/dev/null; then
  kill -KILL "$agent_pid"
  wait "$agent_pid" || true
  agent_pid=""
  cat "$work/live.out"
  fail "the agent did not end within 20 s of SIGTERM"
fi
status=0
wait "$agent_pid" || status=$?
agent_pid=""
[ "$status" -eq 0 ] || { cat "$work/live.out"; fail "live run ended with status $status after SIGTERM"; }
echo "live run as qv through the companion: started, status 0 after SIGTERM"

dpkg --purge qv-es-query >"$work/purge.txt" 2>&1 || { cat "$work/purge.txt"; fail "dpkg --purge"; }
for path in /usr/bin/qv-es-query /usr/lib/qv-es-query /etc/quorvane/qv-es-query.conf "$unit" /run/qv-es-query \
  /usr/share/doc/qv-es-query; do
  [ ! -e "$path" ] || fail "$path is left after purge"
done
! getent passwd qv >/dev/null || fail "user qv is left after purge"
! getent group qv >/dev/null || fail "group qv is left after purge"
echo "purge: nothing left"
