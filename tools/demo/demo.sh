#!/usr/bin/env bash
# The Tellaro demo: the local service on this machine with its demo accounts, update files and
# pages, and the softphone pointed at it.
#
#   demo.sh BUILD_DIR [--headless] [--offer-update[=FILE]]
#
# With a desktop (DISPLAY or WAYLAND_DISPLAY) the window opens and the demo lasts as long as it.
# Without one (or with --headless) the program runs on a private X server with the audio-file
# devices: it signs in, calls the echo line, saves pictures of the login view, the call and the
# settings dialog, signs out and exits. Either way everything the demo started is stopped when it
# ends, also on Ctrl-C or a failed step. Every run starts from a fresh service database.
#
# The update host serves the update folder as a release publishes it (tellaro-sign publish: the
# programs, version.ini and the signed manifest), signed with a key made for the run. The client
# runs from a copy in BUILD_DIR/demo/app, so that an update replaces the copy, never the build.
# --offer-update puts a newer build there: FILE (a tellaro with a higher version stamp), or by
# default this build with its version raised by one. The login view then asks for the upgrade;
# the new version is downloaded, installed by the updater and started.
set -euo pipefail

usage() {
    echo "usage: demo.sh BUILD_DIR [--headless] [--offer-update[=FILE]]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
[ -d "$1" ] || { echo "demo: build directory $1 does not exist" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
shift
HEADLESS=0
OFFER=
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then HEADLESS=1; fi
for arg in "$@"; do
    case "$arg" in
        --headless) HEADLESS=1 ;;
        --offer-update) OFFER=raise ;;
        --offer-update=*) OFFER=${arg#--offer-update=} ;;
        -h | --help) usage ;;
        *) echo "demo: unknown argument $arg" >&2; usage ;;
    esac
done

CLIENT=$BUILD/src/app/tellaro
SERVICE=$BUILD/server/app/tellaro-service
SIGNTOOL=$BUILD/tools/signtool/tellaro-sign
UPDATER=$BUILD/src/update/PhoneUpdate
DEMO=$BUILD/demo
APP=$DEMO/app/tellaro # the copy the demo runs, which an update may replace
LOGS=$DEMO/logs
PIDS=$DEMO/pids

ACCOUNT=10001
PASSWORD=demo1234
ECHO_LINE=8800

# ---------------------------------------------------------------- messages and clean-up

STEP="starting"
say() { printf '\033[1m[demo %3ds]\033[0m %s\n' "$SECONDS" "$*"; }
step() {
    STEP=$*
    say "$*"
}

# The processes this run started, in start order; stopped in reverse order.
STARTED=()

remember() {  # remember NAME PID
    STARTED+=("$2")
    echo "$2 $1" >>"$PIDS"
}

stop_pid() {
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    local i
    for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do stop_pid "${STARTED[i]}"; done
    if [ -f "$PIDS" ] && [ "$(head -n 1 "$PIDS")" = "$$ demo" ]; then rm -f "$PIDS"; fi
    if [ "$status" -eq 130 ] || [ "$status" -eq 143 ]; then
        echo >&2
        echo "demo: interrupted while: $STEP" >&2
        echo "demo: everything the demo started has been stopped" >&2
    elif [ "$status" -ne 0 ]; then
        echo >&2
        echo "demo: FAILED while: $STEP" >&2
        echo "demo: everything the demo started has been stopped" >&2
        if [ -d "$LOGS" ]; then echo "demo: logs are in $LOGS" >&2; fi
    fi
    exit "$status"
}

fail() {
    echo "demo: $*" >&2
    local log
    for log in "${FAIL_LOGS[@]}"; do
        [ -s "$log" ] || continue
        echo "---- last lines of $log" >&2
        tail -n 15 "$log" >&2
    done
    exit 1
}
FAIL_LOGS=()

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "timed out after ${seconds} s waiting for $what"
        sleep 0.2
    done
}

need() {  # need COMMAND DEBIAN_PACKAGE
    command -v "$1" >/dev/null 2>&1 || fail "$1 is missing (Debian package $2)"
}

