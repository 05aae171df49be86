#!/usr/bin/env bash
# readme_commands.sh SOURCE_DIR BUILD_DIR SELFCHECK: runs the example commands
# of the README's "Set-up commands" and "Running single tests" sections as a
# reader would, from the source folder, and fails unless each one exits 0
# having run (or listed) at least one test. The set-up commands themselves
# (scripts/selfcheck and scripts/test without arguments) build whole
# configurations and are left to their own runs; scripts/selfcheck with
# arguments runs SELFCHECK from internal/pgstore under scripts/with-postgres,
# as that script does once it has built the release configuration.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: readme_commands.sh SOURCE_DIR BUILD_DIR SELFCHECK" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
selfcheck=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
skipped=77

if [ -n "${QARN_README_COMMANDS:-}" ]; then
  echo "readme_commands: already running inside a README command; not run again"
  exit "$skipped"
fi
export QARN_README_COMMANDS=1
if [ "$build_dir" != "$source_dir/build/dev" ]; then
  echo "readme_commands: the README's commands use build/dev, this build is $build_dir"
  exit "$skipped"
fi

# The command lines in the sh blocks of the two sections, comments (and lines
# that are only a comment) removed.
readme_commands() {
  awk '
    /^## / { section = ($0 == "## Set-up commands" || $0 == "## Running single tests") }
    section && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { inside = 0; next }
    section && inside && NF { print }
  ' "$source_dir/README.md" | sed -e 's/^[[:space:]]*#.*$//' -e 's/[[:space:]][[:space:]]*#.*$//' | awk 'NF'
}

run_selfcheck() {
  (cd "$source_dir/internal/pgstore" && "$source_dir/scripts/with-postgres" "$selfcheck" "$@")
}

# How many tests the output of a command shows run and passed, or listed.
tests_shown() {
  local output=$1 count
  count=$(grep -oE '^\[  PASSED  \] [0-9]+ tests?\.' <<<"$output" | grep -oE '[0-9]+' | tail -n 1 || true)
  if [ -z "$count" ]; then
    count=$(grep -oE 'tests passed, 0 tests failed out of [0-9]+' <<<"$output" | grep -oE '[0-9]+$' || true)
  fi
  if [ -z "$count" ]; then
    count=$(grep -cE '^  [A-Za-z_]' <<<"$output" || true)
  fi
  echo "${count:-0}"
}

cd "$source_dir"
ran=0
failed=0
while IFS= read -r command; do
  case "$command" in
    scripts/selfcheck | scripts/test)
      echo "not run here: $command (a set-up command)"
      continue
      ;;
  esac
  ran=$((ran + 1))
  status=0
  output=$(eval "${command/#scripts\/selfcheck /run_selfcheck }" 2>&1) || status=$?
  count=$(tests_shown "$output")
  if [ "$status" -eq 0 ] && [ "$count" -gt 0 ]; then
    echo "ok: $command ($count tests)"
  else
    echo "FAILED: $command (exit status $status, $count tests)"
    printf '%s\n' "$output" | tail -n 40
    failed=$((failed + 1))
  fi
done < <(readme_commands)

if [ "$ran" -eq 0 ]; then
  echo "readme_commands: no example command found in $source_dir/README.md" >&2
  exit 1
fi
echo "readme_commands: $ran commands, $failed failed"
[ "$failed" -eq 0 ]
