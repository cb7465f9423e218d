#!/usr/bin/env bash
# Makes what the device world is made of, from Debian's archives only, into DEVICE_DIR:
#   apt/        our own apt lists (Debian trixie, deb and deb-src) on the machine's Debian mirror;
#               the machine's apt configuration is not changed
#   root/       a Debian trixie root (mmdebstrap): the compilers, the platform's Android 14
#               libbase/libutils/libcutils/liblog, aidl, gtest, OpenJDK 21, what a kernel takes
#   src/        from android-platform-tools' upstream tarball, only libbinder (with its tests),
#               servicemanager and libutils' Errors.cpp, with one build-time edit (below)
#   kernel/     uml-linux: User-mode Linux built from linux-source-6.12 (binder, binderfs, hostfs,
#               tmpfs, overlay); with VT_DEVICE_RUNNER=qemu also Debian's kernel image for qemu
# usage: world.sh DEVICE_DIR [root|source|uml|qemu-kernel]...  (default: all but qemu-kernel)
# Each part is made only when it is missing; the builds run in the root (device/in-root).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DEV=${1:?usage: world.sh DEVICE_DIR [PART...]}
shift
mkdir -p "$DEV"
DEV=$(cd "$DEV" && pwd)
SUITE=trixie
SRC_PACKAGE=android-platform-tools
KERNEL_PACKAGE=linux-source-6.12
JOBS=${VT_JOBS:-$(nproc)}
# The root's packages: the two builds (the platform's binder, the project), the JVM tests, and
# aidl for libbinder's AIDL files.
ROOT_PACKAGES="clang lld cmake ninja-build make python3 binutils procps util-linux file
 debian-archive-keyring ca-certificates
 android-libbase-dev android-libutils-dev android-libcutils-dev android-liblog-dev
 android-libnativehelper-dev aidl
 libgtest-dev libgmock-dev nlohmann-json3-dev
 openjdk-21-jdk-headless junit5 libgoogle-gson-java"

say() { echo "device: $*" >&2; }
fail() { echo "device: $*" >&2; exit 1; }

