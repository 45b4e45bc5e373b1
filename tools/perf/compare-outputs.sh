#!/usr/bin/env bash
# Runs two plexa-batch builds over copies of one folder with the same options and says whether
# their outputs (byte for byte), console texts and run logs (apart from times) are the same:
#
#   bash tools/perf/compare-outputs.sh OLD NEW FOLDER [OPTIONS...]
set -uo pipefail
old=$1 new=$2 src=$3
shift 3
w="$(mktemp -d)"
trap 'rm -rf "$w"' EXIT
mkdir -p "$w/a" "$w/b"
cp -a "$src" "$w/a/t"
cp -a "$src" "$w/b/t"
"$old" "$@" "$w/a/t" >"$w/a.out" 2>&1; ea=$?
"$new" "$@" "$w/b/t" >"$w/b.out" 2>&1; eb=$?
norm() { sed -e "s#$w/[ab]#DIR#g" -e '/^Started:/d' -e '/^Finished:/d' -e '/plx log /d' "$1"; }
texts=same; outputs=same; logs=same
diff <(norm "$w/a.out") <(norm "$w/b.out") >/dev/null || texts=DIFFERENT
(cd "$w/a/t" && find . -path '*/plx*' -type f ! -name 'plx log *' | sort) >"$w/la"
(cd "$w/b/t" && find . -path '*/plx*' -type f ! -name 'plx log *' | sort) >"$w/lb"
cmp -s "$w/la" "$w/lb" || outputs=DIFFERENT
while read -r f; do cmp -s "$w/a/t/$f" "$w/b/t/$f" || { outputs=DIFFERENT; echo "differs: $f"; }; done <"$w/la"
la=$(find "$w/a/t" -path '*/plx*' -name 'plx log *' | head -1)
lb=$(find "$w/b/t" -path '*/plx*' -name 'plx log *' | head -1)
if [ -n "$la$lb" ]; then
  diff <(norm "$la") <(norm "$lb") >/dev/null 2>&1 || logs=DIFFERENT
fi
echo "[$*] exit $ea/$eb, texts $texts, outputs $outputs ($(wc -l <"$w/la") files), logs $logs"
