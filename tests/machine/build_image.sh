#!/usr/bin/env bash
# The machine test's guest: a Debian 12 root file system built with mmdebstrap from this
# machine's own apt sources, with systemd as PID 1, dbus, logind, openssh-server, Debian's
# kernel and the package's runtime dependencies, so that the .deb installs in the guest with no
# network. The guest takes the address 10.0.2.15 on QEMU's user network and lets root in with
# an ssh key made for it.
#
# Usage: build_image.sh PATH/torvo-agent_VERSION_ARCH.deb CACHE_FOLDER
# Prints the image's folder: rootfs.img (raw ext4, labelled "root"), vmlinuz, initrd.img, key
# and key.pub (the client's ssh key). The folder is named after a hash of this script and of
# the package list, so a second run on the same machine finds it at once; older images in the
# cache folder are removed when a new one is made. Needs root.
set -euo pipefail

if [ $# -ne 2 ] || [ ! -f "$1" ]; then
  echo "usage: $0 PATH/torvo-agent_VERSION_ARCH.deb CACHE_FOLDER" >&2
  exit 2
fi
deb=$1
cache=$2
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
for tool in mmdebstrap mkfs.ext4 ssh-keygen flock; do
  command -v "$tool" >/dev/null || { echo "build_image: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# What the guest needs besides the package: the init system and logind, a system bus, device
# management, the ssh server the test drives it through, a kernel with its initramfs, and the
# tools the agent runs. The package's own Depends, without versions, complete the list.
packages=(systemd systemd-sysv dbus udev openssh-server linux-image-amd64 initramfs-tools
  kmod iproute2 ethtool)
depends=$(dpkg-deb -f "$deb" Depends)
while read -r name; do
  [ -n "$name" ] && packages+=("$name")
done < <(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g')
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

key=$( { cat "$0"; printf '%s\n' "${packages[@]}"; } | sha256sum | cut -c1-16)
image="$cache/$key"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi

work=$(mktemp -d "$cache/build-XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"
echo "build_image: building the guest image with ${packages[*]}" >&2
# Documentation, manual pages and translations are left out: the guest is only driven over ssh.
mmdebstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  bookworm "$root" "$sources" >"$work/mmdebstrap.log" 2>&1 || {
  tail -n 30 "$work/mmdebstrap.log" >&2
  echo "build_image: mmdebstrap failed" >&2
  exit 1
}

out="$work/image"
mkdir "$out"
cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
cp "$root"/boot/initrd.img-* "$out/initrd.img"
ssh-keygen -q -t ed25519 -N '' -C torvo-machine-test -f "$out/key"

echo torvo-guest >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\ttorvo-guest\n' >"$root/etc/hosts"
echo 'LABEL=root / ext4 defaults 0 1' >"$root/etc/fstab"
install -d -m 700 "$root/root/.ssh"
install -m 600 "$out/key.pub" "$root/root/.ssh/authorized_keys"
# A fixed address on QEMU's user network: no DHCP wait at boot.
mkdir -p "$root/etc/systemd/network"
printf '[Match]\nName=en* eth*\n\n[Network]\nAddress=10.0.2.15/24\nGateway=10.0.2.2\n' \
  >"$root/etc/systemd/network/10-guest.network"
systemctl --root="$root" enable systemd-networkd.service >/dev/null 2>&1
# Nothing the test does not ask for runs on a schedule of its own.
systemctl --root="$root" mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
  fstrim.timer systemd-networkd-wait-online.service >/dev/null 2>&1
# The test boots it with QEMU's copy-on-write snapshot, so the image stays as built.
mkfs.ext4 -q -L root -d "$root" "$out/rootfs.img" 2G >&2
touch "$out/ready"

find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "build-*" -exec rm -rf {} +
mv "$out" "$image"
echo "build_image: image ready in $image" >&2
echo "$image"
