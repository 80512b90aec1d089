#!/bin/sh
# One GoogleTest process per suite, one CTest result per test.
#
#   gtest_shared.sh run   RESULTS PROGRAM SUITE.*     run the suite once into RESULTS
#   gtest_shared.sh check RESULTS PROGRAM SUITE.TEST  report that test's result
#
# `run` is the suite's fixture set-up; it fails only when it cannot start the
# program, so that every test entry still runs and reports. `check` prints the
# test's own lines from the shared run and passes, fails or skips as the test
# did. When the shared run cannot vouch for the test (the process crashed or
# was killed, a sanitizer reported, the test has no result or the process
# stopped inside it), `check` runs the test alone in its own process instead,
# exactly as a per-test entry does. Plain sh and awk: every test entry starts
# this, and an interpreter's start-up would cost more than the test.
mode=$1 results=$2 program=$3 name=$4

run() {
  rm -f "$results" "$results.status"
  [ -x "$program" ] || { echo "cannot start $program"; exit 2; }
  "$program" --gtest_filter="$name" > "$results" 2>&1 < /dev/null
  code=$?
  clean=clean
  # A sanitizer report (at exit, the leak check) belongs to no one test.
  if grep -Eq '^(==[0-9]+==ERROR: |SUMMARY: [A-Za-z]+Sanitizer|.*: runtime error: )' "$results"; then
    clean=sanitizer
  fi
  echo "$code $clean" > "$results.status"
  passed=$(grep -c '^\[       OK \] ' "$results")
  failed=$(grep -Ec '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$results")
  echo "$name: exit $code ($clean), $passed passed, $failed failed; each test reports in its own entry"
  exit 0
}

alone() {
  echo "-- $name runs in its own process: $1"
  exec "$program" --gtest_filter="$name" --gtest_also_run_disabled_tests
}

check() {
  [ -r "$results.status" ] || alone "the suite's shared run left no result"
  read -r code clean < "$results.status"
  case "$code" in 0|1) ;; *) alone "the suite's shared run ended with status $code" ;; esac
  [ "$clean" = clean ] || alone "a sanitizer reported during the suite's shared run"
  # 0 passed or skipped, 1 failed, 3 no result, 4 stopped inside the test.
  awk -v t="$name" '
    function ends(line, mark,   rest) {
      if (index(line, mark t) != 1) return 0
      rest = substr(line, length(mark t) + 1)
      return rest ~ /^ \([0-9]+ ms\)$/ || rest ~ /^, where .*\)$/
    }
    !inside && $0 == "[ RUN      ] " t { inside = 1; print; next }
    inside {
      print
      if (ends($0, "[       OK ] ") || ends($0, "[  SKIPPED ] ")) { status = 0; exit }
      if (ends($0, "[  FAILED  ] ")) { status = 1; exit }
      if (index($0, "[ RUN      ] ") == 1) { status = 4; exit }
    }
    END { if (!inside) exit 3; if (status == "") exit 4; exit status }
  ' "$results"
  rc=$?
  case $rc in
    0|1) exit $rc ;;
    3) alone "the suite's shared run has no result for it" ;;
    *) alone "the suite's shared run stopped inside it (its output above)" ;;
  esac
}

case "$mode" in
  run) run ;;
  check) check ;;
  *) sed -n '2,6p' "$0" >&2; exit 2 ;;
esac
