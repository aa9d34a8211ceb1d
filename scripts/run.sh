#!/usr/bin/env bash
# The main job of `make run`: the whole receipt and report cycle on this machine, from the POS
# to the drive, to the operator and back to the drive.
#
# Writes a default configuration run/api.ini when there is none (an existing one is kept),
# starts `quorvel devtool fiscal-drive-emulator` on a free loopback port, `quorvel devtool
# test-server` (the operator side: its device port on a free loopback port, its sync-state page
# on PAGE) and `quorvel api` against both, prints where they listen and the curl lines of the
# cycle (QR generation is on in the default configuration, so a registration answers the
# receipt's check link and its QR code), and stops all three on Ctrl-C. The service runs in the
# run directory, so its journal (db/zorb.db) and its log (quorvel.log) are kept there, and so
# is the operator's storage tree (storage/); the emulated drive is new on every start.
#
# Stopping: SIGINT (Ctrl-C: the terminal's process group), SIGTERM (what make passes on) or
# SIGHUP stop the service, then the test server (it stores the files in flight), then the
# emulator, and the script ends with status 0. The three run in sessions of their own, so a
# SIGINT to the process group reaches this script alone and the order holds.
#
# Environment: QUORVEL (the executable, default build/release/bin/quorvel), RUN_DIR (default
# run), LISTEN (the service's address, default 127.0.0.1:3449), PAGE (the test server's
# sync-state page, default 127.0.0.1:13448).
set -euo pipefail
# A job started with "&" by a script inherits SIGINT ignored, and bash cannot trap a signal
# ignored on entry: start again with SIGINT at its default, so that a SIGINT to the process
# group stops the three in order here too.
if [ -n "$(trap -p INT)" ] && env --default-signal=INT true 2>/dev/null; then
  exec env --default-signal=INT bash "$0" "$@"
fi
cd "$(dirname "$0")/.."

bin=$(realpath "${QUORVEL:-build/release/bin/quorvel}")
mkdir -p "${RUN_DIR:-run}"
run=$(cd "${RUN_DIR:-run}" && pwd)
listen=${LISTEN:-127.0.0.1:3449}
url="http://$listen"
page_listen=${PAGE:-127.0.0.1:13448}
page="http://$page_listen"

emu_pid=""
ts_pid=""
api_pid=""
# The service first (nothing more is sent), then the test server with SIGINT and a bounded wait
# (its drain lets the files in flight be stored; started with "&" it inherited SIGINT ignored
# and takes it back itself), then the emulator. A child that is gone already is passed over.
stop() {
  trap - INT TERM HUP EXIT
  local pid deadline
  for pid in $api_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $api_pid; do wait "$pid" 2>/dev/null || true; done
  for pid in $ts_pid; do
    kill -INT "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for pid in $emu_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $emu_pid; do wait "$pid" 2>/dev/null || true; done
}
trap 'stop; echo; echo "stopped"; exit 0' INT TERM HUP
trap stop EXIT

fail() {
  echo "run: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
  exit 1
}

