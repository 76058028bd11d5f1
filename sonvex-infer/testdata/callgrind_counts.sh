#!/usr/bin/env bash
# Instruction counts from callgrind per run of the two synthetic graphs (the
# embedded models' operator mix and sizes), in the baseline and the 256-bit
# build. Unlike wall-clock times they do not depend on the machine's load.
#
#   callgrind_counts.sh [BUILD_DIR]           print the counts
#   callgrind_counts.sh --check [BUILD_DIR]   also compare with callgrind_baseline.txt
#                                             (fails beyond +-3 %)
#   callgrind_counts.sh --list                the names of the rows, one per line
#   … [BUILD_DIR] NAME...                     only the named rows (ctest runs one row
#                                             per test, so they spread over the cores)
#   callgrind_counts.sh --update [BUILD_DIR]  write the counts into the baseline
#
# bench_infer must be an -O2 -g build (RelWithDebInfo, the default).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MODE=print
case ${1:-} in
  --check) MODE=check; shift ;;
  --update) MODE=update; shift ;;
  --list) MODE=list; shift ;;
esac
BUILD=${1:-$HERE/../../build}
BASELINE=$HERE/callgrind_baseline.txt
ITERATIONS=20
TOLERANCE_PERCENT=3

# name, benchmark (BM_RunFixed/build/graph); one warm-up run precedes the timed ones.
ROWS=(
  "denoiser_like_baseline BM_RunFixed/0/0"
  "denoiser_like_wide BM_RunFixed/1/0"
  "echo_like_baseline BM_RunFixed/0/1"
  "echo_like_wide BM_RunFixed/1/1"
)

if [[ $MODE == list ]]; then
  for row in "${ROWS[@]}"; do echo "${row%% *}"; done
  exit 0
fi
# Names after the build folder pick rows.
shift || true
if (($# > 0)); then
  picked=()
  for row in "${ROWS[@]}"; do
    for want in "$@"; do [[ ${row%% *} == "$want" ]] && picked+=("$row"); done
  done
  ((${#picked[@]} == $#)) || { echo "unknown row among: $*" >&2; exit 2; }
  ROWS=("${picked[@]}")
fi

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
[[ -x $BUILD/bin/bench_infer ]] || { echo "no $BUILD/bin/bench_infer; build it first" >&2; exit 2; }
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

count_row() {
  local name=$1 bench=$2 total
  SONVEX_BENCH_ITERATIONS=$ITERATIONS valgrind --tool=callgrind --callgrind-out-file="$OUT/$name.out" \
    --toggle-collect='sonvex_infer::Session::run(*' "$BUILD/bin/bench_infer" \
    --benchmark_filter="^$bench/" >"$OUT/$name.log" 2>&1 || { cat "$OUT/$name.log" >&2; return 1; }
  grep -q "^$bench/iterations:$ITERATIONS" "$OUT/$name.log" || { echo "$name: did not run" >&2; return 1; }
  total=$(awk '/^summary:/ {print $2}' "$OUT/$name.out")
  echo $(((total + (ITERATIONS + 1) / 2) / (ITERATIONS + 1))) >"$OUT/$name.count"
}

jobs_max=${CALLGRIND_JOBS:-$(nproc)}
for row in "${ROWS[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  # shellcheck disable=SC2086
  count_row $row &
done
wait

status=0
lines=()
for row in "${ROWS[@]}"; do
  read -r name _ <<<"$row"
  [[ -s $OUT/$name.count ]] || { echo "$name: counting failed" >&2; exit 2; }
  per_run=$(<"$OUT/$name.count")
  line=$(printf '%-24s %10d' "$name" "$per_run")
  lines+=("$(printf '%-24s %10d' "$name" "$per_run")")
  if [[ $MODE == check ]]; then
    base=$(awk -v n="$name" '$1 == n {print $2}' "$BASELINE")
    if [[ -z $base ]]; then
      line+="  (no baseline)"
      status=1
    else
      delta=$(awk -v a="$per_run" -v b="$base" 'BEGIN {printf "%+.2f", (a - b) * 100 / b}')
      line+=$(printf '  baseline %10d  %s %%' "$base" "$delta")
      if awk -v d="$delta" -v t="$TOLERANCE_PERCENT" 'BEGIN {exit !(d > t || d < -t)}'; then
        line+="  OUT OF TOLERANCE"
        status=1
      fi
    fi
  fi
  echo "$line"
done

if [[ $MODE == update ]]; then
  # Rewrites the named rows in place; comments and the other rows stay.
  printf '%s\n' "${lines[@]}" | awk '
    NR == FNR { count[$1] = $2; order[++n] = $1; next }
    /^[a-z_]+ +[0-9]+$/ && ($1 in count) { printf "%-24s %10d\n", $1, count[$1]; seen[$1] = 1; next }
    { print }
    END { for (i = 1; i <= n; ++i) if (!(order[i] in seen)) printf "%-24s %10d\n", order[i], count[order[i]] }
  ' - "$BASELINE" >"$OUT/baseline" && cp "$OUT/baseline" "$BASELINE"
  echo "updated $BASELINE"
fi
if [[ $MODE == check && $status -ne 0 ]]; then
  echo "instruction counts left the baseline; if the change is meant, run $0 --update" >&2
fi
exit $status