# A process a previous run left behind (the demo was killed hard): stop it only when it still is
# one of the programs the demo starts. A demo that still runs on this build is left alone.
stop_leftovers() {
    [ -f "$PIDS" ] || return 0
    local pid name exe
    while read -r pid name; do
        [ "$name" = demo ] || continue
        if [ "$pid" != $$ ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'demo\.sh'; then
            STARTED=()
            fail "another demo runs on this build (pid $pid): end it first"
        fi
    done <"$PIDS"
    while read -r pid name; do
        [ -n "$pid" ] || continue
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
        case "$exe" in
            "$CLIENT" | "$APP" | "$SERVICE" | */Xvfb)
                # An X server only when it still serves the display the demo gave it.
                if [ "${name%%:*}" = xvfb ] &&
                    ! tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- " :${name#xvfb:} "; then
                    continue
                fi
                say "stopping $name (pid $pid) left by an earlier run"
                kill -TERM "$pid" 2>/dev/null || true
                ;;
        esac
    done <"$PIDS"
    rm -f "$PIDS"
}

# ---------------------------------------------------------------- preparation

step "checking the build in $BUILD"
for program in "$CLIENT" "$SERVICE" "$SIGNTOOL" "$UPDATER"; do
    [ -x "$program" ] || fail "$program is missing: build first (./run build)"
done

mkdir -p "$DEMO"
stop_leftovers
echo "$$ demo" >"$PIDS"
for folder in service update keys home run audio screenshots logs app; do
    rm -rf "${DEMO:?}/$folder"
done
mkdir -p "$DEMO/service" "$DEMO/update" "$DEMO/keys" "$DEMO/app" "$LOGS"
chmod 700 "$DEMO/keys"

