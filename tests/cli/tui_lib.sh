# Shared set-up of the sonvex-tui end-to-end scripts: lib.sh's private
# configuration, a private tmux server, and helpers that start the program in a
# pane, read the pane and wait for what it shows.
# Usage: . tui_lib.sh SONVEX_TUI   (after entering the script's own network namespace)
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$1"
TUI=$(realpath "$1")
# No APPDATA: the configuration directory is $XDG_CONFIG_HOME/sonvex.
unset APPDATA
CFG=$XDG_CONFIG_HOME/sonvex
LOCK=$CFG/mode.lock
mkdir -p "$CFG" "$T/wd" "$T/bin"
TM=(tmux -u -L "sonvex-tui-$$" -f /dev/null)
trap '"${TM[@]}" kill-server 2>/dev/null; cleanup' EXIT

ui_language() { printf '{"language":"%s","themeColor":""}' "$1" >"$CFG/ui.json"; }

# open_pane NAME [WIDTH HEIGHT]: a shell in a pane of its own, every byte the
# pane receives recorded in $T/NAME.bytes.
open_pane() {
  "${TM[@]}" new-session -d -s "$1" -x "${2:-120}" -y "${3:-40}" \
    "cd '$T/wd' && exec env PS1='$ ' bash --norc --noprofile"
  "${TM[@]}" pipe-pane -t "$1" -o "cat >>'$T/$1.bytes'"
}
# start_tui NAME ENVIRONMENT ARGS...: types the program's command line into the
# pane; standard error goes to $T/NAME.err, the status to $T/NAME.rc.
start_tui() {
  local name=$1 environment=$2
  shift 2
  rm -f "$T/$name.rc" "$T/$name.err"
  "${TM[@]}" send-keys -t "$name" -l -- \
    "env TERM=xterm-256color LANG=en_US.UTF-8 $environment '$TUI' $* 2>'$T/$name.err'; echo \$? >'$T/$name.rc'"
  "${TM[@]}" send-keys -t "$name" Enter
}
screen() { "${TM[@]}" capture-pane -t "$1" -p; }
line() { "${TM[@]}" capture-pane -t "$1" -p -N | sed -n "${2}p"; }
shows() { screen "$1" | grep -qF -- "$2"; }
shows_colours() { "${TM[@]}" capture-pane -t "$1" -p -e | grep -qF -- "$2"; }
# shows_each NAME WHAT TEXT...: every text on the pane, all looked for in one
# capture; one missing from it is looked for again on the pane as it is now.
shows_each() {
  local name=$1 what=$2 s want
  shift 2
  s=$(screen "$name")
  for want; do
    [[ $s == *"$want"* ]] || shows "$name" "$want" || fail "$what [$want] not on screen: $(screen "$name")"
  done
}
ended() { [[ -s $T/$1.rc ]]; }
lock_pid() { sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$LOCK" 2>/dev/null; }
locked() { [[ -n $(lock_pid) ]]; }
# The display width of a text, wide characters counting two.
width() { python3 -c 'import sys,unicodedata as u; s=sys.argv[1]; print(sum(2 if u.east_asian_width(c) in "WF" else 1 for c in s))' "$1"; }
wait_screen() {
  wait_for 30 shows "$1" "$2" || fail "$3: [$2] not on screen: $(screen "$1")"
}
wait_end() {
  wait_for "${2:-20}" ended "$1" || fail "$1 did not end: $(screen "$1")"
}
quit() {
  "${TM[@]}" send-keys -t "$1" q
  wait_end "$1"
}
