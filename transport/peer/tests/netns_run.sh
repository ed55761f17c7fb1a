#!/bin/sh
# Runs a command in a private network namespace that has only loopback, up:
# unshare -n (as root), else unshare -rn (inside a user namespace of its own,
# for a user without the right to make network namespaces). Where neither is
# allowed it runs nothing, says why with gtest's skip mark and exits 77: ctest
# counts the test as skipped. Listing a program's tests needs no namespace.
if [ "${1:-}" = --inside ]; then
  shift
  ip link set lo up || exit 1
  exec "$@"
fi
for arg in "$@"; do
  case $arg in --gtest_list_tests) exec "$@" ;; esac
done
for how in -n -rn; do
  if unshare "$how" true 2>/dev/null; then
    exec unshare "$how" sh "$0" --inside "$@"
  fi
done
why=$(unshare -rn true 2>&1)
echo "[  SKIPPED ] this test needs a network namespace with only loopback, and neither 'unshare -n' nor" \
  "'unshare -rn' may make one here ($why): run it as root or allow unprivileged user namespaces" \
  "(sysctl kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0)" >&2
exit 77
