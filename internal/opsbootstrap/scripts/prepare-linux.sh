#!/bin/bash
# Quarrix device preflight on Linux.
#   prepare-linux.sh --check|--prepare RELAY_HTTPS_URL
# --check changes nothing; --prepare may install packages and the loopback
# SSH service that owner access uses.
set -euo pipefail

say() { printf 'Quarrix preflight: %s\n' "$1"; }
die() {
  printf 'Quarrix preflight failed: %s\n' "$1" >&2
  exit 1
}

[ "$#" -eq 2 ] || die "usage: prepare-linux.sh --check|--prepare RELAY_HTTPS_URL"
mode=$1
relay_url=$2
case $mode in
  --check | --prepare) ;;
  *) die "the first argument must be --check or --prepare" ;;
esac

owner_dir=/etc/quarrix-owner-ssh
owner_unit=/etc/systemd/system/quarrix-owner-sshd.service
guard=/usr/sbin/policy-rc.d
guard_marker="# quarrix-preflight temporary start guard"
ssh_units=(ssh.service ssh.socket sshd.service sshd.socket)

# 1. Platform.
[ "$(uname -s)" = Linux ] || die "this preflight is for Linux"
[ "$(uname -m)" = x86_64 ] || die "this preflight is for x86_64 machines"
if [ ! -d /run/systemd/system ] || ! command -v systemctl >/dev/null 2>&1; then
  die "systemd is not running"
fi
[ "$(id -u)" = 0 ] || die "run the preflight as root"

# 2. Dependencies.
package_manager() {
  local pm
  for pm in apt-get dnf yum; do
    if command -v "$pm" >/dev/null 2>&1; then
      printf '%s\n' "$pm"
      return 0
    fi
  done
  return 1
}

package_for() {
  local tool=$1 pm=$2
  case $tool in
    sha256sum | install | realpath) echo coreutils ;;
    runuser) echo util-linux ;;
    useradd) if [ "$pm" = apt-get ]; then echo passwd; else echo shadow-utils; fi ;;
    ss) if [ "$pm" = apt-get ]; then echo iproute2; else echo iproute; fi ;;
    *) echo "$tool" ;;
  esac
}

install_packages() {
  local pm=$1
  shift
  case $pm in
    apt-get)
      DEBIAN_FRONTEND=noninteractive apt-get update
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
      ;;
    *) "$pm" install -y "$@" ;;
  esac
}

real_dir() { [ -d "$1" ] && [ ! -L "$1" ]; }
real_file() { [ -f "$1" ] && [ ! -L "$1" ]; }

ca_bundle_present() {
  [ -s /etc/ssl/certs/ca-certificates.crt ] || [ -s /etc/pki/tls/certs/ca-bundle.crt ]
}

tools=(python3 curl tar gzip sha256sum runuser useradd install realpath ss)
pm=$(package_manager || true)
packages=()
missing_tools=()
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    missing_tools+=("$tool")
    p=$(package_for "$tool" "$pm")
    case " ${packages[*]-} " in
      *" $p "*) ;;
      *) packages+=("$p") ;;
    esac
  fi
done
if ! ca_bundle_present; then
  missing_tools+=(ca-bundle)
  packages+=(ca-certificates)
fi
if [ "${#packages[@]}" -gt 0 ]; then
  [ "$mode" = --prepare ] || die "missing: ${missing_tools[*]}"
  [ -n "$pm" ] || die "missing ${missing_tools[*]} and no package manager to install them"
  say "installing ${packages[*]}"
  install_packages "$pm" "${packages[@]}"
fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is still missing"
done
ca_bundle_present || die "no CA bundle"
python3 -c 'import sys; sys.exit(0 if sys.version_info >= (3, 6) else 1)' ||
  die "python3 3.6 or newer is required"
say "dependencies present"

# 3. Relay.
case $relay_url in
  https://*) ;;
  *) die "the relay URL must begin with https://" ;;
esac
case $relay_url in
  *@* | *\?* | *#*) die "the relay URL must not hold credentials, a query or a fragment" ;;
esac
if ! status=$(curl --silent --output /dev/null --write-out '%{http_code}' --proto =https \
  --tlsv1.2 --connect-timeout 10 --max-time 20 --max-redirs 0 "$relay_url"); then
  die "the relay at $relay_url cannot be reached over TLS"
fi
case $status in
  2?? | 4??) say "relay reachable (HTTP $status)" ;;
  *) die "the relay answered HTTP $status" ;;
esac

# 4. Loopback owner SSH.
ssh_ready() {
  python3 - <<'EOF'
import socket, sys, time
stop = time.monotonic() + 3
try:
    with socket.create_connection(("127.0.0.1", 22), 3) as s:
        data = b""
        while b"\n" not in data and len(data) < 1024:
            left = stop - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            chunk = s.recv(1024 - len(data))
            if not chunk:
                break
            data += chunk
except OSError:
    sys.exit(1)
sys.exit(0 if data.startswith(b"SSH-2.0-") else 1)
EOF
}

