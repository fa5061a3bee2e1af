#!/usr/bin/env bash
# The Debian source package as a packager builds it: dpkg-buildpackage -us -uc -b in a
# copy of the sources succeeds, twice in different surroundings with the same bytes; the
# package holds the files of the cpack package (the same bytes but the tools, which are
# built with Debian's flags), stripped and hardened; lintian finds no error or warning in
# the packages of the build or in the source package.
#
# Run by ctest from the build tree; by hand:
#   SOURCE_DIR=. BUILD_DIR=build/default VERSION=1.0.0 BINDIR=bin MANDIR=share/man \
#       bash tests/debian_test.sh
set -uo pipefail
export LC_ALL=C.UTF-8
source "$SOURCE_DIR/tests/package_checks.sh"

if ! command -v dpkg-buildpackage >/dev/null || ! command -v dh >/dev/null; then
    echo "note: no dpkg-buildpackage or debhelper here; the Debian source package is not built"
    exit 0
fi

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

# dpkg-buildpackage -us -uc -b as a packager runs it, twice at once. The second build
# differs in everything that must not matter: the place, the files' times (those of the
# copy), the time zone, the locale, the umask and the parallel jobs.
epoch=$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Timestamp)
jobs=${CALLLOG_JOBS:-$(nproc)}
first=$scratch/debian-1
second=$scratch/debian-2/elsewhere/deeper
copy_sources "$first/calllog"
copy_sources "$second/calllog" --touch
(
    cd "$first" && dpkg-source -b calllog &&
        cd calllog && SOURCE_DATE_EPOCH=$epoch DEB_BUILD_OPTIONS=parallel=$jobs \
        dpkg-buildpackage -us -uc -b
) >"$scratch/debian-1.log" 2>&1 &
builds=($!)
(
    umask 0002
    cd "$second/calllog" &&
        SOURCE_DATE_EPOCH=$epoch DEB_BUILD_OPTIONS=parallel=$((jobs + 1)) \
        TZ=Asia/Vladivostok LC_ALL=C dpkg-buildpackage -us -uc -b
) >"$scratch/debian-2.log" 2>&1 &
builds+=($!)

# The cpack package to compare with, meanwhile.
cpack_package
for build in 1 2; do
    wait "${builds[build - 1]}" ||
        fail "dpkg-buildpackage (build $build) failed:"$'\n'"$(tail -n 30 "$scratch/debian-$build.log")"
done

deb=$first/calllog_${VERSION}_$arch.deb
if [[ ! -f $deb ]]; then
    fail "dpkg-buildpackage made no $(basename "$deb"): $(ls "$first")"
else
    # The same bytes from both builds; where not, the files that differ, from the
    # checksums each package carries.
    for built in "$first"/*.deb; do
        name=$(basename "$built")
        if ! cmp -s "$built" "$second/$name"; then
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
        # The files of the cpack package, byte for byte but the tools.
        dpkg-deb -x "$cpack_deb" "$scratch/cpack"
        diff -r "$scratch/cpack/usr/share" "$scratch/unpacked-the-Debian-package/usr/share" ||
            fail "the Debian and the cpack package hold different files in /usr/share"
        diff <(files_under "$scratch/cpack") <(files_under "$scratch/unpacked-the-Debian-package") ||
            fail "the Debian and the cpack package hold different files"
    fi
    # The binary packages of the build, and the source package.
    lint "the Debian build" "$first/calllog_${VERSION}_$arch.changes" "$first/calllog_$VERSION.dsc"
    lint_results
fi

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the Debian source package builds, twice the same, with the files of the cpack package"
