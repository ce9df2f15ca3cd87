#!/bin/sh
# Makes a device of the test's own in the mount namespace `unshare -m` gave
# this shell, then holds it for `nsenter` until killed: /etc and /usr/local
# are overlays whose changes land in DEVICE_DIR; /var/lib, /run and /root
# are folders of DEVICE_DIR; the trust file holds only the test's
# authorities. Nothing done on the device reaches the machine's own folders.
# DEVICE_DIR/ready appears once the device is made.
#   enter-device.sh DEVICE_DIR
set -eu
dev=$1

for top in etc usr-local; do
  mkdir -p "$dev/$top" "$dev/.work-$top"
done
mkdir -p "$dev/var-lib" "$dev/run" "$dev/root"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dev/etc,workdir=$dev/.work-etc" /etc
mount -t overlay overlay \
  -o "lowerdir=/usr/local,upperdir=$dev/usr-local,workdir=$dev/.work-usr-local" /usr/local
mount --bind "$dev/var-lib" /var/lib
mount --bind "$dev/run" /run
mount --bind "$dev/root" /root
chmod 0700 /root
mkdir -p /run/systemd/system /etc/ssl/certs
cat "$dev/trust.pem" >/etc/ssl/certs/ca-certificates.crt

: >"$dev/ready"
exec sleep infinity
