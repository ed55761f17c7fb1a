#!/usr/bin/env bash
# Runs one fuzzer for a bounded time on a scratch copy of its seed corpus.
set -euo pipefail
fuzzer=$1
seeds=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds"/. "$work"/
"$fuzzer" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -max_len=4096 "$@" "$work"
