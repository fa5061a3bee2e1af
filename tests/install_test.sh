#!/usr/bin/env bash
# What a user gets from the build: the manual pages render cleanly and quote the tools'
# messages; `cmake --install`, the cpack package and the one dpkg-buildpackage makes from
# debian/ hold the five tools, their pages (compressed), the changelog, the copyright and
# the schedule examples and nothing else; lintian accepts the packages and the source
# package; two Debian builds give the same bytes; the examples name the installed
# callarch, systemd accepts the units and rates their sandbox safe, cron accepts the
# crontab lines; --help/--version answer on standard output before a tool touches the
# screen or a file.
#
# Run by ctest from the build tree; by hand:
#   SOURCE_DIR=. BUILD_DIR=build/default VERSION=1.0.0 BINDIR=bin MANDIR=share/man \
#       bash tests/install_test.sh
set -uo pipefail
export LC_ALL=C.UTF-8

: "${SOURCE_DIR:?}" "${BUILD_DIR:?}" "${VERSION:?}" "${BINDIR:?}" "${MANDIR:?}"
CONFIG=${CONFIG:-}
CMAKE=${CMAKE:-cmake}
CPACK=${CPACK:-cpack}
mapfile -t tools < <(grep -E '^[a-z0-9_]+$' "$SOURCE_DIR/tools.list")
arch=$(dpkg --print-architecture 2>/dev/null)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/install-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The files under a directory, relative and sorted.
files_under() {
    (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}

# Text as it reads on the page: line breaks, hyphenation at line ends and runs of blanks
# do not count.
flatten() {
    sed ':a;N;$!ba;s/‐\n *//g' | sed 's/[‐−]/-/g' | tr -s ' \n' '  '
}

# --- the Debian source package: two builds, started first ----------------------------

# The sources as a clone holds them: what git tracks or would track, no build tree.
copy_sources() {
    local to=$1 file
    shift
    mkdir -p "$to"
    if git -C "$SOURCE_DIR" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$SOURCE_DIR" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do
                [[ -e $SOURCE_DIR/$file ]] && printf '%s\0' "$file"
            done | tar -C "$SOURCE_DIR" --null -T - -cf - | tar -xf - -C "$to" "$@"
    else
        tar -C "$SOURCE_DIR" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$to" "$@"
    fi
}

# dpkg-buildpackage -us -uc -b as a packager runs it, in the background. The second
# build differs in everything that must not matter: the place, the files' times (those
# of the copy), the time zone, the locale, the umask and the parallel jobs.
debian_builds=()
if command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null; then
    epoch=$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Timestamp)
    jobs=${CALLLOG_JOBS:-$(nproc)}
    copy_sources "$scratch/debian-1/calllog"
    copy_sources "$scratch/debian-2/elsewhere/deeper/calllog" --touch
    (
        cd "$scratch/debian-1" && dpkg-source -b calllog &&
            cd calllog && SOURCE_DATE_EPOCH=$epoch DEB_BUILD_OPTIONS=parallel=$jobs \
            dpkg-buildpackage -us -uc -b
    ) >"$scratch/debian-1.log" 2>&1 &
    debian_builds+=($!)
    (
        umask 0002
        cd "$scratch/debian-2/elsewhere/deeper/calllog" &&
            SOURCE_DATE_EPOCH=$epoch DEB_BUILD_OPTIONS=parallel=$((jobs + 1)) \
            TZ=Asia/Vladivostok LC_ALL=C dpkg-buildpackage -us -uc -b
    ) >"$scratch/debian-2.log" 2>&1 &
    debian_builds+=($!)
else
    echo "note: no dpkg-buildpackage or debhelper here; the Debian source package is not built"
fi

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

# The files below a prefix, from cmake --install and from the packages alike.
DOCDIR=${DOCDIR:-share/doc/calllog}
examples=(callarch-recover.service callarch.cron callarch.service callarch.timer)
expected_layout() {
    local tool file
    for tool in "${tools[@]}"; do
        echo "$BINDIR/$tool"
        echo "$MANDIR/man1/$tool.1.gz"
    done
    for file in changelog.gz copyright "${examples[@]/#/examples/}"; do
        echo "$DOCDIR/$file"
    done
}

