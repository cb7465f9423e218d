#!/usr/bin/env bash
# Fetches what the device world is made of, from Debian's archive only, into DEVICE_DIR:
#   kernel/   Debian's kernel (vmlinux and the few modules the VM loads), unpacked, not installed
#   src/      the platform's frameworks/native upstream tarball, only the folders we build
# Nothing in the machine's apt configuration changes: the source lookup uses a list and a lists
# folder of its own (DEVICE_DIR/apt), made from the machine's own Debian sources.
# usage: fetch.sh DEVICE_DIR        Each part is fetched only when it is missing.
set -euo pipefail
DEV=${1:?usage: fetch.sh DEVICE_DIR}
mkdir -p "$DEV"
DEV=$(cd "$DEV" && pwd)
SRC_PACKAGE=android-platform-frameworks-native
# The modules the VM's init loads, in load order (virtio transport, 9p, overlay, binder).
MODULES="drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci_modern_dev
  drivers/virtio/virtio drivers/virtio/virtio_ring drivers/virtio/virtio_pci
  fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p
  fs/overlayfs/overlay drivers/android/binder_linux"

say() { echo "device: $*" >&2; }
fail() { echo "device: $*" >&2; exit 1; }

fetch_kernel() {
  local K=$DEV/kernel
  [ -f "$K/ready" ] && return 0
  # The kernel of the release's own metapackage, in its unsigned build (the same image, without
  # the signature wrapper).
  local image pkg
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
  [ -n "$image" ] || fail "no kernel package known to apt (linux-image-amd64 has no candidate); as root run: apt-get update"
  pkg=$image-unsigned
  apt-cache show "$pkg" >/dev/null 2>&1 || fail "kernel package $pkg is not in the archive; as root run: apt-get update && (cd $DEV/downloads && apt-get download $pkg)"
  rm -rf "$K" "$DEV/downloads/kernel"; mkdir -p "$DEV/downloads/kernel"
  say "downloading $pkg"
  (cd "$DEV/downloads/kernel" && apt-get -o APT::Sandbox::User=root download -q "$pkg" >/dev/null) ||
    fail "cannot download $pkg; the apt line: (cd $DEV/downloads/kernel && apt-get download $pkg)"
  local deb tmp kver
  deb=$(ls "$DEV"/downloads/kernel/"$pkg"_*.deb | head -1)
  tmp=$(mktemp -d "$DEV/unpack.XXXXXX")
  dpkg-deb -x "$deb" "$tmp"
  kver=$(ls "$tmp/lib/modules" | head -1)
  mkdir -p "$K/modules"
  local m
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
  rm -rf "$tmp" "$DEV/downloads/kernel"
  echo "$kver $pkg" > "$K/ready"
  say "kernel $kver ready"
}

# A deb-src list of our own: each Debian entry of the machine's sources (the suites of this
# release), as deb-src, with the same URIs and keys.
make_source_list() {
  python3 - "$1" <<'PY'
import glob, os, re, sys
codename = ''
for line in open('/etc/os-release'):
    if line.startswith('VERSION_CODENAME='):
        codename = line.split('=', 1)[1].strip().strip('"')
ours = lambda suite: suite == codename or suite.startswith(codename + '-')
out = []
def stanza(fields):
    if 'deb' not in fields.get('Types', '').split() or fields.get('Enabled', 'yes') == 'no':
        return
    suites = [s for s in fields.get('Suites', '').split() if ours(s)]
    if not suites:
        return
    opts = '[signed-by=%s] ' % fields['Signed-By'] if 'Signed-By' in fields else ''
    for uri in fields.get('URIs', '').split():
        for s in suites:
            out.append('deb-src %s%s %s %s' % (opts, uri, s, fields.get('Components', 'main')))
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    fields, key = {}, None
    for line in open(path).read().splitlines() + ['']:
        if line.startswith('#'):
            continue
        if not line.strip():
            if fields: stanza(fields)
            fields, key = {}, None
        elif line[0].isspace() and key:
            fields[key] += ' ' + line.strip()
        elif ':' in line:
            key, value = line.split(':', 1); fields[key.strip()] = value.strip()
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    if not os.path.exists(path):
        continue
    for line in open(path):
        m = re.match(r'\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)', line)
        if m and ours(m.group(3)):
            out.append('deb-src %s%s %s %s' % (m.group(1) or '', m.group(2), m.group(3), m.group(4).strip()))
if not out:
    sys.exit('the machine has no Debian sources for %s in /etc/apt' % codename)
open(sys.argv[1], 'w').write('\n'.join(out) + '\n')
PY
}

fetch_source() {
  local S=$DEV/src
  [ -f "$S/ready" ] && return 0
  local A=$DEV/apt
  mkdir -p "$A/lists/partial" "$A/cache/archives/partial" "$A/sources.list.d"
  make_source_list "$A/sources.list" || fail "cannot make a deb-src list from /etc/apt"
  local APT=(-o Dir::Etc::SourceList="$A/sources.list" -o Dir::Etc::SourceParts="$A/sources.list.d"
             -o Dir::State::Lists="$A/lists" -o Dir::Cache="$A/cache")
  local line="apt-get ${APT[*]} update && apt-get ${APT[*]} --print-uris source $SRC_PACKAGE"
  say "reading the source indexes (apt lists in $A/lists)"
  apt-get -q "${APT[@]}" update >"$A/update.log" 2>&1 || { cat "$A/update.log" >&2; fail "apt-get update of our deb-src list failed; the apt line: $line"; }
  # Only the upstream tarball is needed; the Debian part may be missing from the archive.
  local uris orig
  uris=$(apt-get -q "${APT[@]}" --print-uris source "$SRC_PACKAGE" 2>"$A/source.log") ||
    { cat "$A/source.log" >&2; fail "source package $SRC_PACKAGE not found; the apt line: $line"; }
  orig=$(printf '%s\n' "$uris" | grep -E "^'[^']*\.orig\.tar\.[a-z0-9]+'" | head -1)
  [ -n "$orig" ] || fail "source package $SRC_PACKAGE lists no upstream tarball; the apt line: $line"
  local uri name hash
  uri=$(printf '%s' "$orig" | cut -d"'" -f2); name=$(printf '%s' "$orig" | awk '{print $2}')
  hash=$(printf '%s' "$orig" | awk '{print $4}')
  mkdir -p "$DEV/downloads"
  if [ ! -f "$DEV/downloads/$name" ]; then
    say "downloading $name"
    /usr/lib/apt/apt-helper -o APT::Sandbox::User=root -q download-file "$uri" "$DEV/downloads/$name.part" "$hash" >/dev/null ||
      fail "cannot download $name; the apt line: $line"
    mv "$DEV/downloads/$name.part" "$DEV/downloads/$name"
  fi
  rm -rf "$S"; mkdir -p "$S"
  # Three folders of the tree: libbinder (and its tests), libbinderthreadstate, servicemanager.
  local top="" strip=0
  tar -tf "$DEV/downloads/$name" > "$S/.listing"
  if ! grep -qx 'libs/binder/' "$S/.listing"; then
    top=$(sed -n '1s|/.*||p' "$S/.listing")/ strip=1
  fi
  rm -f "$S/.listing"
  tar -xf "$DEV/downloads/$name" -C "$S" --strip-components=$strip \
    "${top}libs/binder" "${top}libs/binderthreadstate" "${top}cmds/servicemanager" ||
    fail "$name lacks libs/binder, libs/binderthreadstate or cmds/servicemanager"
  echo "$name" > "$S/ready"
  say "source $name unpacked"
}

fetch_kernel
fetch_source
