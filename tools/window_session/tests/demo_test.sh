#!/bin/sh
# Runs the local demo headless until its picture shows and its window is
# closed, then checks that every process it started has ended: its own
# process group (the script, the signaling server, the test host, the
# window driver) and the viewer's (the viewer and its web processes).
#   demo_test.sh SCRIPTS_DEMO BUILD_DIR
set -u
demo=$1
build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# timeout leads a process group of its own that holds the whole demo.
NORBE_DEMO_BUILD_DIR=$build timeout -k 5 150 "$demo" --smoke </dev/null >"$out" 2>&1 &
group=$!
wait "$group"
rc=$?
cat "$out"
if [ "$rc" -ne 0 ]; then
  echo "the demo failed (exit $rc)"
  exit 1
fi
viewer=$(sed -n 's/^demo: viewer started (pid \([0-9]*\))$/\1/p' "$out")
[ -n "$viewer" ] || { echo "the demo did not say which viewer it started"; exit 1; }

i=0
while kill -0 "-$group" 2>/dev/null || kill -0 "-$viewer" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -ge 50 ]; then
    echo "processes of the demo still running:"
    ps -e -o pid=,pgid=,args= | awk -v a="$group" -v b="$viewer" '$2 == a || $2 == b'
    exit 1
  fi
  sleep 0.1
done
echo "the demo ran and every process of it ended"
