#!/usr/bin/env bash
# What a user gets from the build: the manual pages render cleanly and quote the tools'
# messages; `cmake --install` and the cpack package hold the five tools, their pages
# (compressed), the changelog, the copyright and the schedule examples and nothing else
# (debian_test.sh builds the Debian source package); lintian accepts the package; the
# examples name the installed callarch, systemd accepts the units, rates their sandbox
# safe and runs the service (service_run.sh), cron accepts the crontab lines; the demo
# names what it lacks; --help/--version answer on standard output before a tool touches
# the screen or a file.
#
# Run by ctest from the build tree; by hand:
#   SOURCE_DIR=. BUILD_DIR=build/default VERSION=1.0.0 BINDIR=bin MANDIR=share/man \
#       bash tests/install_test.sh
set -uo pipefail
export LC_ALL=C.UTF-8
source "$SOURCE_DIR/tests/package_checks.sh"

# Text as it reads on the page: line breaks, hyphenation at line ends and runs of blanks
# do not count.
flatten() {
    sed ':a;N;$!ba;s/‐\n *//g' | sed 's/[‐−]/-/g' | tr -s ' \n' '  '
}

# --- the manual pages ------------------------------------------------------------

for tool in "${tools[@]}"; do
    page=$SOURCE_DIR/man/$tool.1
    if [[ ! -f $page ]]; then
        fail "$tool: no page $page"
        continue
    fi
    if ! warnings=$(groff -k -Tutf8 -ww -z -man "$page" 2>&1) || [[ -n $warnings ]]; then
        fail "$tool: groff warns about the page: $warnings"
    fi
    if ! warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
        [[ -n $warnings ]]; then
        fail "$tool: man warns about the page: $warnings"
    fi
    # whatis and apropos read the NAME line.
    name=$(lexgrog "$page" 2>&1)
    if [[ $name != "$page: \"$tool - "* ]]; then
        fail "$tool: the NAME section does not name the tool: $name"
    fi
    # Every Russian text of the tool and of the layer under it is quoted on its page
    # as the tool shows it; the refusal of a log is shown only by the tools that
    # rewrite one.
    rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | flatten)
    layer=()
    for source in "$SOURCE_DIR"/common/*.cpp; do
        if [[ $source == */refusal.cpp ]] && ! grep -q 'OpenLog(' "$SOURCE_DIR/$tool/main.cpp"; then
            continue
        fi
        layer+=("$source")
    done
    mapfile -t texts < <(grep -ho 'Cp866("[^"]*")' "$SOURCE_DIR/$tool/main.cpp" "${layer[@]}" |
        sed 's/^Cp866("//; s/")$//' | grep -P '\p{Cyrillic}')
    ((${#texts[@]} > 0)) || fail "$tool: no Russian texts found in its sources"
    for text in "${texts[@]}"; do
        text=$(printf '%s' "$text" | flatten | sed 's/^ //; s/ $//')
        [[ $rendered == *"$text"* ]] || fail "$tool: the page does not quote \"$text\""
    done
done

# --- cmake --install ---------------------------------------------------------------

prefix=$scratch/prefix
if ! out=$(env -u DESTDIR "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" \
    ${CONFIG:+--config "$CONFIG"} 2>&1); then
    fail "cmake --install failed: $out"
elif ! layout=$(diff <(expected_layout | LC_ALL=C sort) <(files_under "$prefix")); then
    fail "cmake --install did not give exactly the expected files:"$'\n'"$layout"
else
    check_installed "$prefix" "cmake --install" "$prefix/$BINDIR/callarch"
fi

# --- the licence, the changelog -----------------------------------------------------

[[ $(head -n1 "$SOURCE_DIR/LICENSE") == "MIT License" ]] || fail "LICENSE is not the MIT licence"
# The copyright file holds the licence's text word for word, as DEP-5 indents it.
licence=$(sed -n '5,$p' "$SOURCE_DIR/LICENSE" | sed 's/^$/./; s/^/ /')
[[ $(<"$SOURCE_DIR/debian/copyright") == *"$licence"* ]] ||
    fail "debian/copyright does not hold the text of LICENSE"
if command -v dpkg-parsechangelog >/dev/null; then
    version=$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Version)
    [[ $version == "$VERSION" ]] ||
        fail "debian/changelog is at version $version, the project at $VERSION"
fi

# --- the Debian package of cpack ----------------------------------------------------

cpack_package
if [[ -n $cpack_deb ]]; then
    check_package "$cpack_deb" "the cpack package" "${FORTIFIED:-1}"
    lint "the cpack package" "$cpack_deb"
fi

# --- the schedule --------------------------------------------------------------------

# A /usr/local install, as `sudo cmake --install` makes it: its examples name
# /usr/local/bin/callarch.
local_root=$scratch/root
local_examples=$local_root/usr/local/$DOCDIR/examples
if ! out=$(DESTDIR=$local_root "$CMAKE" --install "$BUILD_DIR" --prefix /usr/local \
    ${CONFIG:+--config "$CONFIG"} 2>&1); then
    fail "cmake --install to /usr/local failed: $out"
fi
check_installed "$local_root/usr/local" "the /usr/local install" "/usr/local/$BINDIR/callarch"

# The [Service] settings of a unit, without comments, in order.
service_settings() {
    sed -n '/^\[Service\]/,/^\[/{/^[A-Za-z]/p}' "$1"
}
daily=$local_examples/callarch.service
boot=$local_examples/callarch-recover.service
for want in 'Type=oneshot' "ExecStart=/usr/local/$BINDIR/callarch"; do
    grep -qx "$want" "$daily" || fail "callarch.service lacks $want"
done
grep -qx 'OnCalendar=daily' "$local_examples/callarch.timer" || fail "callarch.timer does not run daily"
directory=$(sed -n 's/^WorkingDirectory=//p' "$daily")
[[ -n $directory ]] || fail "callarch.service sets no WorkingDirectory="
grep -qx "ReadWritePaths=$directory" "$daily" ||
    fail "callarch.service may not write to its WorkingDirectory= $directory"
grep -qx 'ProtectSystem=strict' "$daily" || fail "callarch.service may write outside its directory"
# The boot unit: once after the local file systems, before the daily run, with the owner,
# the directory and the sandbox of the daily run.
for want in 'Type=oneshot' 'After=local-fs.target' 'Before=callarch.service' \
    'WantedBy=multi-user.target' "ExecStart=/usr/local/$BINDIR/callarch --recover"; do
    grep -qx "$want" "$boot" || fail "callarch-recover.service lacks $want"
done
if ! out=$(diff <(service_settings "$daily" | grep -v -E '^(ExecStart|TimeoutStartSec)=') \
    <(service_settings "$boot" | grep -v -E '^(ExecStart|TimeoutStartSec)=')); then
    fail "callarch-recover.service does not run as callarch.service does:"$'\n'"$out"
fi

if command -v systemd-analyze >/dev/null; then
    # Verified where they are installed: /usr/local of a private mount namespace holds
    # the install (as root); elsewhere the units of the prefix install, which name it.
    verify=(systemd-analyze verify --man=no ./callarch.timer ./callarch.service
        ./callarch-recover.service)
    if unshare -m --propagation private true 2>/dev/null; then
        out=$(SYSTEMD_LOG_COLOR=0 unshare -m --propagation private sh -c \
            'mount --bind "$1" /usr/local && cd "/usr/local/$2" && shift 2 && "$@" 2>&1' \
            sh "$local_root/usr/local" "$DOCDIR/examples" "${verify[@]}")
    else
        echo "note: no mount namespace here; the units of the prefix install are verified"
        out=$(cd "$prefix/$DOCDIR/examples" && SYSTEMD_LOG_COLOR=0 "${verify[@]}" 2>&1)
    fi
    rc=$?
    ((rc == 0)) && [[ -z $out ]] || fail "systemd-analyze verify finds (exit $rc):"$'\n'"$out"
    # The sandbox of a one-directory job: rated 2.0 or lower ("OK", "SAFE").
    if systemd-analyze security --help 2>&1 | grep -q -- --offline; then
        for unit in callarch.service callarch-recover.service; do
            rating=$(cd "$local_examples" && SYSTEMD_LOG_COLOR=0 \
                systemd-analyze security --offline=true "./$unit" 2>&1 |
                sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
            [[ $rating =~ ^[0-9]+\.[0-9]$ ]] && ((10#${rating/./} <= 20)) ||
                fail "systemd-analyze security rates $unit \"$rating\", above 2.0"
        done
    else
        echo "note: systemd-analyze cannot rate unit files here; the sandbox is not rated"
    fi
else
    echo "note: no systemd-analyze here; the units are not verified"
fi

# The daily service for real: under systemd, as the owner of the logs, in its sandbox,
# while a logger holds the log. It waits for the logger and leaves what callarch leaves
# run by hand; the same sandbox refuses a program all but the directory.
service=$scratch/service
mkdir -p "$scratch/service-logs" "$scratch/by-hand"
for file in Data.tel DataQUOR.txt Scan.cfg; do
    cp "$SOURCE_DIR/examples/$file" "$scratch/service-logs/"
    cp "$SOURCE_DIR/examples/$file" "$scratch/by-hand/"
done
day=$(date +%F)
bash "$SOURCE_DIR/tests/service_run.sh" "$service" "$local_root" "$scratch/service-logs" 64123
rc=$?
if ((rc == 77)); then
    echo "note: systemd cannot run here (it needs root, cgroup2 and namespaces); the service is not run"
elif ((rc != 0)); then
    fail "systemd did not run callarch.service to its end:"$'\n'"$(cat "$service"/srv/out/*.err 2>&1)"
else
    # The same crash, the recovery and the run, by hand.
    (cd "$scratch/by-hand" &&
        strace -f -o /dev/null -e inject=ftruncate:signal=KILL -P DataQUOR.txt \
            "$BUILD_DIR/bin/callarch" </dev/null >/dev/null 2>&1
        "$BUILD_DIR/bin/callarch" --recover 2>/dev/null &&
        setsid -w "$BUILD_DIR/bin/callarch" </dev/null >"$scratch/by-hand.out" 2>&1)
    [[ $(<"$service/srv/out/callarch-recover.err") == "callarch: DataTel.jnl: the interrupted run was finished" ]] ||
        fail "callarch-recover.service did not finish the stopped run: $(cat "$service/srv/out/callarch-recover.err")"
    # Both in the C locale's UTF-8.
    transcript() { tr -d '\r' <"$1"; }
    waiting='занят другой программой'
    if [[ $(date +%F) != "$day" ]]; then
        echo "note: the day changed during the service run; its files are not compared"
    elif ! out=$(diff -r "$scratch/by-hand" "$service/srv/calllog" 2>&1); then
        fail "callarch.service leaves other files than callarch run by hand:"$'\n'"$out"
    fi
    out=$(find "$service/srv/calllog" ! -uid 64123 -printf '%P %u\n')
    [[ -z $out ]] || fail "callarch.service did not run as the owner of the logs: $out"
    [[ -s $service/srv/out/callarch.err ]] &&
        fail "callarch.service said on standard error: $(cat "$service/srv/out/callarch.err")"
    transcript "$service/srv/out/callarch.out" | grep -q "$waiting" ||
        fail "callarch.service did not wait for the logger that held Data.tel"
    if ! out=$(diff <(transcript "$scratch/by-hand.out") \
        <(transcript "$service/srv/out/callarch.out" | grep -v "$waiting")); then
        fail "callarch.service shows another transcript than callarch by hand:"$'\n'"$out"
    fi
    probe=$'CapEff:\t0000000000000000\nNoNewPrivs:\t1
allowed: touch /srv/calllog/probe.tmp
refused: touch /srv/out/probe.tmp
refused: touch /etc/probe.tmp
refused: touch /usr/local/probe.tmp
refused: python3 -c'
    [[ $(<"$service/srv/out/probe.out") == "$probe" ]] ||
        fail "the sandbox of callarch.service lets a program do:"$'\n'"$(<"$service/srv/out/probe.out")"
fi

# The crontab lines: cron takes them; a daily run and a recovery at boot, in one
# directory, with nothing on standard output.
cron=$local_examples/callarch.cron
if command -v crontab >/dev/null; then
    out=$(crontab -n "$cron" 2>&1) || fail "crontab refuses callarch.cron: $out"
else
    echo "note: no crontab here; cron's syntax check of callarch.cron is not run"
fi
mapfile -t lines < <(grep -v -e '^#' -e '^$' "$cron")
((${#lines[@]} == 2)) || fail "callarch.cron does not hold two lines: ${lines[*]}"
read -r minute hour day month weekday command <<<"${lines[0]}"
[[ "$minute $hour $day $month $weekday" =~ ^[0-9]+\ [0-9]+\ \*\ \*\ \*$ ]] ||
    fail "the first crontab line does not run once a day: ${lines[0]}"
[[ $command == "cd $directory && /usr/local/$BINDIR/callarch >/dev/null" ]] ||
    fail "the daily crontab line does not run callarch in $directory: $command"
[[ ${lines[1]} == "@reboot"$'\t'"cd $directory && /usr/local/$BINDIR/callarch --recover >/dev/null" ]] ||
    fail "the second crontab line is no recovery at boot in $directory: ${lines[1]}"
# The daily line's command archives the logs of its directory without a word.
mkdir -p "$scratch/logs"
cp "$SOURCE_DIR/examples/Data.tel" "$SOURCE_DIR/examples/Scan.cfg" "$scratch/logs/"
printf 'LastUpdate=01/01/00\r\n' >"$scratch/logs/Scan.cfg"
command=${command//$directory/$scratch/logs}
command=${command//\/usr\/local\/$BINDIR\/callarch/$(realpath "$BUILD_DIR/bin/callarch")}
if ! out=$(setsid -w sh -c "$command" </dev/null 2>&1) || [[ -n $out ]]; then
    fail "the crontab line's command said: $out"
fi
grep -q 'LastUpdate=' "$scratch/logs/Scan.cfg" && ls "$scratch/logs"/Dt*.tel >/dev/null 2>&1 ||
    fail "the crontab line's command archived nothing"

# --- what the demo needs ---------------------------------------------------------------

# The demo names what is missing, with the packages that bring it, before it builds
# anything. A program counts as there when it is on PATH; make and ninja are stand-ins.
demo_bin=$scratch/demo-bin
demo_cases=(
    "make ninja|demo: missing make or ninja; on Debian: apt-get install make (or ninja-build in place of make)"
    "g++ make ninja|demo: missing g++, make or ninja; on Debian: apt-get install g++ make (or ninja-build in place of make)"
    "cmake iconv make|demo: missing cmake, iconv; on Debian: apt-get install cmake libc-bin"
)
for entry in "${demo_cases[@]}"; do
    missing=" ${entry%%|*} "
    rm -rf "$demo_bin" && mkdir -p "$demo_bin"
    for program in bash dirname cmake g++ python3 iconv make ninja; do
        [[ $missing == *" $program "* ]] && continue
        if [[ $program == make || $program == ninja ]]; then
            printf '#!/bin/sh\nexit 1\n' >"$demo_bin/$program" && chmod +x "$demo_bin/$program"
        else
            ln -s "$(command -v "$program")" "$demo_bin/$program"
        fi
    done
    out=$(PATH=$demo_bin CALLLOG_BUILD_DIR=$scratch/demo-build "$demo_bin/bash" \
        "$SOURCE_DIR/demo.sh" 2>&1 </dev/null)
    rc=$?
    ((rc == 1)) && [[ $out == "${entry#*|}" ]] ||
        fail "the demo without${missing% }: exit $rc, said: $out"
done

# --- -h/--help and -V/--version ------------------------------------------------------

for tool in "${tools[@]}"; do
    for option in -h --help; do
        out=$(cd "$scratch" && "$BUILD_DIR/bin/$tool" "$option")
        [[ $out == "Usage: $tool [-h | --help | -V | --version | --recover]"$'\n'* ]] ||
            fail "$tool $option: no usage line: $out"
        [[ $out == *"current directory"* ]] ||
            fail "$tool $option: does not say it works in the current directory"
        [[ $out == *"man $tool"* ]] || fail "$tool $option: does not point to the manual"
        long=$(awk 'length > 80' <<<"$out")
        [[ -z $long ]] || fail "$tool $option: lines wider than 80 columns: $long"
    done

    # A help text that cannot be written is no success.
    (cd "$scratch" && "$BUILD_DIR/bin/$tool" --help >/dev/full 2>/dev/null)
    rc=$?
    ((rc == 1)) || fail "$tool --help >/dev/full: exit code $rc"

    # On a terminal neither answer clears the screen or asks where the cursor is, and
    # neither does a refused argument.
    if command -v script >/dev/null && script -qec true /dev/null >/dev/null 2>&1; then
        for option in --help --version -n; do
            shown=$(cd "$scratch" &&
                TERM=xterm script -qec "'$BUILD_DIR/bin/$tool' $option" /dev/null </dev/null)
            rc=$?
            want=0
            [[ $option == -n ]] && want=2
            ((rc == want)) || fail "$tool $option on a terminal: exit code $rc"
            [[ $shown != *$'\e'* ]] ||
                fail "$tool $option on a terminal: wrote control sequences: $(printf %q "$shown")"
            [[ $shown == *"$tool"* ]] || fail "$tool $option on a terminal: showed \"$shown\""
        done
    else
        echo "note: no pseudo-terminal here (script(1)); the terminal cases are not run"
    fi
done

lint_results
if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the pages, the installed files, the package, the schedule, the demo and --help/--version are as expected"
