# The programs every benchmark runs, sourced by the bench scripts from the
# repository's root with $root and $work set.

# bench_packages PKG...: Debian's packages a bench needs, installed where
# missing (as root).
bench_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" = 0 ] || { echo "missing packages: ${missing[*]} (run as root)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# bench_hdiffpatch PARENT: HDiffPatch built from the peers' source under
# PARENT/HDiffPatch (once); sets $hdiffz and $hpatchz.
bench_hdiffpatch() {
  local parent=$1
  local tarball=${HDIFFPATCH_TARBALL:-/work/shared/peers/HDiffPatch-505eaa5.tar.gz}
  local dir=$parent/HDiffPatch
  if [ ! -x "$dir/hdiffz" ] || [ ! -x "$dir/hpatchz" ]; then
    echo "building HDiffPatch ..." >&2
    rm -rf "$dir"
    mkdir -p "$parent"
    tar xzf "$tarball" -C "$parent"
    make -C "$dir" -j2 LDEF=0 ZLIB=2 LZMA=0 ZSTD=2 MD5=0 XXH=0 VCD=0 \
      >"$work/hdiff_build.log" 2>&1 || { tail -20 "$work/hdiff_build.log" >&2; exit 1; }
  fi
  hdiffz=$dir/hdiffz
  hpatchz=$dir/hpatchz
}

# bench_selfpatch: the command-line tool built optimised in build/bench
# (or $SELFPATCH_BIN, a build made elsewhere); sets $selfpatch.
bench_selfpatch() {
  if [ -n "${SELFPATCH_BIN:-}" ]; then
    selfpatch=$(realpath "$SELFPATCH_BIN")
    return
  fi
  echo "building selfpatch (optimised) ..." >&2
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_WERROR=OFF \
    -DSELFPATCH_TESTS=OFF >/dev/null
  cmake --build build/bench -j2 --target selfpatch >/dev/null
  selfpatch=$root/build/bench/selfpatch
}

# A .deb's files, links left out, in dir.
extract() {  # deb dir
  rm -rf "$2" && mkdir -p "$2"
  dpkg-deb -x "$1" "$2"
  find "$2" -type l -delete
  find "$2" -depth -type d -empty -delete
  mkdir -p "$2"
}

# fetch_deb PKG VERSION: the .deb from Debian's archive, kept in $cache/debs;
# prints its path.
fetch_deb() {
  local safe=${2//:/%3a}
  local deb="$cache/debs/${1}_${safe}.deb"
  mkdir -p "$cache/debs"
  if [ ! -s "$deb" ]; then
    (cd "$cache/debs" && apt-get download -qq "$1=$2") 2> >(grep -v "unsandboxed" >&2) || {
      echo "apt-get download $1=$2 failed" >&2; exit 1; }
    ls "$cache/debs/${1}_"*"${2#*:}"*.deb >/dev/null
    [ -s "$deb" ] || mv "$cache/debs/${1}_"*"${2#*:}"*.deb "$deb"
  fi
  echo "$deb"
}

# The real release pairs the benches share, each as DIR/old and DIR/new.
# perl-modules-5.36 deb12u3 -> deb12u4, its version folder named after the
# Debian version in each tree, as a release that carries its version in a
# folder name is laid out.
perl_pair() {  # dir
  local side v
  for side in old:5.36.0-7+deb12u3 new:5.36.0-7+deb12u4; do
    v=${side#*:}
    extract "$(fetch_deb perl-modules-5.36 "$v")" "$1/${side%%:*}"
    mv "$1/${side%%:*}/usr/share/perl/5.36.0" "$1/${side%%:*}/usr/share/perl/$v"
  done
}

# linux-headers-6.1.0-57-amd64 -> 58-amd64: the release renames its version
# folder itself.
headers_pair() {  # dir
  extract "$(fetch_deb linux-headers-6.1.0-57-amd64 6.1.192-3)" "$1/old"
  extract "$(fetch_deb linux-headers-6.1.0-58-amd64 6.1.194-1)" "$1/new"
}

# typescript 5.3.3 -> 5.4.5 from the npm registry (npm pack): its bundles
# carry much of the same code.
typescript_pair() {  # dir
  local side tgz
  mkdir -p "$1/old" "$1/new" "$cache/npm"
  for side in old:5.3.3 new:5.4.5; do
    tgz=$cache/npm/typescript-${side#*:}.tgz
    [ -s "$tgz" ] || (cd "$cache/npm" && npm pack -q "typescript@${side#*:}" >/dev/null)
    tar xzf "$tgz" -C "$1/${side%%:*}"
  done
}