port22_in_use() {
  [ -n "$(ss -Htln 'sport = :22')" ]
}

guard_answers_101_for_ssh() {
  local rc=0
  "$guard" ssh start >/dev/null 2>&1 || rc=$?
  [ "$rc" = 101 ]
}

install_openssh_server() {
  local masked=() unit temp_guard=0
  for unit in "${ssh_units[@]}"; do
    if [ "$(systemctl is-enabled "$unit" 2>/dev/null || true)" != masked ]; then
      systemctl mask --runtime "$unit" >/dev/null
      masked+=("$unit")
    fi
  done
  if [ "$pm" = apt-get ]; then
    if [ -e "$guard" ] || [ -L "$guard" ]; then
      guard_answers_101_for_ssh || die "$guard exists and would let ssh start"
    else
      cat >"$guard" <<EOF
#!/bin/sh
$guard_marker
case "\$1" in
  ssh | sshd | ssh.service | ssh.socket | sshd.service | sshd.socket) exit 101 ;;
esac
exit 0
EOF
      chmod 0755 "$guard"
      temp_guard=1
    fi
  fi
  local rc=0
  install_packages "$pm" openssh-server || rc=$?
  if [ "$temp_guard" = 1 ] && grep -qxF "$guard_marker" "$guard"; then
    rm -f "$guard"
  fi
  for unit in "${masked[@]+"${masked[@]}"}"; do
    systemctl unmask --runtime "$unit" >/dev/null || true
  done
  for unit in "${ssh_units[@]}"; do
    if [ "$(systemctl is-enabled "$unit" 2>/dev/null || true)" != masked ]; then
      systemctl disable "$unit" >/dev/null 2>&1 || true
    fi
  done
  [ "$rc" = 0 ] || die "installing openssh-server failed"
}

sshd_path() {
  command -v sshd 2>/dev/null || { [ -x /usr/sbin/sshd ] && echo /usr/sbin/sshd; }
}

write_owner_config() {
  real_dir "$owner_dir" || die "$owner_dir is not a real directory"
  ssh-keygen -q -t ed25519 -N '' -C quarrix-owner-ssh -f "$owner_dir/ssh_host_ed25519_key"
  local config="$owner_dir/sshd_config"
  (
    umask 077
    cat >"$config" <<EOF
Port 22
ListenAddress 127.0.0.1
HostKey $owner_dir/ssh_host_ed25519_key
PidFile /run/quarrix-owner-sshd.pid
AuthorizedKeysFile /root/.ssh/authorized_keys
AllowUsers root
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
ChallengeResponseAuthentication no
UsePAM yes
AllowTcpForwarding local
GatewayPorts no
X11Forwarding no
Subsystem sftp internal-sftp
EOF
  )
  chmod 0600 "$config"
  real_file "$config" || die "$config is not a regular file"
}

if ssh_ready; then
  say "loopback SSH is ready; its configuration is left alone"
else
  [ "$mode" = --prepare ] || die "no SSH service answers on 127.0.0.1:22"
  port22_in_use && die "port 22 is in use by something that is not an SSH service"
  if [ -z "$(sshd_path)" ]; then
    [ -n "$pm" ] || die "no sshd and no package manager to install it"
    say "installing openssh-server without starting it"
    install_openssh_server
  fi
  sshd=$(sshd_path)
  [ -n "$sshd" ] || die "sshd is still missing"
  if [ ! -e "$owner_dir" ] && [ ! -L "$owner_dir" ]; then
    mkdir -m 0700 "$owner_dir"
    write_owner_config
  fi
  real_dir "$owner_dir" || die "$owner_dir is not a real directory"
  real_file "$owner_dir/sshd_config" || die "$owner_dir/sshd_config is not a regular file"
  install -d -m 0755 /run/sshd
  "$sshd" -t -f "$owner_dir/sshd_config" || die "the owner SSH configuration does not test clean"
  if [ ! -e "$owner_unit" ] && [ ! -L "$owner_unit" ]; then
    cat >"$owner_unit" <<EOF
[Unit]
Description=Quarrix loopback owner SSH
After=network.target

[Service]
Type=simple
RuntimeDirectory=quarrix-owner-ssh
ExecStartPre=/usr/bin/install -d -m 0755 /run/sshd
ExecStart=$sshd -D -e -f $owner_dir/sshd_config
Restart=on-failure
RestartSec=3

[Install]
WantedBy=multi-user.target
EOF
    chmod 0644 "$owner_unit"
  fi
  systemctl daemon-reload
  systemctl enable --now quarrix-owner-sshd.service
  ready=0
  for _ in 1 2 3; do
    if ssh_ready; then
      ready=1
      break
    fi
    sleep 1
  done
  [ "$ready" = 1 ] || die "the loopback owner SSH service did not start"
  say "loopback owner SSH started"
fi

# 6. Existing identity.
if [ -e /var/lib/quarrix-agent/state.json ]; then
  say "an endpoint identity exists and is kept"
else
  say "no endpoint identity yet; the installer creates one"
fi