# Waits until file $1 has a line with text $2 while process $3 lives; prints the rest of that line.
wait_line() {
  local deadline=$((SECONDS + 30)) line
  while :; do
    line=$(grep -m1 -o "$2.*" "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then
      line=${line#"$2"}
      echo "${line%%\"*}"
      return 0
    fi
    kill -0 "$3" 2>/dev/null || return 1
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

if [ ! -f "$run/api.ini" ]; then
  cat >"$run/api.ini" <<'EOF'
; Configuration of `quorvel api`, written by `make run` (kept from run to run: edit freely).
; A missing section, key or empty value takes the default. Relative paths are taken from the
; run directory, where `make run` starts the service.

[db]
; The receipt journal zorb.db.
dir = db
; Default: write-ahead log with full synchronisation; the rollback journal of earlier releases:
;params = _journal_mode=DELETE

[server]
; Operator servers, tried in turn (address.0 .. address.7). `make run` hands the service the
; test server's device port on its command line (--server-address), which wins over these.
;address.0 = 127.0.0.1:13447

[sender]
connect_timeout = 5
read_write_timeout = 30

[qrcode]
; The receipt's check link (QRCodeURL of every registration answer) is url with its
; placeholders filled: {terminalID}, {receiptSeq}, {code} (the receipt time, YYYYMMDDhhmmss)
; and {sign} (the fiscal sign). "yes" adds its QR code, format png or bmp of size x size pixels
; (16..300) in base64 (QRCodeImage64), or txt. The size must give each module of the code two
; pixels, its margin of four modules included (100 holds every link of up to 106 characters);
; for a longer link the answer has no image and the log says why. `quorvel devtool qrcode
; --config api.ini ...` draws the code of given receipt values in the terminal. The link below
; is a sample: put the operator's receipt-check address here.
generate = yes
url = https://check.example/?t={terminalID}&r={receiptSeq}&c={code}&s={sign}
format = png
size = 100
; Write each image to a file instead of answering it ({terminalID}, {receiptSeq} filled, the
; format added as extension; the directory must exist):
;save_path = qr/{terminalID}-{receiptSeq}

[api]
;cors_origin = http://localhost:8080
;basic_login = pos
;basic_password = change-me
EOF
  echo "run: wrote the default configuration $run/api.ini"
fi

# The emulated drive, on a free loopback port. Each log is emptied here, not by the child's
# redirection: the lines below must never read the address of an earlier run. Each child runs
# in a session of its own (setsid, in the same process: $! stays its pid).
: >"$run/emulator.log"
setsid "$bin" devtool fiscal-drive-emulator -l 127.0.0.1:0 >>"$run/emulator.log" 2>&1 &
emu_pid=$!
emu=$(wait_line "$run/emulator.log" "Server is listening on " "$emu_pid") ||
  fail "the fiscal drive emulator did not start" "$run/emulator.log"
fid=$(wait_line "$run/emulator.log" "FactoryID: " "$emu_pid") ||
  fail "the fiscal drive emulator did not start" "$run/emulator.log"

# The operator side: its device port on a free loopback port, its files under storage/.
: >"$run/test-server.log"
setsid "$bin" devtool test-server -l 127.0.0.1:0 --api "$page_listen" -s "$run/storage" >>"$run/test-server.log" 2>&1 &
ts_pid=$!
device=$(wait_line "$run/test-server.log" "test-server is listening on tcp address: " "$ts_pid") ||
  fail "the test server did not start" "$run/test-server.log"
wait_line "$run/test-server.log" "api: http://" "$ts_pid" >/dev/null ||
  fail "the test server's page did not start on $page_listen" "$run/test-server.log"

# The service; it logs to quorvel.log in the run directory.
: >"$run/api.out"
(cd "$run" && exec setsid "$bin" api -l "$listen" --use-fiscal-drive-emulator-address "$emu" --server-address "$device" api.ini) \
  >>"$run/api.out" 2>&1 &
api_pid=$!
deadline=$((SECONDS + 30))
until [ "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST "$url/FiscalDrive/List" 2>/dev/null)" = 200 ]; do
  if ! kill -0 "$api_pid" 2>/dev/null || ((SECONDS >= deadline)); then
    cat "$run/api.out" >&2
    fail "the service did not start on $listen (see $run/quorvel.log)" "$run/quorvel.log"
  fi
  sleep 0.1
done

# How to stop it from another terminal: make passes a SIGTERM on to this script but only waits
# out a SIGINT sent to it alone; a SIGINT to the process group (make's or this script's own,
# not a caller's) reaches this script as Ctrl-C does.
parent=$(cat "/proc/$PPID/comm" 2>/dev/null || true)
if [ "$parent" = make ]; then
  stop_lines="    kill $PPID    # SIGTERM to make, which passes it on"
else
  stop_lines="    kill $$    # SIGTERM to this script"
fi
read -r _ _ _ _ group _ <"/proc/$$/stat"
if [ "$group" = $$ ] || { [ "$parent" = make ] && [ "$group" = $PPID ]; }; then
  stop_lines+=$'\n'"    kill -INT -- -$group    # SIGINT to the process group, as Ctrl-C"
fi
if [ "$parent" = make ]; then
  stop_lines+=$'\n'"  (a SIGINT to make alone stops nothing: make waits for this script to end first)"
fi

receipt='{"Time":"%F %T","Type":0,"Operation":0,"ReceivedCash":5000,"ReceivedCard":0,"Items":[{"Name":"Tea","SPIC":"10999001001000000","Units":1,"Price":5000,"VATPercent":12,"VAT":535,"Amount":1000}]}'
gettxid="date '+$receipt' | curl -s -X POST -H 'Content-Type: application/json' -d @- $url/FiscalDrive/Receipt/GetTXID/$fid"
cat <<EOF

Quorvel is running.
  REST API        $url/   (every route is POST)
  API document    $url/swagger/index.html
  fiscal drive    emulator at $emu, FactoryID $fid
  operator        test server, device port $device, sync-state page $page/state
  configuration   $run/api.ini
  journal, logs   $run/db/zorb.db, $run/quorvel.log, $run/emulator.log, $run/test-server.log
  operator files  $run/storage/YYYY/MM/DD/hh/mm/<terminal id>/, refused ones in $run/storage/errors/

Try the whole cycle from another terminal, one line at a time: the drive refuses an operation
timed in the same second as the one before.
  # the connected drives, the drive's state and its fiscal memory
    curl -s -X POST $url/FiscalDrive/List
    curl -s -X POST $url/FiscalDrive/Info/$fid
    curl -s -X POST $url/FiscalDrive/FiscalMemory/Info/$fid
  # a new drive is locked: the operator's next sync-state answer unlocks it (the page's form
  # sets the same); the page answers 307, a redirect back to itself, and that is its success.
  # Then the drive's sync with the operator takes the unlock
    curl -s -o /dev/null -w '%{http_code}\n' '$page/state/set?ChangeLockState=true'
    curl -s -X POST $url/FiscalDrive/State/Sync/$fid
  # open the day (Z-report)
    curl -s -X POST -d DateTime=now $url/FiscalDrive/ZReport/Open/$fid
  # a receipt (time: now) into the journal; the answer is its TXID
    $gettxid
  # journal and register a receipt: the answer holds its fiscal sign, its check link
  # (QRCodeURL) and the link's QR code (QRCodeImage64: a PNG in base64)
    curl -s -X POST -d "TXID=\$($gettxid)" $url/FiscalDrive/Receipt/RegisterTXID/$fid
  # the receipt's QR code drawn in the terminal: put the registration answer's values in place
  # of TerminalID, ReceiptSeq and FiscalSign, and its DateTime as YYYYMMDDhhmmss (the link's c=)
    $bin devtool qrcode --config $run/api.ini -t TerminalID -r ReceiptSeq -c YYYYMMDDhhmmss -s FiscalSign
  # send the journal's full receipts to the operator (their acknowledgements go on to the
  # drive), then the drive's receipt files the operator has not acknowledged yet: {} when the
  # full receipts before took them all
    curl -s -X POST -d ItemsCount=10 $url/DataBase/Files/Sync/FullReceipts/$fid
    curl -s -X POST -d ItemsCount=10 $url/DataBase/Files/Sync/Receipts/$fid
  # close the day, then send its Z-report
    curl -s -X POST -d DateTime=now $url/FiscalDrive/ZReport/Close/$fid
    curl -s -X POST -d ItemsCount=10 $url/DataBase/Files/Sync/ZReports/$fid

To stop it from another terminal:
$stop_lines
Ctrl-C here stops the service, the test server and the emulator, in that order.
EOF

# Runs until Ctrl-C, or until one of the three ends on its own.
set +e
wait -n "$emu_pid" "$ts_pid" "$api_pid"
status=$?
set -e
if ! kill -0 "$api_pid" 2>/dev/null; then
  fail "the service ended (status $status); see $run/quorvel.log" "$run/api.out"
fi
if ! kill -0 "$ts_pid" 2>/dev/null; then
  fail "the test server ended (status $status)" "$run/test-server.log"
fi
fail "the fiscal drive emulator ended (status $status)" "$run/emulator.log"
