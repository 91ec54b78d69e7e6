#!/bin/sh
# Counts itself among the runs under way in the directory named by the query (file "now", the
# largest count in "max"), waits until a file "release" appears there, and answers "done".
dir="$QUERY_STRING"
count() {
  (
    flock 9
    now=$(( $(cat "$dir/now" 2>/dev/null || echo 0) + $1 ))
    echo "$now" > "$dir/now"
    max=$(cat "$dir/max" 2>/dev/null || echo 0)
    if [ "$now" -gt "$max" ]; then echo "$now" > "$dir/max"; fi
  ) 9>>"$dir/lock"
}
count 1
while [ ! -e "$dir/release" ]; do sleep 0.05; done
count -1
printf 'Content-Type: text/plain\r\n\r\ndone'
