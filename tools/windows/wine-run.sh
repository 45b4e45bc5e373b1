#!/usr/bin/env bash
# Runs a Windows program under wine for the build and the tests. When many start at once, wine
# now and then fails to start the program at all: it exits at once with an error code and prints
# nothing. Only such a start is tried again, twice at most; a program that ran and failed, or that
# printed anything, fails as it did.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine

out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err" "$out.retries"' EXIT

for attempt in 1 2 3; do
  start="$(date +%s%N)"
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$elapsed_ms" -ge 1000 ] || [ "$attempt" -eq 3 ]; then
    break
  fi
  echo "wine-run: the program did not start (exit $status after $elapsed_ms ms, no output); starting it again" >>"$out.retries"
done

cat "$out"
if [ -f "$out.retries" ]; then
  cat "$out.retries" >&2
  rm -f "$out.retries"
fi
cat "$err" >&2
exit "$status"
