#!/usr/bin/env bash
# A one-node SLURM cluster on this machine, for trying the workflow's SLURM
# profile: munged, slurmctld and slurmd on localhost, every file (key,
# configuration, state, logs, sockets) in one folder, nothing under /etc.
#
#   workflow/slurm/cluster.sh start DIR   start it; prints `export SLURM_CONF=DIR/slurm.conf`
#   workflow/slurm/cluster.sh stop DIR    stop what `start` started (by the pids it recorded)
#
# `start` exits 0 once the node accepts a job, or 1 with the reason (the
# daemons' own messages) when the cluster cannot start here.
set -uo pipefail

action=${1:-}
dir=${2:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export SLURM_CONF="$dir/slurm.conf"

stop() {
  for name in slurmd slurmctld munged; do
    if [ -f "$dir/$name.pid" ]; then
      pid=$(cat "$dir/$name.pid")
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      fi
      rm -f "$dir/$name.pid"
    fi
  done
}

fail() {
  echo "SLURM could not start: $1" >&2
  for log in munged.log slurmctld.log slurmd.log; do
    if [ -s "$dir/$log" ]; then
      echo "--- last lines of $log" >&2
      tail -n 15 "$dir/$log" >&2
    fi
  done
  stop
  exit 1
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi
[ "$action" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

for cmd in munged slurmctld slurmd sbatch sinfo; do
  command -v "$cmd" >/dev/null 2>&1 || fail "$cmd is not installed (Debian packages munge, slurm-wlm)"
done
[ "$(id -u)" -eq 0 ] || fail "the daemons must run as root here (SlurmUser=root), and this is user $(id -un)"

host=$(hostname -s)
cpus=$(nproc)
mkdir -p "$dir/state" "$dir/spool"
# Ports away from the standard 6817/6818, so a real installation is left alone.
ctld_port=${QVX_SLURMCTLD_PORT:-16817}
slurmd_port=${QVX_SLURMD_PORT:-16818}

if [ ! -s "$dir/munge.key" ]; then
  dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none || fail "cannot write the munge key"
fi
chmod 600 "$dir/munge.key"
munged --force --key-file="$dir/munge.key" --socket="$dir/munge.socket" --pid-file="$dir/munged.pid" \
  --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" >>"$dir/munged.log" 2>&1 ||
  fail "munged did not start"

cat >"$SLURM_CONF" <<CONF
ClusterName=quorvex
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$dir/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/backfill
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
SlurmdTimeout=30
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=4000 State=UNKNOWN
PartitionName=quorvex Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -i -f "$SLURM_CONF" >>"$dir/slurmctld.log" 2>&1 || fail "slurmctld did not start"
slurmd -f "$SLURM_CONF" >>"$dir/slurmd.log" 2>&1 || fail "slurmd did not start"

# The node is up once sinfo shows it idle (or mixed/allocated).
for _ in $(seq 1 60); do
  state=$(sinfo -h -N -o '%T' 2>/dev/null | head -1)
  case "$state" in
    idle* | mixed* | alloc*) echo "export SLURM_CONF=$SLURM_CONF"; exit 0 ;;
  esac
  sleep 0.5
done
fail "the node did not come up within 30 seconds (sinfo: '${state:-no answer}')"
