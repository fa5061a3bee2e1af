#!/usr/bin/env bash
# Runs the installed callarch-recover.service and callarch.service under a real systemd,
# as the owner of a log directory where a crash stopped a run and that a logger holds
# locked as the daily run starts, and a probe with the same sandbox.
# systemd is the first process of private PID, mount, cgroup, UTS and IPC namespaces;
# the machine's /run, /srv, /etc/passwd and cgroups are not touched (a cgroup of its own
# is made and removed). Needs root and a cgroup2 file system.
#
#   bash tests/service_run.sh WORK PREFIX_ROOT EXAMPLES_DIR OWNER_UID
#
# PREFIX_ROOT holds a /usr/local install (DESTDIR); EXAMPLES_DIR the logs to archive.
# Leaves in WORK/srv/calllog the directory after the run, in WORK/srv/out the transcripts
# (callarch-recover.err, callarch.out, probe.out) and "finished" once systemd ran the
# units. Exit status 0 when systemd ran them, 77 when it cannot run here (no root, cgroup2
# or namespaces), 1 when it did not get to the end.
set -euo pipefail

if [[ ${1:-} == --inside ]]; then
    # The first process of the namespaces: the machine as the units see it, then systemd.
    work=$2 root=$3 uid=$4
    mount -t tmpfs tmpfs /run
    mount --bind "$work/srv" /srv
    mount -t tmpfs tmpfs /sys/fs/cgroup
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
    mount --bind "$root/usr/local" /usr/local
    cp /etc/passwd "$work/passwd"
    echo "calllog:x:$uid:$uid:call logs:/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
    cp /etc/group "$work/group"
    echo "calllog:x:$uid:" >>"$work/group"
    mount --bind "$work/passwd" /etc/passwd
    mount --bind "$work/group" /etc/group
    exec env -i container=calllog-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        SYSTEMD_UNIT_PATH="$work/units" /lib/systemd/systemd --system --unit=test.target \
        --log-target=null --show-status=no
fi

work=$1 root=$2 examples=$3 uid=$4
[[ $(id -u) == 0 ]] || exit 77
[[ -x /lib/systemd/systemd ]] || exit 77
cgroups=$(findmnt -n -t cgroup2 -o TARGET | head -n1)
[[ -n $cgroups ]] || exit 77
unshare --pid --fork --mount --cgroup --uts --ipc true 2>/dev/null || exit 77
installed=$root/usr/local/share/doc/calllog/examples

units=$work/units
mkdir -p "$units/callarch.service.d" "$units/probe.service.d" "$work/srv/calllog" "$work/srv/out"
cp "$examples"/* "$work/srv/calllog/"
chown -R "$uid:$uid" "$work/srv/calllog"
cp "$installed/callarch.service" "$installed/callarch-recover.service" "$units/"
mkdir -p "$units/callarch-recover.service.d"
# The drop-in an administrator writes, and the transcripts into files (no journal here).
# A sanitized build's leak check stops the threads with ptrace, which the sandbox refuses.
drop_in() {
    printf '[Service]\nUser=calllog\nWorkingDirectory=/srv/calllog\nReadWritePaths=/srv/calllog\n'
    printf 'StandardOutput=file:/srv/out/%s.out\nStandardError=file:/srv/out/%s.err\n' "$1" "$1"
    printf 'Environment=ASAN_OPTIONS=detect_leaks=0\n'
}
drop_in callarch >"$units/callarch.service.d/admin.conf"
drop_in callarch-recover >"$units/callarch-recover.service.d/admin.conf"
drop_in probe >"$units/probe.service.d/admin.conf"
# The probe: the unit itself with another program.
cat >"$work/srv/probe.sh" <<'EOF'
try() { if "$@" 2>/dev/null; then echo "allowed: $1 $2"; else echo "refused: $1 $2"; fi; }
grep -E '^(CapEff|NoNewPrivs):' /proc/self/status
try touch /srv/calllog/probe.tmp && rm -f /srv/calllog/probe.tmp
try touch /srv/out/probe.tmp
try touch /etc/probe.tmp
try touch /usr/local/probe.tmp
try python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_STREAM)'
EOF
sed "s|^ExecStart=.*|ExecStart=/bin/sh /srv/probe.sh|" "$units/callarch.service" >"$units/probe.service"
# What a crash leaves: callarch as the owner, killed as it cuts DataQUOR.txt, after its
# pass over Data.tel; the recovery at boot must finish it before the daily run.
cat >"$units/crash.service" <<'EOF'
[Unit]
Description=A run that a crash stops
DefaultDependencies=no
Before=callarch-recover.service
[Service]
Type=oneshot
User=calllog
WorkingDirectory=/srv/calllog
ExecStart=/bin/sh -c 'strace -f -o /dev/null -e inject=ftruncate:signal=KILL -P DataQUOR.txt /usr/local/bin/callarch </dev/null >/dev/null 2>&1; test -f DataTel.jnl'
EOF
# A logger that holds the log as the daily run starts, after the recovery.
cat >"$units/logger.service" <<'EOF'
[Unit]
Description=A logger that holds the log for a while
DefaultDependencies=no
After=callarch-recover.service
Before=callarch.service
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'flock -x /srv/calllog/Data.tel sleep 2 & sleep 0.5'
EOF
for target in sysinit basic shutdown local-fs; do
    printf '[Unit]\nDescription=%s\n' "$target" >"$units/$target.target"
done
printf '[Unit]\nDescription=The units under test\nWants=crash.service callarch-recover.service logger.service callarch.service probe.service finish.service\n' \
    >"$units/test.target"
cat >"$units/finish.service" <<'EOF'
[Unit]
Description=The end of the test
DefaultDependencies=no
After=crash.service callarch-recover.service callarch.service probe.service
SuccessAction=exit-force
FailureAction=exit-force
[Service]
Type=oneshot
ExecStart=/bin/touch /srv/out/finished
EOF

# A cgroup of its own, which systemd takes as the root of its tree.
group=$cgroups/calllog-test-$$
mkdir "$group"
(
    echo "$BASHPID" >"$group/cgroup.procs"
    exec timeout 60 unshare --pid --fork --kill-child --mount --propagation private --cgroup \
        --uts --ipc --mount-proc bash "$0" --inside "$work" "$root" "$uid"
) >"$work/systemd.log" 2>&1 || true
find "$group" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null || true
rmdir "$group" 2>/dev/null || true
[[ -f $work/srv/out/finished ]]