# The installed files under a prefix are those of the sources; the examples name the
# installed callarch (its path after the install, given as the third argument).
check_installed() {
    local root=$1 what=$2 callarch=$3 tool file
    for tool in "${tools[@]}"; do
        [[ -x $root/$BINDIR/$tool ]] || fail "$what: $tool without execute permission"
        zcat "$root/$MANDIR/man1/$tool.1.gz" | cmp -s - "$SOURCE_DIR/man/$tool.1" ||
            fail "$what: the page of $tool differs from its source"
        # gzip -n: no name and no time stamp, so every build gives the same bytes.
        [[ $(od -An -tx1 -j4 -N4 "$root/$MANDIR/man1/$tool.1.gz" | tr -d ' ') == 00000000 ]] ||
            fail "$what: the page of $tool carries a time stamp"
    done
    zcat "$root/$DOCDIR/changelog.gz" | cmp -s - "$SOURCE_DIR/debian/changelog" ||
        fail "$what: the changelog differs from debian/changelog"
    cmp -s "$root/$DOCDIR/copyright" "$SOURCE_DIR/debian/copyright" ||
        fail "$what: the copyright file differs from debian/copyright"
    for file in "${examples[@]}"; do
        if [[ -f $SOURCE_DIR/contrib/$file.in ]]; then
            sed "s|@CALLARCH@|$callarch|g" "$SOURCE_DIR/contrib/$file.in"
        else
            cat "$SOURCE_DIR/contrib/$file"
        fi | cmp -s - "$root/$DOCDIR/examples/$file" ||
            fail "$what: examples/$file is not contrib/$file with callarch at $callarch"
    done
}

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

# --- the Debian packages -----------------------------------------------------------

# lint WHAT FILE...: lintian checks the files in the background (the two packages are
# the same package to it, so each has a run of its own); lint_results then fails on
# every tag of the levels error and warning (root gets a notice).
lints=()
lint() {
    local what=$1
    shift
    command -v lintian >/dev/null || return 0
    lintian --no-cfg "$@" >"$scratch/lint-${#lints[@]}.out" 2>/dev/null &
    lints+=("$!:$what")
}
lint_results() {
    local i entry tags
    command -v lintian >/dev/null || { echo "note: no lintian here; the packages are not checked"; return; }
    for i in "${!lints[@]}"; do
        entry=${lints[i]}
        wait "${entry%%:*}"
        tags=$(grep -E '^[EW]: ' "$scratch/lint-$i.out")
        [[ -z $tags ]] || fail "lintian finds in ${entry#*:}:"$'\n'"$tags"
    done
}

