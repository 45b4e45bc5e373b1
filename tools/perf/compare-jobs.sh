#!/usr/bin/env bash
# shellcheck disable=SC2016 # the summaries pass awk expressions
# Paired wall times of --jobs 4 and --jobs 1 for two plexa-batch builds, whole programs, in turn
# in each round (old --jobs 4, old --jobs 1, new --jobs 4, new --jobs 1), and the speed-up of four
# jobs (--jobs 1 time / --jobs 4 time of the same round):
#
#   bash tools/perf/compare-jobs.sh OLD NEW CORES ROUNDS FOLDER [OPTIONS...]
#
# CORES is a taskset list of four cores (both job counts run on them); OPTIONS go to every run
# (default --sample-rate 44100). FOLDER's plx folders are removed after each run. Ends with the
# minimum, median and maximum of each time and ratio over the rounds.
set -euo pipefail
old=$1 new=$2 cores=$3 rounds=$4 folder=$5
shift 5
opts=("$@")
[ "${#opts[@]}" -eq 0 ] && opts=(--sample-rate 44100)
times="$(mktemp)"
trap 'rm -f "$times"' EXIT
seconds() {
  local s e
  s=$(date +%s.%N)
  taskset -c "$cores" "$1" --jobs "$2" "${opts[@]}" "$folder" >/dev/null 2>&1 || true
  e=$(date +%s.%N)
  rm -rf "$folder"/plx*
  echo "$e - $s" | bc
}
for _ in $(seq 1 "$rounds"); do
  a4=$(seconds "$old" 4) a1=$(seconds "$old" 1) b4=$(seconds "$new" 4) b1=$(seconds "$new" 1)
  echo "$a4 $a1 $b4 $b1" >>"$times"
  printf 'old: jobs 4 %.3f s, jobs 1 %.3f s, %.2f; new: jobs 4 %.3f s, jobs 1 %.3f s, %.2f\n' \
    "$a4" "$a1" "$(echo "$a1/$a4" | bc -l)" "$b4" "$b1" "$(echo "$b1/$b4" | bc -l)"
done
summary() { # column expression, label
  awk "{ print $1 }" "$times" | sort -g | awk -v label="$2" '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s: %.3f - %.3f, median %.3f\n", label, v[1], v[NR], m }'
}
summary '$1' 'old --jobs 4 (s)'
summary '$2' 'old --jobs 1 (s)'
summary '$2 / $1' 'old --jobs 1 / --jobs 4'
summary '$3' 'new --jobs 4 (s)'
summary '$4' 'new --jobs 1 (s)'
summary '$4 / $3' 'new --jobs 1 / --jobs 4'
summary '$3 / $1' 'new / old, --jobs 4'
