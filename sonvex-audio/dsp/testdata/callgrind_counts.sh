#!/usr/bin/env bash
# Instruction counts from callgrind: per 480-sample mono frame of the processing chain
# and of its stages, and per 20 ms phone packet of the whole audio thread (Opus
# decoding, conversion to 48 kHz, the chain, the hand-off to the output thread).
# Unlike wall-clock times they do not depend on the load of the machine, so they
# compare changes.
#
#   callgrind_counts.sh [BUILD_DIR]           print the counts
#   callgrind_counts.sh --check [BUILD_DIR]   also compare with callgrind_baseline.txt
#                                             (fails beyond +-3 %)
#   callgrind_counts.sh --list                the names of the rows, one per line
#   … [BUILD_DIR] NAME...                     only the named rows (ctest runs one row
#                                             per test, so they spread over the cores)
#   callgrind_counts.sh --update [BUILD_DIR]  write the counts into the baseline, after a
#                                             change that moves them on purpose
#
# The benchmark programs must be an -O2 -g build (RelWithDebInfo, the default).
# ./dev test runs --check as the ctest test callgrind-counts.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MODE=print
case ${1:-} in
  --check) MODE=check; shift ;;
  --update) MODE=update; shift ;;
  --list) MODE=list; shift ;;
esac
BUILD=${1:-$HERE/../../../build}
BASELINE=$HERE/callgrind_baseline.txt
ITERATIONS=300  # for the programs that read SONVEX_BENCH_ITERATIONS; a few hundred calls give the per-call figure of thousands
TOLERANCE_PERCENT=3

# name, benchmark program, benchmark, calls besides the timed iterations (warm-up,
# set-up), function whose calls are counted (callgrind toggles on every entry and exit
# of a matching function, so each pattern names one function; it counts only the
# thread that calls it).
ROWS=(
  "chain_classic bench_audio BM_ChainClassic 200 sonvex_audio::dsp::AudioDsp::process(*"
  "chain_all_off bench_audio BM_ChainAllOff 200 sonvex_audio::dsp::AudioDsp::process(*"
  "agc bench_audio BM_Agc 200 sonvex_audio::dsp::Agc::process(*"
  "vad bench_audio BM_Vad 200 sonvex_audio::dsp::VadGate::process(*"
  "dereverb bench_audio BM_Dereverb 200 sonvex_audio::dsp::Dereverb::process(*"
  "equalizer bench_audio BM_Equalizer 200 sonvex_audio::dsp::Equalizer::process(*"
  "amplifier bench_audio BM_Amplifier 200 sonvex_audio::dsp::amplify(*"
  "spectral_subtraction bench_audio BM_SpectralSubtraction 200 sonvex_audio::dsp::SpectralSubtractor::process(*"
  # The neural engines per hop, with the baseline kernels (the counts of the
  # 256-bit ones depend on the processor).
  "silvane bench_audio BM_Silvane/0 200 sonvex_audio::dsp::SilvaneModel::process(*"
  "band_suppressor bench_audio BM_BandSuppressor/0 200 sonvex_audio::dsp::BandSuppressor::process_frame(*"
  "soft_clip bench_audio BM_SoftClip 200 sonvex_audio::dsp::soft_clip(std::span*"
  "level_bars bench_audio BM_LevelBars 200 sonvex_audio::dsp::update_bars(*"
  "echo_canceller bench_audio BM_EchoCanceller 200 sonvex_audio::dsp::EchoCanceller::process(*"
  # Its adaptive filter and suppressor alone (the hop without the transforms).
  "echo_filter bench_audio BM_EchoCanceller 200 sonvex_audio::dsp::EchoFilter::process(*"
  # The stream's marker and the five packets of the jitter buffer's start-up hold.
  "audio_thread_per_packet bench_core BM_AudioThreadPerPacket 6 sonvex_core::voice::detail::AudioPipeline::handle(*"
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
for program in bench_audio bench_core; do
  [[ -x $BUILD/bin/$program ]] || { echo "no $BUILD/bin/$program; build it first" >&2; exit 2; }
done

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# Counts one row into $OUT/NAME.count (instructions per call), or fails.
count_row() {
  local name=$1 program=$2 bench=$3 extra=$4 toggle=$5 total timed calls
  SONVEX_BENCH_ITERATIONS=$ITERATIONS valgrind --tool=callgrind --callgrind-out-file="$OUT/$name.out" \
    --toggle-collect="$toggle" "$BUILD/bin/$program" --benchmark_filter="^$bench/" \
    >"$OUT/$name.log" 2>&1 || { cat "$OUT/$name.log" >&2; return 1; }
  total=$(awk '/^summary:/ {print $2}' "$OUT/$name.out")
  # The timed iterations, as the benchmark's name reports them ("BM_x/iterations:1000").
  timed=$(grep -o "^$bench/iterations:[0-9]*" "$OUT/$name.log" | head -n 1 | cut -d: -f2)
  [[ -n $total && -n $timed ]] || { echo "$name: no count in the callgrind run" >&2; return 1; }
  calls=$((timed + extra))
  echo $(((total + calls / 2) / calls)) >"$OUT/$name.count"
}

# Valgrind runs a program some fifty times slower, so the rows run side by side
# (CALLGRIND_JOBS at a time, by default one per processor).
jobs_max=${CALLGRIND_JOBS:-$(nproc)}
for row in "${ROWS[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  # shellcheck disable=SC2086
  count_row $row &
done
wait

status=0
updates=()
for row in "${ROWS[@]}"; do
  read -r name _ <<<"$row"
  [[ -s $OUT/$name.count ]] || { echo "$name: counting failed" >&2; exit 2; }
  per_call=$(<"$OUT/$name.count")
  line=$(printf '%-24s %10d' "$name" "$per_call")
  base=$(awk -v n="$name" '$1 == n {print $2}' "$BASELINE")
  if [[ $MODE == check ]]; then
    if [[ -z $base ]]; then
      line+="  (no baseline)"
      status=1
    else
      delta=$(awk -v a="$per_call" -v b="$base" 'BEGIN {printf "%+.2f", (a - b) * 100 / b}')
      line+=$(printf '  baseline %10d  %s %%' "$base" "$delta")
      if awk -v d="$delta" -v t="$TOLERANCE_PERCENT" 'BEGIN {exit !(d > t || d < -t)}'; then
        line+="  OUT OF TOLERANCE"
        status=1
      fi
    fi
  fi
  updates+=("$name $per_call")
  echo "$line"
done

if [[ $MODE == update ]]; then
  # Rewrites the counts in place; comments stay, new rows are appended.
  printf '%s\n' "${updates[@]}" | awk '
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