# check_package DEB WHAT FORTIFIED: the package holds exactly the installed files, as
# root's, with the fields of the project; its tools are stripped, hardened and run.
check_package() {
    local deb=$1 what=$2 fortified=$3 unpacked=$scratch/unpacked-${2// /-} listing expected
    local field value tool binary shown sections dynamic
    # Every entry that is not a directory, with its mode and owner.
    listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
    expected=$(expected_layout | while read -r file; do
        mode=-rw-r--r--
        [[ $file == "$BINDIR"/* ]] && mode=-rwxr-xr-x
        echo "$mode root/root ./usr/$file"
    done | LC_ALL=C sort -k3)
    if ! layout=$(diff <(echo "$expected") <(echo "$listing")); then
        fail "$what does not hold exactly the expected files:"$'\n'"$layout"
    fi
    for field in "Package=calllog" "Version=$VERSION" "Section=utils" "Priority=optional" \
        "Architecture=$arch"; do
        value=$(dpkg-deb -f "$deb" "${field%%=*}")
        [[ $value == "${field#*=}" ]] || fail "$what: field ${field%%=*} is \"$value\""
    done
    [[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] ||
        fail "$what does not depend on the C library: $(dpkg-deb -f "$deb" Depends)"
    [[ $(dpkg-deb -f "$deb" Maintainer) == *"<"*@*">" ]] ||
        fail "$what names no maintainer: $(dpkg-deb -f "$deb" Maintainer)"
    dpkg-deb -x "$deb" "$unpacked"
    check_installed "$unpacked/usr" "$what" "/usr/$BINDIR/callarch"
    for tool in "${tools[@]}"; do
        binary=$unpacked/usr/$BINDIR/$tool
        # The packaged tools are stripped, hardened builds of these sources; they run.
        shown=$("$binary" --version 2>&1)
        [[ $shown == "$tool $VERSION" ]] || fail "$tool from $what shows \"$shown\""
        sections=$(LC_ALL=C readelf -SW "$binary")
        [[ $sections != *" .symtab "* && $sections != *" .debug_"* ]] ||
            fail "$tool in $what is not stripped"
        dynamic=$(LC_ALL=C readelf -dW "$binary")
        [[ $dynamic == *BIND_NOW* || $dynamic == *"Flags: NOW"* ]] ||
            fail "$tool in $what is not linked with -z now"
        [[ $(LC_ALL=C readelf -lW "$binary") == *GNU_RELRO* ]] ||
            fail "$tool in $what is not linked with -z relro"
        if [[ $fortified == 1 ]]; then
            [[ $(LC_ALL=C readelf --dyn-syms -W "$binary") == *"_chk@"* ]] ||
                fail "$tool in $what calls no fortified function"
        fi
    done
}

cpack_deb=
package_dir=$scratch/package
if ! out=$("$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$package_dir" \
    ${CONFIG:+-C "$CONFIG"} 2>&1); then
    fail "cpack -G DEB failed: $out"
else
    debs=("$package_dir"/*.deb)
    if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
        fail "cpack -G DEB made no single package: ${debs[*]}"
    else
        cpack_deb=${debs[0]}
        check_package "$cpack_deb" "the cpack package" "${FORTIFIED:-1}"
        lint "the cpack package" "$cpack_deb"
    fi
fi

# The two Debian builds: each one succeeds, and both give the same bytes.
if ((${#debian_builds[@]})); then
    for build in 1 2; do
        wait "${debian_builds[build - 1]}" ||
            fail "dpkg-buildpackage (build $build) failed:"$'\n'"$(tail -n 30 "$scratch/debian-$build.log")"
    done
    first=$scratch/debian-1
    second=$scratch/debian-2/elsewhere/deeper
    deb=$first/calllog_${VERSION}_$arch.deb
    if [[ ! -f $deb ]]; then
        fail "dpkg-buildpackage made no $(basename "$deb"): $(ls "$first")"
    else
        for built in "$first"/*.deb; do
            name=$(basename "$built")
            if ! cmp -s "$built" "$second/$name"; then
                # Which files differ, from the checksums each package carries.
                mkdir -p "$scratch/control-1-$name" "$scratch/control-2-$name"
                dpkg-deb -e "$built" "$scratch/control-1-$name"
                dpkg-deb -e "$second/$name" "$scratch/control-2-$name" 2>/dev/null
                fail "two Debian builds give different $name: $(sha256sum "$built" "$second/$name")"$'\n'"$(
                    diff "$scratch/control-1-$name/md5sums" "$scratch/control-2-$name/md5sums")"
            fi
        done
        # Debian's build is fortified by its flags, whatever this build tree chose.
        check_package "$deb" "the Debian package" 1
        if [[ -n $cpack_deb ]]; then
            # The same files as the cpack package, and byte for byte but the tools.
            diff -r "$scratch/unpacked-the-cpack-package/usr/share" \
                "$scratch/unpacked-the-Debian-package/usr/share" >/dev/null ||
                fail "the Debian and the cpack package hold different files in /usr/share"
        fi
        # The binary packages of the build, and the source package.
        lint "the Debian build" "$first/calllog_${VERSION}_$arch.changes" \
            "$first/calllog_$VERSION.dsc"
    fi
fi
lint_results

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
        [[ $out == "Usage: $tool [-h | --help | -V | --version]"$'\n'* ]] ||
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

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the pages, the installed files, the packages, the schedule and --help/--version are as expected"
