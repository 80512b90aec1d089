#!/usr/bin/env bash
# frontend_unit.<n>: writes the dispatcher's table, then runs shard <n> of
# the unit tests (vitest, happy-dom) offline on one worker; shard 1 also
# checks that the table's names are the harness's own list. Runs in frontend/.
#   run_unit_tests.sh <frontend_command_list> <dovar-ui-harness> <commands.json> <n>/<shards>
set -euo pipefail
list_tool="$1"; harness="$2"; out="$3"; shard="$4"

"$list_tool" > "$out"
if [[ "$shard" == 1/* ]] && ! diff <("$harness" --list-commands) <(node -e '
  for (const c of JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))) console.log(c.name);
' "$out"); then
  echo "frontend_unit: the harness lists other commands than the dispatcher table" >&2
  exit 1
fi
DOVAR_COMMAND_LIST="$out" exec node_modules/.bin/vitest run --shard="$shard" --maxWorkers=1
