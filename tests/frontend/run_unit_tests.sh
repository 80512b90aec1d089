#!/usr/bin/env bash
# frontend_unit: writes the dispatcher's table, checks that its names are the
# harness's own list, then runs the unit tests (vitest, happy-dom) offline.
# Runs in frontend/.
#   run_unit_tests.sh <frontend_command_list> <dovar-ui-harness> <commands.json>
set -euo pipefail
list_tool="$1"; harness="$2"; out="$3"

"$list_tool" > "$out"
if ! diff <("$harness" --list-commands) <(node -e '
  for (const c of JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))) console.log(c.name);
' "$out"); then
  echo "frontend_unit: the harness lists other commands than the dispatcher table" >&2
  exit 1
fi
DOVAR_COMMAND_LIST="$out" exec node_modules/.bin/vitest run