# --- our apt lists ---------------------------------------------------------------------------
A=$DEV/apt
# The lists as small as they can be, whatever the machine's own apt configuration says: kept
# compressed, no translations, no package caches (244 MB of a fresh machine's defaults, 44 MB so).
APT=(-o Dir::Etc::SourceList="$A/sources.list" -o Dir::Etc::SourceParts="$A/sources.list.d"
     -o Dir::State::Lists="$A/lists" -o Dir::Cache="$A/cache" -o Dir::State::status=/dev/null
     -o APT::Sandbox::User=root -o Acquire::GzipIndexes=true -o Acquire::Languages=none
     -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
apt_line() { echo "apt-get ${APT[*]} $*"; }

# make_lists: a list of our own: each Debian entry of the machine's sources (its release's
# suites, e.g. bookworm, bookworm-security), as the same suite of trixie, deb and deb-src, with
# the same URIs and keys; then the indexes, once.
make_lists() {
  [ -f "$A/ready" ] && return 0
  mkdir -p "$A/lists/partial" "$A/cache/archives/partial" "$A/sources.list.d"
  python3 - "$A/sources.list" "$SUITE" "$HERE/../tools" <<'PY' || fail "cannot make an apt list of $SUITE from the Debian sources in /etc/apt"
import sys
sys.dont_write_bytecode = True
out_path, target = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from apt_entries import codename as release, entries
codename = release()
def mapped(suite):
    if suite == codename or suite == target:
        return target
    for tail in ('-updates', '-security'):
        if suite in (codename + tail, target + tail):
            return target + tail
    return None
out = []
for opts, uri, suite, comps in entries():
    s = mapped(suite)
    if s:
        for kind in ('deb', 'deb-src'):
            line = '%s %s%s %s %s' % (kind, opts, uri, s, comps)
            if line not in out:
                out.append(line)
if not out:
    sys.exit('the machine has no Debian sources for %s in /etc/apt' % codename)
open(out_path, 'w').write('\n'.join(out) + '\n')
PY
  say "reading the $SUITE indexes (apt lists in $A/lists)"
  apt-get -q "${APT[@]}" update >"$A/update.log" 2>&1 ||
    { tail -20 "$A/update.log" >&2; fail "apt-get update of our $SUITE list failed; the apt line: $(apt_line update)"; }
  touch "$A/ready"
}

# download_orig PACKAGE: the upstream tarball of a source package into downloads/ (its name on
# stdout); only that part is needed, the Debian part may be missing.
download_orig() {
  local pkg=$1 uris orig uri name hash
  uris=$(apt-get -q "${APT[@]}" --print-uris source "$pkg" 2>"$A/source.log") ||
    { cat "$A/source.log" >&2; fail "source package $pkg not found; the apt line: $(apt_line --print-uris source "$pkg")"; }
  orig=$(printf '%s\n' "$uris" | grep -E "^'[^']*\.orig\.tar\.[a-z0-9]+'" | head -1)
  [ -n "$orig" ] || fail "source package $pkg lists no upstream tarball; the apt line: $(apt_line --print-uris source "$pkg")"
  uri=$(printf '%s' "$orig" | cut -d"'" -f2); name=$(printf '%s' "$orig" | awk '{print $2}')
  hash=$(printf '%s' "$orig" | awk '{print $4}')
  mkdir -p "$DEV/downloads"
  if [ ! -f "$DEV/downloads/$name" ]; then
    say "downloading $name"
    /usr/lib/apt/apt-helper -o APT::Sandbox::User=root -q download-file "$uri" "$DEV/downloads/$name.part" "$hash" >/dev/null ||
      fail "cannot download $name; the apt line: $(apt_line source --download-only "$pkg")"
    mv "$DEV/downloads/$name.part" "$DEV/downloads/$name"
  fi
  echo "$name"
}

# --- the parts -------------------------------------------------------------------------------

make_root() {
  local R=$DEV/root want
  want=$(echo $ROOT_PACKAGES | tr ' ' '\n' | sort | tr '\n' ' ')
  if [ -f "$R/.vt-packages" ] && [ "$(cat "$R/.vt-packages")" = "$want" ]; then return 0; fi
  command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing; as root run: apt-get install -y mmdebstrap"
  make_lists
  rm -rf "$R" "$R.part"
  say "making the $SUITE root with mmdebstrap (log: $DEV/root.log)"
  # Its own list is ours; the root keeps it as its /etc/apt/sources.list.
  mmdebstrap --variant=apt --include="$(echo $ROOT_PACKAGES | tr ' ' ',')" \
    --aptopt='Acquire::Languages "none"' "$SUITE" "$R.part" "$A/sources.list" >"$DEV/root.log" 2>&1 || {
      tail -20 "$DEV/root.log" >&2
      fail "mmdebstrap failed (log: $DEV/root.log); a missing package is named above; the line: mmdebstrap --variant=apt --include=$(echo $ROOT_PACKAGES | tr ' ' ',') $SUITE $R $A/sources.list"
    }
  echo "$want" >"$R.part/.vt-packages"
  mv "$R.part" "$R"
  say "root ready ($(du -sh "$R" | cut -f1))"
}

make_source() {
  local S=$DEV/src name
  [ -f "$S/ready" ] && return 0
  make_lists
  name=$(download_orig "$SRC_PACKAGE")
  rm -rf "$S"; mkdir -p "$S"
  tar -xf "$DEV/downloads/$name" -C "$S" --wildcards --no-wildcards-match-slash --anchored \
    './frameworks/native/libs/binder' './frameworks/native/cmds/servicemanager' \
    './system/core/libutils/Errors.cpp' 2>"$S/tar.log" ||
    { cat "$S/tar.log" >&2; fail "$name lacks frameworks/native/libs/binder, cmds/servicemanager or system/core/libutils/Errors.cpp"; }
  # The one build-time edit: a declared default constructor for Parcel::KernelFields.
  # libstdc++'s std::variant decides whether its first alternative is default-constructible
  # where the member is declared, before the enclosing class's default member initializers are
  # complete, and says no (the platform's libc++ decides later); clang then refuses Parcel's
  # constructors. The layout does not change.
  local P=$S/frameworks/native/libs/binder/include/binder/Parcel.h
  grep -q '^    struct KernelFields {$' "$P" || fail "$P: no 'struct KernelFields {' to edit"
  sed -i 's/^    struct KernelFields {$/    struct KernelFields {\n        KernelFields() noexcept {}  \/\/ added by device\/world.sh/' "$P"
  echo "$name" >"$S/ready"
  say "source $name unpacked"
}

# The UML kernel, from the kernel source package (unpacked, not installed): defconfig of ARCH=um
# plus device/uml/kernel.config. It is built on the machine, not in the root: the kernel is a
# program of the machine's, linked against its C library. Only the kernel itself is kept.
make_uml() {
  local K=$DEV/kernel
  [ -x "$K/uml-linux" ] && [ "$K/uml-linux" -nt "$HERE/uml/kernel.config" ] && return 0
  make_lists
  mkdir -p "$DEV/downloads" "$K"
  local deb
  deb=$(ls "$DEV"/downloads/${KERNEL_PACKAGE}_*.deb 2>/dev/null | tail -1 || true)
  if [ -z "$deb" ]; then
    say "downloading $KERNEL_PACKAGE"
    (cd "$DEV/downloads" && apt-get -q "${APT[@]}" download "$KERNEL_PACKAGE" >/dev/null 2>"$A/download.log") ||
      { cat "$A/download.log" >&2; fail "cannot download $KERNEL_PACKAGE; the apt line: (cd $DEV/downloads && $(apt_line download $KERNEL_PACKAGE))"; }
    deb=$(ls "$DEV"/downloads/${KERNEL_PACKAGE}_*.deb | tail -1)
  fi
  local W=$DEV/kernel-build t0=$SECONDS
  rm -rf "$W"; mkdir -p "$W/out"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$W" --wildcards './usr/src/linux-source-*.tar.xz'
  tar -xf "$W"/usr/src/linux-source-*.tar.xz -C "$W"
  local src; src=$(ls -d "$W"/linux-source-*/ | head -1)
  say "building the UML kernel (log: $K/build.log)"
  cp "$HERE/uml/kernel.config" "$W/fragment"
  sh -c '
    set -e
    make -s -C "$1" ARCH=um SUBARCH=x86_64 O="$2" defconfig
    "$1/scripts/kconfig/merge_config.sh" -m -O "$2" "$2/.config" "$3"
    make -s -C "$1" ARCH=um SUBARCH=x86_64 O="$2" olddefconfig
    make -s -C "$1" ARCH=um SUBARCH=x86_64 O="$2" -j"$4" linux' _ "$src" "$W/out" "$W/fragment" "$JOBS" \
    >"$K/build.log" 2>&1 || { tail -20 "$K/build.log" >&2; fail "building the UML kernel failed (log: $K/build.log)"; }
  # Every line of the fragment holds in the result: kconfig drops silently what a dependency
  # does not allow.
  local line name
  while IFS= read -r line; do
    case $line in
      CONFIG_*=*) grep -qxF -- "$line" "$W/out/.config" || fail "the UML kernel's config lacks $line (log: $K/build.log)" ;;
      "# CONFIG_"*" is not set")
        name=${line#\# }; name=${name%% *}
        ! grep -q "^$name=" "$W/out/.config" || fail "the UML kernel's config has $(grep "^$name=" "$W/out/.config"), not: $line" ;;
    esac
  done <"$HERE/uml/kernel.config"
  cp "$W/out/.config" "$K/uml-config"
  install -m 755 "$W/out/linux" "$K/uml-linux.part"
  mv "$K/uml-linux.part" "$K/uml-linux"
  rm -rf "$W"
  say "UML kernel built in $((SECONDS - t0)) s"
}

