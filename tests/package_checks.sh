# The checks of an install and of a package, for install_test.sh and debian_test.sh:
# sourced, with SOURCE_DIR, BUILD_DIR, VERSION, BINDIR and MANDIR set (DOCDIR, CONFIG,
# CMAKE, CPACK optional). Sets up the scratch directory and fail, which counts failures.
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

# cpack_package: the cpack package of the build tree in $scratch/package, its path in
# cpack_deb (empty when cpack failed).
cpack_package() {
    local debs out
    cpack_deb=
    if ! out=$("$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$scratch/package" \
        ${CONFIG:+-C "$CONFIG"} 2>&1); then
        fail "cpack -G DEB failed: $out"
        return
    fi
    debs=("$scratch/package"/*.deb)
    if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
        fail "cpack -G DEB made no single package: ${debs[*]}"
    else
        cpack_deb=${debs[0]}
    fi
}
