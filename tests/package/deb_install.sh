#!/usr/bin/env bash
# The Debian package that `cpack -G DEB` builds from this build folder,
# unpacked into a scratch root with `dpkg -x`: it holds the programs, the
# manual pages, the completion, the desktop entry, the icons, the changelog
# and the copyright file, declares its library dependencies and python3
# (tessily-dask is a Python script), names every job in its description,
# has one version everywhere, and the tessily-cli it installs runs; lintian
# finds no error in it.
#   deb_install.sh BUILD_DIR SCRATCH_DIR BUILT_TESSILY_CLI VERSION_LINE WITH_WINDOW
# Exits 77 (skipped) when the Debian packaging tools or lintian are missing.
set -euo pipefail
build=$1 scratch=$2 built_cli=$3 version_line=$4 with_window=$5

for tool in dpkg dpkg-deb dpkg-shlibdeps file lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/deps.sh run installs it)"
        exit 77
    fi
done

fail() {
    echo "FAIL: $*"
    exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    fail "cpack did not build the package"
fi
debs=("$scratch"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    fail "cpack wrote no single .deb: ${debs[*]}"
fi
deb=${debs[0]}
echo "built $(basename "$deb")"

root=$scratch/root
dpkg -x "$deb" "$root"

expected=(
    usr/bin/tessily-cli
    usr/bin/tessily-dask
    usr/share/man/man1/tessily-cli.1.gz
    usr/share/man/man1/tessily-dask.1.gz
    usr/share/bash-completion/completions/tessily-cli
    usr/share/doc/tessily/changelog.gz
    usr/share/doc/tessily/copyright
    usr/share/bash-completion/completions/tessily-dask
    usr/share/tessily/tessily_dask/__init__.py
    usr/share/tessily/tessily_dask/command.py
    usr/share/tessily/tessily_dask/steps.py
)
needed_libs=(libc6 libstdc++6)
if [[ $with_window == ON ]]; then
    expected+=(
        usr/bin/tessily
        usr/share/man/man1/tessily.1.gz
        usr/share/applications/tessily.desktop
        usr/share/icons/hicolor/scalable/apps/tessily.svg
        usr/share/icons/hicolor/128x128/apps/tessily.png
    )
    needed_libs+=(libqt6widgets6)
fi
for f in "${expected[@]}"; do
    [[ -f $root/$f && -s $root/$f ]] || fail "the package holds no $f"
done
for f in "$root"/usr/bin/*; do
    [[ -x $f ]] || fail "${f#"$root"/} is not executable"
done

depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for lib in "${needed_libs[@]}"; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
        fail "Depends does not name $lib"
done

# The cluster tool is a Python 3 script, which needs python3; Dask is
# recommended, for those who run it.
[[ $(head -n 1 "$root/usr/bin/tessily-dask") == "#!/usr/bin/python3" ]] ||
    fail "tessily-dask is no python3 script: $(head -n 1 "$root/usr/bin/tessily-dask")"
[[ ", $depends," == *", python3,"* || ", $depends," == *", python3 "* ]] ||
    fail "Depends does not name python3"
recommends=$(dpkg-deb --field "$deb" Recommends)
echo "Recommends: $recommends"
[[ ", $recommends," == *", python3-distributed,"* ]] || fail "Recommends does not name python3-distributed"

# The description names every job and the cluster tool.
description=$(dpkg-deb --field "$deb" Description)
for word in dedup merge split subtract common count tessily-cli tessily-dask; do
    grep -qw -- "$word" <<<"$description" || fail "the description does not name $word"
done
while IFS= read -r line; do
    ((${#line} <= 80)) || fail "a line of the description is longer than 80 columns: '$line'"
done <<<"$description"
if [[ $with_window == ON ]]; then
    grep -q -- "the window (tessily)" <<<"$description" || fail "the description does not name the window"
fi

# One version: the package's, the changelog's top entry's and the program's.
version=$(dpkg-deb --field "$deb" Version)
top=$(zcat "$root/usr/share/doc/tessily/changelog.gz" | head -n 1)
[[ $top == "tessily ($version) "* ]] || fail "the changelog starts '$top', the package is $version"
[[ $version_line == *" $version" ]] || fail "the package is $version, the program says '$version_line'"

# What Debian's policy asks of a package, as lintian checks it: no error.
if ! lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log"
    fail "lintian found errors"
fi
echo "lintian: $(grep -c '^[EW]: ' "$scratch/lintian.log" || true) errors and warnings"
grep '^[EW]: ' "$scratch/lintian.log" || true

installed_cli=$root/usr/bin/tessily-cli
got=$("$installed_cli" --version)
echo "installed tessily-cli --version: $got"
[[ ${got%%$'\n'*} == "$version_line" ]] || fail "expected first line '$version_line'"
[[ $got == "$("$built_cli" --version)" ]] || fail "the installed program's --version differs from the build's"

# The stripped program does real work: the same bytes as the build's.
printf 'http://a.b/1\r\nhttp://a.b/2\r\nhttp://a.b/1\r\n' >"$scratch/list.txt"
"$installed_cli" dedup "$scratch/list.txt" "$scratch/installed.txt" 2>/dev/null
"$built_cli" dedup "$scratch/list.txt" "$scratch/built.txt" 2>/dev/null
cmp "$scratch/installed.txt" "$scratch/built.txt" || fail "installed and built dedup differ"
[[ $(grep -c . "$scratch/installed.txt") == 2 ]] || fail "dedup did not write two lines"

# The installed tessily-dask finds its package and the tessily-cli beside it.
dask_help=$(PYTHONDONTWRITEBYTECODE=1 "$root/usr/bin/tessily-dask" --help) ||
    fail "the installed tessily-dask --help failed"
[[ $dask_help == Usage:* ]] || fail "the installed tessily-dask --help printed no usage"
plan=$(cd "$scratch" && PATH=/usr/bin:/bin PYTHONDONTWRITEBYTECODE=1 "$root/usr/bin/tessily-dask" \
    dedup --key=nonesuch list.txt out.txt 2>&1) && fail "tessily-dask took an unknown key"
[[ $plan == "tessily-dask: unknown key 'nonesuch'"* ]] ||
    fail "the installed tessily-dask did not ask the tessily-cli beside it: $plan"
[[ -z $(find "$root" -name __pycache__) ]] || fail "the package holds compiled Python"

for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | groff -man -ww -z -Tutf8 2>&1)
    [[ -z $warnings ]] || fail "$(basename "$page") has roff warnings: $warnings"
done
if [[ $with_window == ON ]] && command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/usr/share/applications/tessily.desktop" ||
        fail "the desktop entry is not valid"
fi
echo "package unpacked and checked in $root"