# qemu's kernel: the machine's release's own kernel image (vmlinux and the modules the VM loads).
MODULES="drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci_modern_dev
  drivers/virtio/virtio drivers/virtio/virtio_ring drivers/virtio/virtio_pci
  fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p
  fs/overlayfs/overlay drivers/android/binder_linux"
make_qemu_kernel() {
  local K=$DEV/kernel/qemu
  [ -f "$K/ready" ] && return 0
  local image pkg
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
  [ -n "$image" ] || fail "no kernel package known to apt (linux-image-amd64 has no candidate); as root run: apt-get update"
  pkg=$image-unsigned
  rm -rf "$K" "$DEV/downloads/qemu-kernel"; mkdir -p "$DEV/downloads/qemu-kernel"
  say "downloading $pkg"
  (cd "$DEV/downloads/qemu-kernel" && apt-get -o APT::Sandbox::User=root download -q "$pkg" >/dev/null) ||
    fail "cannot download $pkg; the apt line: (cd $DEV/downloads/qemu-kernel && apt-get download $pkg)"
  local deb tmp kver m
  deb=$(ls "$DEV"/downloads/qemu-kernel/"$pkg"_*.deb | head -1)
  tmp=$(mktemp -d "$DEV/unpack.XXXXXX")
  dpkg-deb -x "$deb" "$tmp"
  kver=$(ls "$tmp/lib/modules" | head -1)
  mkdir -p "$K/modules"
  for m in $MODULES; do
    cp "$tmp/lib/modules/$kver/kernel/$m.ko" "$K/modules/" || fail "$pkg lacks the module $m"
  done
  # qemu boots the uncompressed kernel through its PVH entry: no decompression under emulation.
  python3 - "$tmp/boot/vmlinuz-$kver" "$K/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], 'rb').read()
start = data.find(b'\xfd7zXZ\x00')
if start < 0:
    sys.exit('no xz stream in ' + sys.argv[1])
open(sys.argv[2], 'wb').write(lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:]))
PY
  rm -rf "$tmp" "$DEV/downloads/qemu-kernel"
  echo "$kver $pkg" >"$K/ready"
  say "qemu kernel $kver ready"
}

[ $# -gt 0 ] || set -- root source uml
for part in "$@"; do
  case $part in
    root) make_root ;;
    source) make_source ;;
    uml) make_uml ;;
    qemu-kernel) make_qemu_kernel ;;
    *) fail "world.sh: unknown part $part" ;;
  esac
done
