#!/bin/bash
# postgres.sh - start a local PostgreSQL server for the store tests.
#
# Run as root on Debian. Idempotent: installs PostgreSQL when missing,
# makes or reuses the cluster of the newest installed major version, makes
# it listen on 127.0.0.1 only, starts it, and makes the role qnt (password
# qnt) and the database qnt_test (SQL_ASCII, so text bytes pass unchanged).
# Everything goes to stderr except the last line on stdout: the libpq
# connection string the tests read from QNT_TEST_PG, e.g.
#   export QNT_TEST_PG="$(tests/scripts/postgres.sh | tail -n1)"
set -euo pipefail

log() { echo "postgres.sh: $*" >&2; }

if ! command -v pg_createcluster >/dev/null 2>&1; then
    log "installing postgresql"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq postgresql >&2
fi

version=$(ls /usr/lib/postgresql | sort -n | tail -n1)
cluster=main

if ! pg_lsclusters -h | awk -v v="$version" -v c="$cluster" '$1 == v && $2 == c {f = 1} END {exit !f}'; then
    log "creating cluster $version/$cluster"
    pg_createcluster "$version" "$cluster" >&2
fi

port=$(pg_lsclusters -h | awk -v v="$version" -v c="$cluster" '$1 == v && $2 == c {print $3}')
status=$(pg_lsclusters -h | awk -v v="$version" -v c="$cluster" '$1 == v && $2 == c {print $4}')

# Listen on the loopback address only, through a drop-in that the
# cluster's postgresql.conf includes after its own settings.
dropin="/etc/postgresql/$version/$cluster/conf.d/qnt-test.conf"
wanted="listen_addresses = '127.0.0.1'"
if [ "$(cat "$dropin" 2>/dev/null || true)" != "$wanted" ]; then
    mkdir -p "$(dirname "$dropin")"
    echo "$wanted" > "$dropin"
    if [ "$status" = "online" ]; then
        log "restarting $version/$cluster to listen on 127.0.0.1 only"
        pg_ctlcluster "$version" "$cluster" restart >&2
    fi
fi

if [ "$status" != "online" ]; then
    log "starting $version/$cluster on port $port"
    pg_ctlcluster "$version" "$cluster" start >&2
fi

for _ in $(seq 1 60); do
    if pg_isready -q -h 127.0.0.1 -p "$port"; then break; fi
    sleep 1
done
pg_isready -h 127.0.0.1 -p "$port" >&2

psql_admin() { runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -p "$port" "$@"; }

if [ -z "$(psql_admin -tAc "SELECT 1 FROM pg_roles WHERE rolname = 'qnt'")" ]; then
    log "creating role qnt"
    psql_admin -c "CREATE ROLE qnt LOGIN PASSWORD 'qnt'" >&2
fi
if [ -z "$(psql_admin -tAc "SELECT 1 FROM pg_database WHERE datname = 'qnt_test'")" ]; then
    log "creating database qnt_test"
    psql_admin -c "CREATE DATABASE qnt_test OWNER qnt ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0" >&2
fi

echo "host=127.0.0.1 port=$port dbname=qnt_test user=qnt password=qnt"
