#!/usr/bin/env bash
# The hostile-plugin corpus in sonvex-cli serve while a phone streams a tone: every
# hostile plugin is saved as enabled, so each attacks in its init at the start, again
# when the phone's arrival reaches it and (the log flood) on the phone's message
# "run"; serve stops, disabling them all. Serve must neither abort nor crash, its
# threads and memory stay bounded (/proc/PID/status), no plugin rewrites its
# manifest or writes through a link out of its folder, and the tone reaches the
# virtual microphone without a gap. Runs in a network namespace of its own.
# Usage: serve_hostile_test.sh SONVEX_CLI PHONE_SIM PLUGIN_HOST TONE_CHECK HOSTILE_DIR MAKE_WASM
if [[ -z "${SONVEX_TEST_PULSE:-}" ]]; then
  echo "SKIP: no private PulseAudio daemon (run through ./dev test)"
  exit 77
fi
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
HERE=$(dirname "$0")
. "$HERE/../../cli/lib.sh" "$1"
PHONE_SIM=$2
PLUGIN_HOST=$3
TONE_CHECK=$4
NATIVE=$5
MAKE_WASM=$6
PORT=18574

printed() { grep -qF -- "$2" "$T/$1.out"; }
logged() { grep -qF -- "$1" "$T/serve.err"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
ended() { ! kill -0 "$1" 2>/dev/null; }
status_of() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/status" 2>/dev/null; }

mkdir -p "$CFG/plugins" "$T/outside"
for dir in "$NATIVE"/*/; do cp -r "$dir" "$CFG/plugins/"; done
python3 "$MAKE_WASM" "$CFG/plugins" || fail "could not write the WebAssembly cases"
ln -s plugin.json "$CFG/plugins/self_grant/alias.json"
ln -s "$T/outside" "$CFG/plugins/self_grant/out"
ln "$CFG/plugins/self_grant/plugin.json" "$CFG/plugins/self_grant/hard.json"
for dir in "$CFG"/plugins/*/; do cp "$dir/plugin.json" "$dir/plugin.json.orig"; done
ids=()
for dir in "$CFG"/plugins/*/; do
  name=$(basename "$dir")
  ids+=("dev.hostile.${name//_/}")
done
for id in "${ids[@]}"; do
  "$PLUGIN_HOST" mark "$id" enabled >/dev/null 2>"$T/mark.err" || fail "mark $id: $(cat "$T/mark.err")"
done

env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
  >"$T/serve.out" 2>"$T/serve.err" &
SERVE=$!
PIDS+=("$SERVE")
wait_for 60 printed serve "Press Ctrl+C to stop" || fail "serve did not start: $(tail -c 2000 "$T/serve.err")"

# The highest thread count and resident size while it runs, sampled until it ends.
(
  max_threads=0 max_rss=0
  while kill -0 "$SERVE" 2>/dev/null; do
    t=$(status_of "$SERVE" Threads) r=$(status_of "$SERVE" VmRSS)
    ((${t:-0} > max_threads)) && max_threads=$t
    ((${r:-0} > max_rss)) && max_rss=$r
    echo "$max_threads $max_rss" >"$T/peak.tmp" && mv "$T/peak.tmp" "$T/peak"
    sleep 0.1
  done
) &
PIDS+=($!)

parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --latency-msec=20 >"$T/rec.raw" 2>"$T/rec.err" &
REC=$!
PIDS+=("$REC")
wait_for 10 grown_past "$T/rec.raw" 0 || fail "the monitor records nothing"
"$PHONE_SIM" --port "$PORT" --tone 440 --amplitude 0.5 --duration 4 --late-report "$T/late" \
  --plugin-message dev.hostile.logflood run x >"$T/phone.out" 2>&1 ||
  fail "phone-sim failed: $(cat "$T/phone.out")"
wait_for 10 grown_past "$T/rec.raw" $(($(bytes_of "$T/rec.raw") + 48000)) || fail "the recording stalled"
kill -TERM "$REC"
wait "$REC" 2>/dev/null

ended "$SERVE" && fail "serve ended while the phone streamed: $(tail -c 1000 "$T/serve.err")"
threads=0 rss=0
[[ -e "$T/peak" ]] && read -r threads rss <"$T/peak"
echo "serve peak: $threads threads, $rss kB resident"
# A timer was a thread each (2,002 from one init) and the log flood held 850 MB.
((threads < 150)) || fail "serve ran $threads threads"
((rss < 600000)) || fail "serve held $rss kB"

kill -INT "$SERVE"
wait_for 30 ended "$SERVE" || fail "serve did not end"
wait "$SERVE"
rc=$?
((rc == 0)) || fail "serve exited with $rc: $(tail -c 3000 "$T/serve.err")"
grep -qiE "terminate called|Aborted|Segmentation" "$T/serve.err" && fail "serve aborted"

# What each attack got.
logged "[dev.hostile.deepconfig] deep_config 3" || fail "deep_config was not refused"
logged "[dev.hostile.deepevent] deep_event 3" || fail "deep_event was not refused"
logged "[dev.hostile.timers] timers refused 1938" || fail "timers past the limit were not refused"
logged "[dev.hostile.selfgrant] self_grant plugin.json 3" || fail "plugin.json was written"
logged "[dev.hostile.selfgrant] self_grant out/x 3" || fail "a link out of the folder was followed"
logged "[dev.hostile.selfgrant] self_grant hard.json 3" || fail "a hard link to plugin.json was written"
# 64 MiB for the whole folder: three files of 16 MiB beside the plugin's own.
logged "[dev.hostile.filldisk] fill_disk refused after 3" || fail "the disk filler was not stopped"
used=$(du -sb "$CFG/plugins/fill_disk" | cut -f1)
((used <= 64 * 1024 * 1024)) || fail "the disk filler's folder takes $used bytes"
logged "[dev.hostile.hugeinterval] huge_interval 0" || fail "the huge intervals were refused"
# Wrapped into a negative wait, such an interval ticked without pause.
grep -q "instance dev.hostile.hugeinterval" "$T/serve.err" && fail "the huge interval ticked"
logged "dsp node dev.hostile.throws" || fail "the throwing node's failure was not logged"
logged "failed to start dev.hostile.wasmdeepconfig" || fail "wasm_deep_config started"
logged "failed to start dev.hostile.wasmselfgrant" || fail "wasm_self_grant started"
for dir in "$CFG"/plugins/*/; do
  cmp -s "$dir/plugin.json" "$dir/plugin.json.orig" || fail "$(basename "$dir") rewrote its plugin.json"
done
[[ -e "$T/outside/x" ]] && fail "a plugin wrote outside its folder"

"$TONE_CHECK" "$T/rec.raw" --tone 440 --absent 1000 --rms 0.354 --rms-tolerance 0.05 \
  --min-ms 3500 --max-gap-ms 100 --purity-window-ms 100 --late-report "$T/late" >"$T/tone.out" 2>&1 ||
  fail "the voice did not flow: $(cat "$T/tone.out")"
echo "tone: $(head -n 1 "$T/tone.out")"
finish
