#!/usr/bin/env bash
# Instruction counts per 480-sample mono frame of the processing chain and its
# stages, from callgrind: unlike wall-clock time they do not depend on the load
# of the machine, so they compare changes.
#
#   callgrind_counts.sh [BUILD_DIR]          print the counts
#   callgrind_counts.sh --check [BUILD_DIR]  also compare with callgrind_baseline.txt
#                                            (fails beyond +-3 %)
#
# The benchmark program must be an -O2 -g build (RelWithDebInfo, the default).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CHECK=0
if [[ ${1:-} == --check ]]; then CHECK=1; shift; fi
BUILD=${1:-$HERE/../../../build}
BENCH=$BUILD/bin/bench_audio
BASELINE=$HERE/callgrind_baseline.txt
ITERATIONS=1000
WARM_UP=200  # kWarmUp of the benchmarks
TOLERANCE_PERCENT=3
[[ -x $BENCH ]] || { echo "no $BENCH; build the bench_audio target first" >&2; exit 2; }

# name, benchmark, function whose calls are counted (callgrind toggles on every
# entry and exit of a matching function, so each pattern names one function).
ROWS=(
  "chain_classic BM_ChainClassic sonvex_audio::dsp::AudioDsp::process(*"
  "chain_all_off BM_ChainAllOff sonvex_audio::dsp::AudioDsp::process(*"
  "agc BM_Agc sonvex_audio::dsp::Agc::process(*"
  "vad BM_Vad sonvex_audio::dsp::VadGate::process(*"
  "dereverb BM_Dereverb sonvex_audio::dsp::Dereverb::process(*"
  "equalizer BM_Equalizer sonvex_audio::dsp::Equalizer::process(*"
  "amplifier BM_Amplifier sonvex_audio::dsp::amplify(*"
  "spectral_subtraction BM_SpectralSubtraction sonvex_audio::dsp::SpectralSubtractor::process(*"
  "soft_clip BM_SoftClip sonvex_audio::dsp::soft_clip(std::span*"
  "level_bars BM_LevelBars sonvex_audio::dsp::update_bars(*"
)

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
status=0
for row in "${ROWS[@]}"; do
  read -r name bench toggle <<<"$row"
  SONVEX_BENCH_ITERATIONS=$ITERATIONS valgrind --tool=callgrind --callgrind-out-file="$OUT/$name.out" \
    --toggle-collect="$toggle" "$BENCH" --benchmark_filter="^$bench/" >/dev/null 2>"$OUT/$name.log"
  total=$(awk '/^summary:/ {print $2}' "$OUT/$name.out")
  per_frame=$(( (total + (ITERATIONS + WARM_UP) / 2) / (ITERATIONS + WARM_UP) ))
  line=$(printf '%-22s %10d' "$name" "$per_frame")
  if (( CHECK )); then
    base=$(awk -v n="$name" '$1 == n {print $2}' "$BASELINE")
    if [[ -z $base ]]; then
      line+="  (no baseline)"
    else
      delta=$(awk -v a="$per_frame" -v b="$base" 'BEGIN {printf "%+.2f", (a - b) * 100 / b}')
      line+=$(printf '  baseline %10d  %s %%' "$base" "$delta")
      if awk -v d="$delta" -v t="$TOLERANCE_PERCENT" 'BEGIN {exit !(d > t || d < -t)}'; then
        line+="  OUT OF TOLERANCE"
        status=1
      fi
    fi
  fi
  echo "$line"
done
exit $status