# The version the programs carry ("@@...@@0.0.0.215@@" gives 215, as the program reads it).
file_version() {
    local stamp digits
    stamp=$(grep -a -o -m 1 '@@TELLARO-FILE-VERSION@@[0-9]*\.[0-9]*\.[0-9]*\.[0-9]*@@' "$1" | head -n 1)
    [ -n "$stamp" ] || fail "$1 carries no version stamp"
    stamp=${stamp#@@TELLARO-FILE-VERSION@@}
    stamp=${stamp%@@}
    digits=$(echo "$stamp" | tr -d '.')
    echo $((10#$digits))
}

# The same program with its stamp's last field raised by one, written in place: the stamp keeps
# its length, so the program stays whole (a field of all nines cannot be raised this way).
raise_version() {  # raise_version IN OUT
    local stamp fields last next
    stamp=$(grep -a -o -m 1 '@@TELLARO-FILE-VERSION@@[0-9]*\.[0-9]*\.[0-9]*\.[0-9]*@@' "$1" | head -n 1)
    fields=${stamp#@@TELLARO-FILE-VERSION@@}
    fields=${fields%@@}
    last=${fields##*.}
    next=$((10#$last + 1))
    [ ${#next} -eq ${#last} ] || fail "the version $fields cannot be raised in place: give a newer build with --offer-update=FILE"
    STAMP_FROM="@@TELLARO-FILE-VERSION@@$fields@@" STAMP_TO="@@TELLARO-FILE-VERSION@@${fields%.*}.$next@@" \
        perl -0777 -pe 's/\Q$ENV{STAMP_FROM}\E/$ENV{STAMP_TO}/g' "$1" >"$2" || fail "could not write $2"
    chmod 755 "$2"
}

step "preparing the update host: a development key of this run, the programs, the signed manifest"
PUBKEY=$("$SIGNTOOL" keygen "$DEMO/keys/dev.key") || fail "tellaro-sign keygen failed"
[ ${#PUBKEY} -eq 64 ] || fail "tellaro-sign printed no public key"
cp "$CLIENT" "$APP"
cp "$UPDATER" "$DEMO/update/PhoneUpdate.exe_"
MAIN_VERSION=$(file_version "$CLIENT")
case "$OFFER" in
    "") cp "$CLIENT" "$DEMO/update/tellaro" ;; # the running version: nothing to upgrade
    raise) raise_version "$CLIENT" "$DEMO/update/tellaro" ;;
    *)
        [ -f "$OFFER" ] || fail "--offer-update: $OFFER is not a file"
        cp "$OFFER" "$DEMO/update/tellaro"
        ;;
esac
OFFERED_VERSION=$(file_version "$DEMO/update/tellaro")
if [ -n "$OFFER" ] && [ "$OFFERED_VERSION" -le "$MAIN_VERSION" ]; then
    fail "--offer-update: the offered build has version $OFFERED_VERSION, not newer than $MAIN_VERSION"
fi
"$SIGNTOOL" publish "$DEMO/keys/dev.key" "$DEMO/update" >/dev/null || fail "tellaro-sign publish failed"
"$SIGNTOOL" check "$PUBKEY" "$DEMO/update" >/dev/null || fail "the published update folder does not verify"
[ -n "$OFFER" ] && say "offering version $OFFERED_VERSION (this build is $MAIN_VERSION)"

step "starting the local service (fresh database in $DEMO/service)"
"$SERVICE" --db "$DEMO/service/service.db" --seed-demo --update-dir "$DEMO/update" \
    --listen 127.0.0.1 --web-port 0 --sip-port 0 --update-port 0 --site-port 0 --banner-port 0 \
    >"$LOGS/service.out" 2>"$LOGS/service.log" &
SERVICE_PID=$!
remember service "$SERVICE_PID"
FAIL_LOGS=("$LOGS/service.log")
service_ready() {
    kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service ended at start"
    grep -q '^ready$' "$LOGS/service.out"
}
wait_until 30 "the service to listen" service_ready
port() { sed -n "s/^$1-port=//p" "$LOGS/service.out"; }
WEB=127.0.0.1:$(port web)
SIP=127.0.0.1:$(port sip)
UPDATE=127.0.0.1:$(port update)
SITE=http://127.0.0.1:$(port site)
BANNER=127.0.0.1:$(port banner)

CLIENT_ENV=(
    TELLARO_WEB_SERVICE="$WEB" TELLARO_SIP_SERVER="$SIP" TELLARO_UPDATE_HOST="$UPDATE"
    TELLARO_WEB_SITE="$SITE" TELLARO_BANNER_HOST="$BANNER" TELLARO_UPDATE_PUBKEY="$PUBKEY"
    TELLARO_REPORT_FIRST_PAINT=1
)

cat <<EOF

  The local service runs on this machine:
    web interface $WEB   SIP server $SIP (TCP)   update host $UPDATE
    web pages $SITE   banner http://$BANNER/banner.html

  Demo accounts (sign in with the service number, the mobile or the e-mail):
    10001 / 13800000001 / demo@tellaro.example     password demo1234    balance 50.00
    10002 / 13800000002 / second@tellaro.example   password second5678  balance 1.00

  Numbers to call:
    8800  echo line (you hear yourself)         8801  rings and never answers
    8729  tone line preferring G.729            8700  tone line preferring PCMU
    8486, 8404, 8480, 8503  busy, not found, unavailable, service unavailable
    any other number  answers with a 425 Hz tone

EOF

# After a hand-over the updater starts the copy again: find that process by its program.
restarted_client() {
    local p
    for p in /proc/[0-9]*; do
        if [ "$(readlink "$p/exe" 2>/dev/null)" = "$APP" ] && [ "${p#/proc/}" != "${CLIENT_PID:-}" ]; then
            CLIENT_PID=${p#/proc/}
            return 0
        fi
    done
    return 1
}

# ---------------------------------------------------------------- on a desktop

if [ "$HEADLESS" -eq 0 ]; then
    # Test runs draw off screen; the demo shows its window.
    if [ "${QT_QPA_PLATFORM:-}" = offscreen ]; then unset QT_QPA_PLATFORM; fi
    step "starting Tellaro on this desktop (close it, or choose 退出 in its task menu, to end the demo)"
    if [ -n "$OFFER" ]; then
        say "press 登录: the login view asks for the upgrade to version $OFFERED_VERSION"
    fi
    env "${CLIENT_ENV[@]}" "$APP" >"$LOGS/tellaro.out" 2>"$LOGS/tellaro.log" &
    CLIENT_PID=$!
    remember tellaro "$CLIENT_PID"
    FAIL_LOGS=("$LOGS/tellaro.log" "$LOGS/service.log")
    STEP="running Tellaro"
    set +e
    wait "$CLIENT_PID"
    code=$?
    set -e
    while [ "$code" -eq 255 ]; do
        say "Tellaro handed over to its updater (exit code -1)"
        STEP="waiting for the updater to start Tellaro again"
        wait_until 90 "the updated Tellaro" restarted_client
        remember tellaro "$CLIENT_PID"
        say "Tellaro $(file_version "$APP") runs (pid $CLIENT_PID); close it to end the demo"
        STEP="running the updated Tellaro"
        while kill -0 "$CLIENT_PID" 2>/dev/null; do sleep 0.5; done
        code=0
    done
    case "$code" in
        0 | 2 | 16) say "Tellaro ended (exit code $code)" ;;
        *) fail "Tellaro ended with exit code $code" ;;
    esac
    say "stopping the local service"
    exit 0
fi

# ---------------------------------------------------------------- without a display

need Xvfb xvfb
need xdotool xdotool
need import imagemagick
need sox sox

step "starting a private X server"
XVFB_PID=
for number in $(seq 90 199); do
    [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
    Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp -noreset \
        >"$LOGS/xvfb.log" 2>&1 &
    XVFB_PID=$!
    remember "xvfb:$number" "$XVFB_PID"
    export DISPLAY=":$number"
    x_answers() {
        kill -0 "$XVFB_PID" 2>/dev/null || return 0
        xdotool getdisplaygeometry >/dev/null 2>&1
    }
    wait_until 20 "the X server $DISPLAY" x_answers
    kill -0 "$XVFB_PID" 2>/dev/null && break
    XVFB_PID=
done
[ -n "$XVFB_PID" ] || fail "no X server could be started (see $LOGS/xvfb.log)"
unset WAYLAND_DISPLAY

step "making the microphone's sound: a 1 kHz tone, 0.6 s on and 0.4 s off"
mkdir -p "$DEMO/audio"
sox -n -r 8000 -c 1 -b 16 "$DEMO/audio/in.wav" synth 0.6 sine 1000 vol 0.3 pad 0 0.4 \
    || fail "sox could not make the input sound"

step "starting Tellaro on $DISPLAY with the audio-file devices and a fresh home in $DEMO/home"
mkdir -p "$DEMO/home" "$DEMO/run" "$DEMO/screenshots"
chmod 700 "$DEMO/run"
env -u WAYLAND_DISPLAY "${CLIENT_ENV[@]}" \
    DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb HOME="$DEMO/home" \
    XDG_CONFIG_HOME="$DEMO/home/.config" XDG_DATA_HOME="$DEMO/home/.local/share" \
    XDG_CACHE_HOME="$DEMO/home/.cache" XDG_RUNTIME_DIR="$DEMO/run" \
    PULSE_SERVER="unix:$DEMO/run/no-sound-server" TELLARO_INSTANCE_ID="demo-$$" \
    TELLARO_AUDIO_IN="$DEMO/audio/in.wav" TELLARO_AUDIO_OUT="$DEMO/audio/out.wav" \
    "$APP" >"$LOGS/tellaro.out" 2>"$LOGS/tellaro.log" &
CLIENT_PID=$!
remember tellaro "$CLIENT_PID"
FAIL_LOGS=("$LOGS/tellaro.log" "$LOGS/service.log")

client_alive() {
    kill -0 "$CLIENT_PID" 2>/dev/null && return 0
    local code=0
    wait "$CLIENT_PID" || code=$?
    fail "Tellaro ended unexpectedly (exit code $code)"
}
WINDOW=
main_window() {
    client_alive
    WINDOW=$(xdotool search --all --onlyvisible --pid "$CLIENT_PID" --name '^Tellaro$' 2>/dev/null | head -n 1)
    [ -n "$WINDOW" ]
}
LOOPS_BEFORE=0 # message loops of earlier processes (the one before an update) in the same log
loop_runs() {
    client_alive
    [ "$(grep -c 'message-loop-monotonic-ms=' "$LOGS/tellaro.log")" -gt "$LOOPS_BEFORE" ]
}
wait_until 60 "the main window" main_window
wait_until 60 "the program to take input (after its update check)" loop_runs

geometry() {  # geometry WINDOW: sets GX GY GW GH
    eval "$(xdotool getwindowgeometry --shell "$1" | sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=/G&/p' \
        | sed 's/^GWIDTH/GW/; s/^GHEIGHT/GH/')"
}
geometry "$WINDOW"
WX=$GX
WY=$GY
# xdotool's --sync waits for the pointer to move, which it never does when it is already there.
click_at() {  # click_at SCREEN_X SCREEN_Y [BUTTON]
    # shellcheck disable=SC2034 # set by the eval; local so that WINDOW stays the main window
    local X Y SCREEN WINDOW
    eval "$(xdotool getmouselocation --shell)"
    if [ "$X" = "$1" ] && [ "$Y" = "$2" ]; then
        xdotool click "${3:-1}"
    else
        xdotool mousemove --sync "$1" "$2" click "${3:-1}"
    fi
}
click() {  # click X Y [BUTTON], in main-window coordinates
    click_at $((WX + $1)) $((WY + $2)) "${3:-1}"
}
# The points a user presses, from the list the end-to-end tests prove right.
POINTS="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/e2e/startup/screen-points.txt"
point() {  # point NAME: "X Y" of the main window's point NAME
    awk -v name="$1" '$1 == name { print $2, $3; found = 1 } END { exit !found }' "$POINTS" ||
        fail "no point $1 in $POINTS"
}
shot_window() { import -window "$1" "$2" || fail "could not save $2"; }

log_has() { grep -q -- "$1" "$LOGS/service.log"; }
service_saw() {
    client_alive
    log_has "$1"
}

PICTURES=$DEMO/screenshots
type_credentials() {
    click $(point account-box)
    xdotool type --delay 40 "$ACCOUNT"
    click $(point password-box)
    xdotool type --delay 40 "$PASSWORD"
    sleep 0.3 # the last key's paint
}
step "signing in as $ACCOUNT"
type_credentials
step "picture of the login view"
shot_window "$WINDOW" "$PICTURES/login.png"
xdotool key Return

if [ -n "$OFFER" ]; then
    step "upgrading to version $OFFERED_VERSION from the login view"
    question_shown() {
        client_alive
        [ "$(xdotool search --all --onlyvisible --pid "$CLIENT_PID" --name '^Tellaro$' 2>/dev/null | wc -l)" -ge 2 ]
    }
    wait_until 20 "the question 请先升级后再登录" question_shown
    sleep 0.3
    xdotool key Return # 确定
    handed_over() { ! kill -0 "$CLIENT_PID" 2>/dev/null; }
    wait_until 120 "the download and the hand-over to the updater" handed_over
    set +e
    wait "$CLIENT_PID"
    code=$?
    set -e
    [ "$code" -eq 255 ] || fail "Tellaro ended with exit code $code instead of handing over (-1)"
    LOOPS_BEFORE=$(grep -c 'message-loop-monotonic-ms=' "$LOGS/tellaro.log")
    wait_until 90 "the updater to start Tellaro $OFFERED_VERSION" restarted_client
    remember tellaro "$CLIENT_PID"
    wait_until 60 "the updated main window" main_window
    wait_until 60 "the updated program to take input" loop_runs
    grep -q "running-version=$OFFERED_VERSION pid=$CLIENT_PID" "$LOGS/tellaro.log" ||
        fail "the restarted Tellaro does not report version $OFFERED_VERSION"
    say "Tellaro $OFFERED_VERSION runs (pid $CLIENT_PID)"
    geometry "$WINDOW"
    WX=$GX
    WY=$GY
    step "signing in as $ACCOUNT with the new version"
    type_credentials
    xdotool key Return
fi
wait_until 30 "the SIP registration of $ACCOUNT" service_saw "REGISTER $ACCOUNT from .*: bound"
CONFIG="$DEMO/home/Documents/My Phone/Phone.cfg"
signed_in_layout() {
    client_alive
    grep -q "^last_user=$ACCOUNT" "$CONFIG" 2>/dev/null
}
wait_until 30 "the signed-in layout" signed_in_layout
wait_until 30 "the balance" service_saw "GET /balance/$ACCOUNT -> 200"

step "calling the echo line $ECHO_LINE from the dial pad"
key_at() {  # key_at KEY: the dial pad key's point
    point "key-$1"
}
press_keys() {
    local i
    for ((i = 0; i < ${#1}; i++)); do
        # shellcheck disable=SC2046
        click $(key_at "${1:i:1}")
        sleep 0.15
    done
}
press_keys "$ECHO_LINE"
click $(point call-button)
wait_until 20 "the echo line to answer" service_saw "call $ACCOUNT -> $ECHO_LINE answered"
ANSWERED_AT=$SECONDS
sleep 1.5
press_keys 5 # a key during the call goes out as DTMF
sleep 1.5

step "picture of the call in progress"
shot_window "$WINDOW" "$PICTURES/call.png"

step "opening the settings from the call panel"
click $(point settings-link) # "设置"
SETTINGS=
settings_shown() {
    client_alive
    SETTINGS=$(xdotool search --all --onlyvisible --pid "$CLIENT_PID" --name '系统设置' 2>/dev/null | head -n 1)
    [ -n "$SETTINGS" ]
}
wait_until 20 "the settings dialog" settings_shown
sleep 0.5 # its pages paint
geometry "$SETTINGS"
SX=$GX
SY=$GY
SW=$GW
step "picture of the settings dialog"
left=$((SX < WX ? SX : WX))
top=$((SY < WY ? SY : WY))
right=$((SX + SW > WX + 252 ? SX + SW : WX + 252))
bottom=$((SY + GH > WY + 525 ? SY + GH : WY + 525))
import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage \
    "$PICTURES/settings.png" || fail "could not save the settings picture"
click_at $((SX + SW - 21)) $((SY + 11)) # its close button
settings_hidden() { ! settings_shown; }
wait_until 20 "the settings dialog to close" settings_hidden

# Statistics are uploaded for calls over 5 s.
while [ $((SECONDS - ANSWERED_AT)) -lt 7 ]; do sleep 0.2; done
if [ -s "$DEMO/audio/out.wav" ]; then
    level=$(sox "$DEMO/audio/out.wav" -n trim -1 stat 2>&1 | sed -n 's/^RMS *amplitude: *//p')
    say "what the echo line sends back, RMS of the last second: ${level:-unknown} (full scale 1)"
fi

step "hanging up"
click $(point call-button)
wait_until 20 "the service to end the call" service_saw "call $ACCOUNT -> $ECHO_LINE hung up"
wait_until 20 "the call statistics upload" service_saw "POST /rtpstats -> 200"

# The task menu opens from a right click on the window's top band (no tray here): 关于, 注销, 退出.
MENU=
menu_shown() {
    client_alive
    local w
    for w in $(xdotool search --all --onlyvisible --pid "$CLIENT_PID" 2>/dev/null); do
        [ "$w" = "$WINDOW" ] && continue
        geometry "$w"
        if [ "$GH" -lt 200 ] && [ "$GW" -lt 300 ]; then
            MENU=$w
            return 0
        fi
    done
    return 1
}
open_menu() {
    click $(point top-band) 3
    wait_until 10 "the task menu" menu_shown
    geometry "$MENU"
}

step "signing out through the task menu's 注销"
open_menu
click_at $((GX + 40)) $((GY + GH / 2)) # the middle item
wait_until 20 "the unregistration" service_saw "REGISTER $ACCOUNT from .*: unbound"

step "leaving through the task menu's 退出"
open_menu
click_at $((GX + 40)) $((GY + GH - 12)) # the last item
ended() { ! kill -0 "$CLIENT_PID" 2>/dev/null; }
wait_until 20 "Tellaro to end" ended
set +e
wait "$CLIENT_PID" 2>/dev/null
code=$?
set -e
# After an update the program is the updater's child, not ours: its exit code is not ours to see.
if [ -z "$OFFER" ]; then
    [ "$code" -eq 2 ] || fail "Tellaro ended with exit code $code instead of 2"
fi

STEP="stopping the service and the X server"
if [ -z "$OFFER" ]; then say "Tellaro ended with exit code 2 (退出)"; else say "Tellaro $OFFERED_VERSION ended (退出)"; fi
say "pictures: $PICTURES/login.png $PICTURES/call.png $PICTURES/settings.png"
say "logs: $LOGS"
