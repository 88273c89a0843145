#!/usr/bin/env bash
# Builds Debian's own libsrt source with socket groups, as a static library
# for korvanta and its receiver alone.
#
#   scripts/libsrt-bonding.sh OUT_DIR
#
# Debian builds libsrt without groups, so srt_create_group and the rest are
# stubs there. Rather than an upstream tarball this takes the source Debian
# publishes, with the security fixes Debian carries, at a revision no older
# than the installed libsrt packages, then the fixes of our own in
# patches/libsrt/. The result, OUT_DIR/prefix (include/, lib/libsrt.a), is
# never installed: its SONAME would be Debian's.
#
# Where the machine has no deb-src lines, a private apt configuration under
# OUT_DIR supplies them, so the machine's own apt state is never touched.
# A finished build is kept and reused while the source revision and our
# patches are the same.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
patches=$here/patches/libsrt
prefix=$out/prefix

# The revision of the installed libsrt, the one whose fixes we must not lose.
installed=$(dpkg-query -W -f='${Version}' libsrt-openssl-dev 2>/dev/null || true)
if [ -z "$installed" ]; then
  echo "libsrt-bonding: libsrt-openssl-dev is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

apt_dir=$out/apt
apt_opts=()
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The suites and archive the machine's own binary sources name.
  cat >"$apt_dir/sources/debian-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o APT::Sandbox::User=root)
fi

patch_sum=$({ cat "$patches"/*.patch 2>/dev/null || true; } | sha256sum | cut -c1-16)
stamp=$prefix/.built
if [ -f "$stamp" ] && [ -f "$prefix/lib/libsrt.a" ]; then
  read -r built_version built_patches <"$stamp"
  if [ "$built_patches" = "$patch_sum" ] && dpkg --compare-versions "$built_version" ge "$installed"; then
    echo "libsrt-bonding: $built_version with groups is built ($prefix)"
    exit 0
  fi
fi

if [ ${#apt_opts[@]} -gt 0 ]; then
  apt-get "${apt_opts[@]}" update -qq
fi
source_version=$(apt-cache "${apt_opts[@]}" showsrc srt 2>/dev/null |
  sed -n 's/^Version: //p' | sort -V | tail -n 1 || true)
if [ -z "$source_version" ]; then
  echo "libsrt-bonding: no source of srt is published to this machine's apt" >&2
  exit 1
fi
if ! dpkg --compare-versions "$source_version" ge "$installed"; then
  echo "libsrt-bonding: the published source $source_version is older than the installed libsrt $installed" >&2
  exit 1
fi

src_dir=$out/src
log=$out/build.log
rm -rf "$src_dir" "$out/build" "$prefix"
mkdir -p "$src_dir"
: >"$log"
trap 'echo "libsrt-bonding: failed; the last of $log:" >&2; tail -n 30 "$log" >&2' ERR
(cd "$src_dir" && apt-get "${apt_opts[@]}" source -qq --download-only "srt=$source_version" >/dev/null)
dsc=$(ls "$src_dir"/srt_*.dsc)
# apt checked the files against the signed index; dpkg-source checks them
# against the .dsc again and applies Debian's patches.
(cd "$src_dir" && dpkg-source -x "$dsc" tree >>"$log" 2>&1)
for p in "$patches"/*.patch; do
  [ -e "$p" ] || continue
  patch -d "$src_dir/tree" -p1 --forward --quiet <"$p"
done

cmake -S "$src_dir/tree" -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DENABLE_BONDING=ON -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DENABLE_APPS=OFF -DENABLE_UNITTESTS=OFF -DENABLE_ENCRYPTION=ON \
  -DUSE_ENCLIB=openssl -DCMAKE_POSITION_INDEPENDENT_CODE=ON >>"$log" 2>&1
cmake --build "$out/build" -j "$(nproc)" >>"$log" 2>&1
cmake --install "$out/build" >>"$log" 2>&1
trap - ERR
echo "$source_version $patch_sum" >"$stamp"
echo "libsrt-bonding: built $source_version with groups ($prefix)"
