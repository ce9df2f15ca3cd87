#!/bin/bash
# The test package's foundation: the agent account and its state folder, the
# programs, the first identity and the agent unit.
#   install-linux-foundation.sh --package DIR --subject NAME
set -euo pipefail
if [ "$#" -ne 4 ] || [ "$1" != --package ] || [ "$3" != --subject ]; then
  echo "usage: install-linux-foundation.sh --package DIR --subject NAME" >&2
  exit 2
fi
package=$2
subject=$4
state=/var/lib/quarrix-agent

useradd --system --no-create-home --shell /usr/sbin/nologin quarrix-agent
install -d -m 0700 -o quarrix-agent -g quarrix-agent "$state"
install -D -m 0755 "$package/quarrix-agent" /usr/local/bin/quarrix-agent
install -D -m 0755 "$package/quarrix-sessiond" /usr/local/libexec/quarrix-sessiond
runuser -u quarrix-agent -- /usr/local/bin/quarrix-agent init --subject "$subject" \
  --namespace fleet --state "$state/state.json" --key-dir "$state/keys" --key-store file
install -d -m 0755 /etc/systemd/system
install -m 0644 "$package/quarrix-agent-portable.service" \
  /etc/systemd/system/quarrix-agent.service
