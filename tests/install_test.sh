#!/usr/bin/env bash
# What a user gets from the build: the manual pages render cleanly and quote the tools'
# messages, `cmake --install` and the Debian package hold the five tools and their pages
# and nothing else, and --help/--version answer on standard output before a tool touches
# the screen or a file.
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
tools=(callarch callfix localdel dupfind filejoin)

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

# The expected layout below a prefix: the tools in the binary directory, their pages in
# section 1 of the manual.
expected_layout() {
    local tool
    for tool in "${tools[@]}"; do
        echo "$BINDIR/$tool"
        echo "$MANDIR/man1/$tool.1"
    done | LC_ALL=C sort
}

# A directory's state: every entry with its type and, for files, a checksum.
snapshot() {
    (cd "$1" && find . -printf '%P %y\n' | LC_ALL=C sort &&
        find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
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

prefix=$scratch/prefix
if ! out=$(env -u DESTDIR "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" \
    ${CONFIG:+--config "$CONFIG"} 2>&1); then
    fail "cmake --install failed: $out"
elif ! layout=$(diff <(expected_layout) <(files_under "$prefix")); then
    fail "cmake --install did not give exactly the tools and their pages:"$'\n'"$layout"
else
    for tool in "${tools[@]}"; do
        [[ -x $prefix/$BINDIR/$tool ]] || fail "$tool: installed without execute permission"
        cmp -s "$SOURCE_DIR/man/$tool.1" "$prefix/$MANDIR/man1/$tool.1" ||
            fail "$tool: the installed page differs from its source"
    done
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
        expected=$(for tool in "${tools[@]}"; do
            echo "-rwxr-xr-x root/root ./usr/$BINDIR/$tool"
            echo "-rw-r--r-- root/root ./usr/$MANDIR/man1/$tool.1"
        done | LC_ALL=C sort -k3)
        if ! layout=$(diff <(echo "$expected") <(echo "$listing")); then
            fail "the package does not hold exactly the tools and their pages:"$'\n'"$layout"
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
        # The packaged tools are the stripped builds of these sources; they must run.
        dpkg-deb -x "$deb" "$scratch/unpacked"
        for tool in "${tools[@]}"; do
            shown=$("$scratch/unpacked/usr/$BINDIR/$tool" --version 2>&1)
            [[ $shown == "$tool $VERSION" ]] || fail "$tool from the package shows \"$shown\""
        done
    fi
fi

# --- --help and --version ---------------------------------------------------------

# A directory where each tool, if it ran, would change or make a file: callarch makes
# Scan.cfg, callfix MovShort.cfg, localdel rewrites Data.tel, dupfind makes lalala.tmp
# and filejoin appends the second typed name to Data.tel.
fixture() {
    rm -rf "$1" && mkdir -p "$1" &&
        cp "$SOURCE_DIR/examples/Data.tel" "$1/Data.tel" &&
        cp "$SOURCE_DIR/examples/DataQUOR.txt" "$1/Dt112026.tel"
}
typed=$'Data.tel\nDt112026.tel\n'
bin=$BUILD_DIR/bin

# Each case: the arguments, then what the tool must answer: help, version, or a normal
# run (the arguments are ignored).
cases=(
    "--help|help"
    "--version|version"
    "extra --help|help"
    "--version --help|version"
    "--help --version|help"
    "-h|run"
    "--helpful|run"
    "-V|run"
    "version|run"
)
for tool in "${tools[@]}"; do
    # The run that the ignored arguments must not change.
    fixture "$scratch/plain"
    plain_out=$(cd "$scratch/plain" && setsid -w "$bin/$tool" <<<"$typed" 2>&1)
    plain_state=$(snapshot "$scratch/plain")

    for c in "${cases[@]}"; do
        read -ra args <<<"${c%%|*}"
        want=${c#*|}
        dir=$scratch/case
        fixture "$dir"
        before=$(snapshot "$dir")
        out=$(cd "$dir" && setsid -w "$bin/$tool" "${args[@]}" <<<"$typed" 2>"$scratch/err")
        rc=$?
        err=$(<"$scratch/err")
        what="$tool ${args[*]}"
        case $want in
            help | version)
                ((rc == 0)) || fail "$what: exit code $rc"
                [[ -z $err ]] || fail "$what: wrote to standard error: $err"
                [[ $(snapshot "$dir") == "$before" ]] || fail "$what: touched a file"
                ;;
        esac
        case $want in
            version)
                [[ $out == "$tool $VERSION" ]] || fail "$what: shows \"$out\""
                ;;
            help)
                [[ $out == "Usage: $tool [--help | --version]"$'\n'* ]] ||
                    fail "$what: no usage line: $out"
                [[ $out == *"current directory"* ]] ||
                    fail "$what: does not say it works in the current directory"
                [[ $out == *"man $tool"* ]] || fail "$what: does not point to the manual"
                long=$(awk 'length > 80' <<<"$out")
                [[ -z $long ]] || fail "$what: lines wider than 80 columns: $long"
                ;;
            run)
                [[ $out == "$plain_out" ]] || fail "$what: the run differs: $out"
                [[ $(snapshot "$dir") == "$plain_state" ]] ||
                    fail "$what: the files differ from a run without arguments"
                ;;
        esac
    done

    # A help text that cannot be written is no success.
    (cd "$scratch" && "$bin/$tool" --help >/dev/full 2>/dev/null)
    rc=$?
    ((rc == 1)) || fail "$tool --help >/dev/full: exit code $rc"

    # On a terminal neither answer clears the screen or asks where the cursor is.
    if command -v script >/dev/null && script -qec true /dev/null >/dev/null 2>&1; then
        for option in --help --version; do
            fixture "$scratch/tty"
            shown=$(cd "$scratch/tty" &&
                TERM=xterm script -qec "'$bin/$tool' $option" /dev/null </dev/null)
            rc=$?
            ((rc == 0)) || fail "$tool $option on a terminal: exit code $rc"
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
echo "the pages, the installed layout, the package and --help/--version are as expected"
