#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the test of kest_import()
# through future.batchtools: munge and Slurm's two daemons, all in a folder
# of their own (configuration, keys, sockets, state, logs), so that nothing
# of the machine's own Slurm or munge is touched.
#
#   tools/slurm-local.sh start DIR   starts the cluster; prints the line
#                                    SLURM_CONF=DIR/slurm.conf to export
#   tools/slurm-local.sh stop DIR    stops the daemons it started there
#
# It needs Debian's slurm-wlm and munge and to run as root (the daemons run
# as root, with proctrack/linuxproc and task/none, which need no cgroups).
# It exits with status 2, and says why, where the cluster cannot start.
set -uo pipefail

# What a caller preloads (the sanitizer runtimes of a test run) has no place
# in the system's tools and daemons started here: the jobs get their own
# environment from the submitting process.
if [ -n "${LD_PRELOAD:-}" ]; then
  exec env -u LD_PRELOAD bash "$0" "$@"
fi

action=${1:-}
dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 64; }

cannot() { echo "slurm-local: $*" >&2; exit 2; }

stop_cluster() {
  # The daemons' own pid files name what this script started, and only that.
  for daemon in slurmd slurmctld munged; do
    pidfile="$dir/$daemon.pid"
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
  done
}

if [ "$action" = stop ]; then
  stop_cluster
  exit 0
fi
[ "$action" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 64; }

[ "$(id -u)" -eq 0 ] || cannot "the daemons need root, and this is $(id -un)"
for tool in munged slurmctld slurmd sinfo; do
  command -v "$tool" >/dev/null 2>&1 || cannot "$tool is not installed (Debian: slurm-wlm, munge)"
done

mkdir -p "$dir/state" "$dir/spool" || cannot "cannot make $dir"
dir=$(cd "$dir" && pwd)
node=$(hostname -s)
# Ports from the process id, so that two test runs on one machine differ.
port=$((20000 + ($$ % 20000) * 2))

dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
chmod 600 "$dir/munge.key"
munged --force --key-file="$dir/munge.key" --socket="$dir/munge.socket" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge.seed" \
  || cannot "munged did not start: $(tail -n 3 "$dir/munged.log" 2>/dev/null)"

cat > "$dir/slurm.conf" <<CONF
ClusterName=kesttest
SlurmctldHost=$node
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$dir/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
PlugStackConfig=$dir/plugstack.conf
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$node CPUs=$(nproc) RealMemory=2048 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
: > "$dir/plugstack.conf"
export SLURM_CONF="$dir/slurm.conf"

slurmctld -f "$SLURM_CONF" -i || { stop_cluster; cannot "slurmctld did not start: $(tail -n 3 "$dir/slurmctld.log" 2>/dev/null)"; }
slurmd -f "$SLURM_CONF" -N "$node" || { stop_cluster; cannot "slurmd did not start: $(tail -n 3 "$dir/slurmd.log" 2>/dev/null)"; }
for _ in $(seq 60); do
  state=$(sinfo -h -N -o "%T" 2>/dev/null | head -n 1)
  if [ "$state" = idle ]; then
    echo "SLURM_CONF=$SLURM_CONF"
    exit 0
  fi
  sleep 0.5
done
stop_cluster
cannot "the node did not become idle (state: ${state:-none}); $(tail -n 3 "$dir/slurmctld.log" 2>/dev/null)"
