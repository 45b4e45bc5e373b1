#!/usr/bin/env bash
# Paired wall times of two plexa-batch builds and a script of peers doing the same job, whole
# programs, in turn in each round:
#
#   bash tools/perf/compare-peers.sh OLD NEW CORES JOBS ROUNDS MODE FOLDER
#
# OLD and NEW are plexa-batch executables, CORES a taskset list (one core per job), MODE one of
#   check   defaults against each file checked by "flac -t" or "sox FILE -n stats", then cp
#   rate16  --sample-rate 44100 --bit-depth 16 against "sox -D IN -b 16 OUT rate -v 44100"
#   norm    --normalise -1 against "sox --norm=-1 IN OUT"
#   rate    --sample-rate 44100 against "sox -D IN OUT rate -v 44100"
# The peers run JOBS at a time under xargs -P and end with sync (plexa-batch syncs each output).
# FOLDER's plx folders are removed after each run.
set -euo pipefail
old=$1 new=$2 cores=$3 jobs=$4 rounds=$5 mode=$6 folder=$7
case $mode in
  check) opts=(); cmd='case "$1" in *.flac) flac -t -s "$1" ;; *) sox "$1" -n stats 2>/dev/null ;; esac && cp "$1" "$0"/' ;;
  rate16) opts=(--sample-rate 44100 --bit-depth 16); cmd='sox -D "$1" -b 16 "$0/${1##*/}" rate -v 44100' ;;
  norm) opts=(--normalise -1); cmd='sox --norm=-1 "$1" "$0/${1##*/}"' ;;
  rate) opts=(--sample-rate 44100); cmd='sox -D "$1" "$0/${1##*/}" rate -v 44100' ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc; }
peer() {
  find "$folder" -maxdepth 1 -type f \( -name '*.wav' -o -name '*.flac' \) -print0 \
    | taskset -c "$cores" xargs -0 -n 1 -P "$jobs" sh -c "$cmd" "$out" && sync
}
for _ in $(seq 1 "$rounds"); do
  a=$(seconds taskset -c "$cores" "$old" --jobs "$jobs" "${opts[@]}" "$folder"); rm -rf "$folder"/plx*
  b=$(seconds taskset -c "$cores" "$new" --jobs "$jobs" "${opts[@]}" "$folder"); rm -rf "$folder"/plx*
  c=$(seconds peer); rm -rf "${out:?}"/*
  printf '%s, %s jobs: old %.2f s, new %.2f s, peer %.2f s; old/peer %.2f, new/peer %.2f\n' \
    "$mode" "$jobs" "$a" "$b" "$c" "$(echo "$a/$c" | bc -l)" "$(echo "$b/$c" | bc -l)"
done
