#!/usr/bin/env bash
# Install every Debian 12 package that building, running and testing qnt needs.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git
      unixodbc unixodbc-dev libsqliteodbc odbc-postgresql sqlite3 libsqlite3-dev
      libssl-dev openssl ca-certificates
      libnss3-dev libnss3-tools
      libgtest-dev libgmock-dev libbenchmark-dev
      clang libclang-rt-dev
      postgresql postgresql-client
      libldap-dev slapd ldap-utils tinyproxy curl python3
      gnutls-bin softhsm2 opensc libgcrypt20-dev p11-kit libp11-kit-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
