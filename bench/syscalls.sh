#!/usr/bin/env bash
# Futex calls and context switches per call of each hot-path case: the case run N times under
# strace -f -c and perf stat, less the same script run 0 times, divided by N.
#   bench/syscalls.sh [N]            (PYTHONPATH / NUVRO_BENCH_MODULE_DIR as for hot_path.py)
set -euo pipefail
cd "$(dirname "$0")"
N=${1:-2000}
CASES=("native pass-through, blocking" "native pass-through, awaited" "native python, blocking"
       "native python, awaited" "awaited call, suspending" "plain future from a thread" "agent turn, one by one")
futex() { strace -f -c -e trace=futex -o /tmp/nuvro-strace.$$ python3 hot_path.py --only "$1" --calls "$2" >/dev/null
          awk '$NF=="futex"{print $4}' /tmp/nuvro-strace.$$; }
cs() { perf stat -x, -e context-switches python3 hot_path.py --only "$1" --calls "$2" 2>&1 >/dev/null |
       awk -F, '/context-switches/{print $1}'; }
printf "%-34s %12s %12s\n" case "futex/call" "ctxsw/call"
for c in "${CASES[@]}"; do
  f0=$(futex "$c" 0); f1=$(futex "$c" "$N")
  s0=$(cs "$c" 0); s1=$(cs "$c" "$N")
  awk -v c="$c" -v f0="${f0:-0}" -v f1="${f1:-0}" -v s0="${s0:-0}" -v s1="${s1:-0}" -v n="$N" \
    'BEGIN{printf "%-34s %12.2f %12.2f\n", c, (f1-f0)/n, (s1-s0)/n}'
done
rm -f /tmp/nuvro-strace.$$
