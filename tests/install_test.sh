#!/usr/bin/env bash
# What a user gets from the build: the manual pages render cleanly and quote the tools'
# messages; `cmake --install` and the Debian package hold the five tools, their pages
# (compressed), the changelog, the copyright and the schedule examples and nothing else;
# lintian accepts the package; systemd accepts the units; --help/--version answer on
# standard output before a tool touches the screen or a file.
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

# The files below a prefix, from cmake --install and from the package alike.
DOCDIR=${DOCDIR:-share/doc/calllog}
expected_layout() {
    local tool file
    for tool in "${tools[@]}"; do
        echo "$BINDIR/$tool"
        echo "$MANDIR/man1/$tool.1.gz"
    done
    for file in changelog.gz copyright examples/callarch.cron examples/callarch.service \
        examples/callarch.timer; do
        echo "$DOCDIR/$file"
    done
}

# The installed files under a prefix are those of the sources.
check_installed() {
    local root=$1 what=$2 tool file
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
    for file in callarch.cron callarch.service callarch.timer; do
        cmp -s "$root/$DOCDIR/examples/$file" "$SOURCE_DIR/contrib/$file" ||
            fail "$what: examples/$file differs from contrib/$file"
    done
}

prefix=$scratch/prefix
if ! out=$(env -u DESTDIR "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" \
    ${CONFIG:+--config "$CONFIG"} 2>&1); then
    fail "cmake --install failed: $out"
elif ! layout=$(diff <(expected_layout | LC_ALL=C sort) <(files_under "$prefix")); then
    fail "cmake --install did not give exactly the expected files:"$'\n'"$layout"
else
    check_installed "$prefix" "cmake --install"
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

# --- the Debian package -----------------------------------------------------------

package_dir=$scratch/package
if ! out=$("$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$package_dir" \
    ${CONFIG:+-C "$CONFIG"} 2>&1); then
    fail "cpack -G DEB failed: $out"
else
    debs=("$package_dir"/*.deb)
    if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
        fail "cpack -G DEB made no single package: ${debs[*]}"
    else
        deb=${debs[0]}
        # Every entry that is not a directory, with its mode and owner.
        listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
        expected=$(expected_layout | while read -r file; do
            mode=-rw-r--r--
            [[ $file == "$BINDIR"/* ]] && mode=-rwxr-xr-x
            echo "$mode root/root ./usr/$file"
        done | LC_ALL=C sort -k3)
        if ! layout=$(diff <(echo "$expected") <(echo "$listing")); then
            fail "the package does not hold exactly the expected files:"$'\n'"$layout"
        fi
        fields=(
            "Package=calllog"
            "Version=$VERSION"
            "Section=utils"
            "Architecture=$(dpkg --print-architecture)"
        )
        for field in "${fields[@]}"; do
            value=$(dpkg-deb -f "$deb" "${field%%=*}")
            [[ $value == "${field#*=}" ]] || fail "package field ${field%%=*} is \"$value\""
        done
        [[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] ||
            fail "the package does not depend on the C library: $(dpkg-deb -f "$deb" Depends)"
        [[ $(dpkg-deb -f "$deb" Maintainer) == *"<"*@*">" ]] ||
            fail "the package names no maintainer: $(dpkg-deb -f "$deb" Maintainer)"
        dpkg-deb -x "$deb" "$scratch/unpacked"
        check_installed "$scratch/unpacked/usr" "the package"
        for tool in "${tools[@]}"; do
            binary=$scratch/unpacked/usr/$BINDIR/$tool
            # The packaged tools are stripped, hardened builds of these sources; they run.
            shown=$("$binary" --version 2>&1)
            [[ $shown == "$tool $VERSION" ]] || fail "$tool from the package shows \"$shown\""
            sections=$(LC_ALL=C readelf -SW "$binary")
            [[ $sections != *" .symtab "* && $sections != *" .debug_"* ]] ||
                fail "$tool in the package is not stripped"
            dynamic=$(LC_ALL=C readelf -dW "$binary")
            [[ $dynamic == *BIND_NOW* || $dynamic == *"Flags: NOW"* ]] ||
                fail "$tool in the package is not linked with -z now"
            [[ $(LC_ALL=C readelf -lW "$binary") == *GNU_RELRO* ]] ||
                fail "$tool in the package is not linked with -z relro"
            if [[ ${FORTIFIED:-1} == 1 ]]; then
                [[ $(LC_ALL=C readelf --dyn-syms -W "$binary") == *"_chk@"* ]] ||
                    fail "$tool in the package calls no fortified function"
            fi
        done
        if command -v lintian >/dev/null; then
            # Every tag of the levels error and warning counts; root gets a notice.
            tags=$(lintian --no-cfg "$deb" 2>/dev/null | grep -E '^[EW]: ')
            [[ -z $tags ]] || fail "lintian finds:"$'\n'"$tags"
        else
            echo "note: no lintian here; the package is not checked by it"
        fi
    fi
fi

# --- the schedule --------------------------------------------------------------------

# The units as shipped, checked against the tool and a directory that exist here.
units=$scratch/units
mkdir -p "$units" "$scratch/logs"
for unit in callarch.service callarch.timer; do
    sed -e "s|^ExecStart=/usr/bin/callarch|ExecStart=$(realpath "$BUILD_DIR/bin/callarch")|" \
        -e "s|^WorkingDirectory=.*|WorkingDirectory=$scratch/logs|" \
        -e "s|^User=.*|User=root|" -e "s|^Group=.*|Group=root|" \
        "$SOURCE_DIR/contrib/$unit" >"$units/$unit"
done
grep -q '^Type=oneshot$' "$units/callarch.service" || fail "callarch.service is not Type=oneshot"
grep -q '^WorkingDirectory=' "$units/callarch.service" ||
    fail "callarch.service sets no WorkingDirectory="
grep -q '^OnCalendar=daily$' "$units/callarch.timer" || fail "callarch.timer does not run daily"
if command -v systemd-analyze >/dev/null; then
    if ! out=$(cd "$units" && SYSTEMD_LOG_COLOR=0 systemd-analyze verify --man=no \
        "$units/callarch.timer" "$units/callarch.service" 2>&1) || [[ -n $out ]]; then
        fail "systemd-analyze verify finds:"$'\n'"$out"
    fi
else
    echo "note: no systemd-analyze here; the units are not verified"
fi
# The crontab line: five time fields, then a command that archives the logs of its
# directory without a word on standard output.
cron=$(grep -v '^#' "$SOURCE_DIR/contrib/callarch.cron")
read -r minute hour day month weekday command <<<"$cron"
[[ "$minute $hour $day $month $weekday" =~ ^[0-9]+\ [0-9]+\ \*\ \*\ \*$ ]] ||
    fail "the crontab line does not run once a day: $cron"
cp "$SOURCE_DIR/examples/Data.tel" "$SOURCE_DIR/examples/Scan.cfg" "$scratch/logs/"
printf 'LastUpdate=01/01/00\r\n' >"$scratch/logs/Scan.cfg"
command=${command//\/srv\/calllog/$scratch/logs}
command=${command//\/usr\/bin\/callarch/$(realpath "$BUILD_DIR/bin/callarch")}
if ! out=$(setsid -w sh -c "$command" </dev/null 2>&1) || [[ -n $out ]]; then
    fail "the crontab line's command said: $out"
fi
grep -q 'LastUpdate=' "$scratch/logs/Scan.cfg" && ls "$scratch/logs"/Dt*.tel >/dev/null 2>&1 ||
    fail "the crontab line's command archived nothing"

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
echo "the pages, the installed files, the package, the schedule and --help/--version are as expected"
