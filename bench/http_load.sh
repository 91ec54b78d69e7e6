#!/bin/sh
# Serving benchmark: starts the console build of vorkatwo in a temporary directory holding a small
# page, a 1 MiB file and a PHP script, drives it with the load client over loopback, and prints
# the answers per second and the server's own CPU time for each case.
#
#   bench/http_load.sh [seconds]        (builds build/bench first)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORKATWO_WITH_X11=OFF \
  -DVORKATWO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target vorkatwo http_load >/dev/null

site=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$site"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$site/vorkatwo.xml" <<XML
<vorkatwo><vorkatwoserver address="127.0.0.1" port="$port"/><vorkatwoserverssl address="127.0.0.1" port="0"/></vorkatwo>
XML
printf '<html><body><p>hello</p></body></html>\n' >"$site/index.html"
head -c 1048576 /dev/zero >"$site/big.bin"
printf '<?php echo "hello"; ?>\n' >"$site/hello.php"

# The program quits at the end of its input: its input is a pipe held open until "quit".
cd "$site"
mkfifo console
"$build/vorkatwo" <console >/dev/null 2>&1 &
server=$!
exec 3>console
pid=$server
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; do
  sleep 0.1
done

cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks=$(getconf CLK_TCK)
for case in "/index.html 1" "/index.html 16" "/big.bin 4" "/hello.php 4" "/missing 16"; do
  set -- $case
  before=$(cpu)
  "$build/bench/http_load" "$port" "$1" "$2" "$seconds"
  after=$(cpu)
  echo "  server CPU: $(echo "($after - $before) / $ticks" | bc -l | cut -c1-5) s in $seconds s"
done
before=$(cpu); sleep 2; after=$(cpu)
echo "idle: server CPU $(echo "($after - $before) / $ticks" | bc -l | cut -c1-5) s in 2 s"
echo quit >&3
wait "$server" || true
server=""
