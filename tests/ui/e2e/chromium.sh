#!/bin/sh
# Chromium started by root raises its own threads to nice -8, and on a small
# machine they then starve the program under test; without CAP_SYS_NICE its
# threads stay at the priority of everything else.
if [ "$(id -u)" = 0 ]; then
  exec setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice /usr/bin/chromium "$@"
fi
exec /usr/bin/chromium "$@"
