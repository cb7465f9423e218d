#!/bin/sh
# Runs inside the VM, in the device world's root (the chroot of vm/init or vm/uml-init): starts
# the platform's servicemanager as the context manager of /dev/binder, then the run's command
# (command.sh, written by the runner).
# usage: job.sh RUN_DIR SERVICEMANAGER
RUN=$1 SM=$2
# HOME: a folder of the run's own (the root's /root may not be readable by the host user that runs
# the VM).
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home TMPDIR=/tmp LANG=C.UTF-8
mkdir -p "$HOME"
step() { echo "vt-step: $* (at $(cut -d" " -f1 /proc/uptime) s)" > /dev/console; }
step "servicemanager"
# Restarted when it dies, as init restarts it on a device.
(
  while :; do
    "$SM" /dev/binder >> "$RUN/servicemanager.log" 2>&1
    echo "servicemanager ended with status $?" >> "$RUN/servicemanager.log"
    sleep 0.1
  done
) &
# It is the context manager once its process owns the node of handle 0 (address 0 in debugfs).
i=0
until grep -qs '^  node [0-9]*: u0000000000000000 c0000000000000000' /sys/kernel/debug/binder/proc/*; do
  i=$((i + 1))
  if [ $i -gt ${VT_SM_WAIT:-300} ]; then
    step "failed: servicemanager did not become the context manager in 30 s"
    cat "$RUN/servicemanager.log" /sys/kernel/debug/binder/state > /dev/console
    exit 125
  fi
  sleep 0.1
done
step "command"
exec /bin/bash "$RUN/command.sh"  # written with bash quoting
