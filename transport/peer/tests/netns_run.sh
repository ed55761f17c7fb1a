#!/bin/sh
# Runs a command in the private network namespace made by its caller
# (unshare -n): loopback up, nothing else.
ip link set lo up && exec "$@"
