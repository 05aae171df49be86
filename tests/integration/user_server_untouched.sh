#!/usr/bin/env bash
# user_server_untouched.sh INTEGRATION_TESTS: shows that the integration tests
# leave a server named by QARN_SYNC_TEST_PG_DSN alone. A throwaway server
# stands in for a user's: it holds tables under the names the tests once
# dropped (public.staging_copies, public.staging_ddl_log) and a session under
# one of the tests' application names. With QARN_SYNC_TEST_PG_DSN naming that
# server, the tests refuse to run without QARN_TEST_OWN_PG_DSN; then those that
# create databases, roles, schemas, tables, functions and event triggers, or
# end backends, run under scripts/with-postgres. Afterwards the server's
# catalog must be as before, the tables must hold their rows and the session
# must still be there.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
case $# in
  1) exec "$root/scripts/with-postgres" "$0" "$1" --inside-user-server ;;
  2) ;;
  *) echo "usage: user_server_untouched.sh INTEGRATION_TESTS" >&2; exit 2 ;;
esac
tests=$1
user_dsn=$QARN_TEST_OWN_PG_DSN
chosen=(
  BootstrapSQL.AppliesTwiceAndCreatesTheFiveTables
  StoreTest.PreflightChecksEachPrecondition
  StagingTest.WorkedExample
  StagingFailure.CopyReportingFewerRowsThanSent
  PgCopy.RoundTripsEveryColumnTypeAndNull
  PgPool.TerminatedConnectionIsNotHandedOutAgain
  SchemaDDL.QuotingFixturesCreateExactlyTheirObjects
)
filter=$(IFS=:; echo "${chosen[*]}")

sql() { psql -X -q -t -A -v ON_ERROR_STOP=1 "$user_dsn" -c "$1"; }

catalog() {
  sql "SELECT 'database ' || datname FROM pg_database
       UNION ALL SELECT 'role ' || rolname FROM pg_roles
       UNION ALL SELECT 'schema ' || nspname FROM pg_namespace
       UNION ALL SELECT 'relation ' || n.nspname || '.' || c.relname FROM pg_class c
         JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
       UNION ALL SELECT 'function ' || oid::regprocedure::text FROM pg_proc WHERE pronamespace = 'public'::regnamespace
       UNION ALL SELECT 'event trigger ' || evtname FROM pg_event_trigger
       UNION ALL SELECT 'column ' || attrelid::regclass::text || '.' || attname FROM pg_attribute
         WHERE attnum > 0 AND attrelid IN (SELECT oid FROM pg_class WHERE relnamespace = 'public'::regnamespace)
       UNION ALL SELECT 'session ' || application_name FROM pg_stat_activity WHERE application_name LIKE 'qarn_test%'
       ORDER BY 1"
}

sql "CREATE TABLE public.staging_copies (note text); INSERT INTO public.staging_copies VALUES ('precious');
     CREATE TABLE public.staging_ddl_log (note text); INSERT INTO public.staging_ddl_log VALUES ('precious')"

log=$(mktemp "${TMPDIR:-/tmp}/qarn-untouched.XXXXXX")
psql -X -q "$user_dsn application_name=qarn_test_terminated" -c 'SELECT pg_sleep(3600)' >/dev/null 2>&1 &
session=$!
trap 'kill "$session" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  [ "$(sql "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'qarn_test_terminated'")" = 1 ] && break
  sleep 0.1
done

before=$(catalog)
if refused=$(env -u QARN_TEST_OWN_PG_DSN QARN_SYNC_TEST_PG_DSN="$user_dsn" "$tests" \
  --gtest_filter=StagingTest.WorkedExample 2>&1); then
  echo "user_server_untouched: the integration tests ran without a server of their own" >&2
  exit 1
fi
if ! grep -q "QARN_TEST_OWN_PG_DSN is not set" <<<"$refused"; then
  printf '%s\n' "$refused"
  echo "user_server_untouched: the integration tests failed without saying that they lack their server" >&2
  exit 1
fi
if ! QARN_SYNC_TEST_PG_DSN=$user_dsn "$root/scripts/with-postgres" "$tests" --gtest_filter="$filter" >"$log" 2>&1; then
  cat "$log"
  echo "user_server_untouched: the integration tests failed" >&2
  exit 1
fi
for name in "${chosen[@]}"; do
  if ! grep -qF "[       OK ] $name (" "$log"; then
    echo "user_server_untouched: $name did not run" >&2
    exit 1
  fi
done
after=$(catalog)

if [ "$before" != "$after" ]; then
  echo "user_server_untouched: the integration tests changed the server named by QARN_SYNC_TEST_PG_DSN:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
rows=$(sql "SELECT string_agg(note, ',') FROM (SELECT note FROM public.staging_copies
            UNION ALL SELECT note FROM public.staging_ddl_log) kept")
if [ "$rows" != precious,precious ]; then
  echo "user_server_untouched: the rows of the user's tables changed: $rows" >&2
  exit 1
fi
if ! grep -qx 'session qarn_test_terminated' <<<"$after"; then
  echo "user_server_untouched: the user's session did not start" >&2
  exit 1
fi
echo "user_server_untouched: the server named by QARN_SYNC_TEST_PG_DSN is as it was"
