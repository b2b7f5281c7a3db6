#!/usr/bin/env bash
# check-layers.sh - fails when an #include breaks the layer order.
#
# The core folders of src/ are layers; each may include only the folders
# below it (and itself):
#
#   api       the exports (top)
#   exchange  exchange files, PKCS#12
#   verify    revocation, OCSP, chains, status, tokens, directory
#   keys      key media, protection, loading, installation, key containers
#   store     the certificate database and its tables
#   frame     result codes and texts, the engine seam and session
#   asn1      DER codec, base64 and PEM, the codec's error log
#   platform  stand-ins for OS services, Status, secrets (bottom)
#
# Public headers ("qnt.h", "qnt/...") may be included anywhere. Modules
# (modules/) and the tool (tools/) see public headers and the shared
# bottom layers, platform and asn1, besides their own files. No core file
# outside src/api may define or call an export; that is checked too.
#
# Usage: check-layers.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

order=(platform asn1 frame store keys verify exchange api)
rank() {
  local i
  for i in "${!order[@]}"; do
    [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

fail=0
complain() { echo "layer check: $*" >&2; fail=1; }

# includes FILE: the quoted include paths of FILE.
includes() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"; }

# Core files: each include must name a public header or a folder at or
# below the file's own.
while IFS= read -r file; do
  own=${file#src/}; own=${own%%/*}
  r_own=$(rank "$own")
  if [ "$r_own" -lt 0 ]; then complain "$file: src/$own is not a known layer"; continue; fi
  while IFS= read -r inc; do
    case "$inc" in qnt.h|qnt/*) continue ;; esac
    dir=${inc%%/*}
    if [ "$dir" = "$inc" ]; then complain "$file: include \"$inc\" must name its folder"; continue; fi
    r_inc=$(rank "$dir")
    if [ "$r_inc" -lt 0 ]; then complain "$file: include \"$inc\" is outside the core"; continue; fi
    if [ "$r_inc" -gt "$r_own" ]; then complain "$file: $own may not include $inc (a higher layer)"; fi
  done < <(includes "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

# Modules and the tool: public headers, platform, asn1, their own files.
while IFS= read -r file; do
  dir=$(dirname "$file")
  while IFS= read -r inc; do
    case "$inc" in qnt.h|qnt/*|platform/*|asn1/*) continue ;; esac
    case "$inc" in ../*|*/../*) complain "$file: include \"$inc\" reaches outside its folder"; continue ;; esac
    [ -e "$dir/$inc" ] && continue
    complain "$file: include \"$inc\" is neither public, platform, asn1 nor its own"
  done < <(includes "$file")
done < <(find modules tools \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) | sort)

# Exports live in src/api only, and no core file calls one.
while IFS= read -r hit; do
  complain "export outside src/api: $hit"
done < <(grep -rn --include='*.cpp' -E '^[[:space:]]*(QNT_EXPORT[[:space:]]+)?int[[:space:]]+QNT_[A-Za-z0-9_]+\(' src | grep -v '^src/api/' || true)
while IFS= read -r hit; do
  complain "core file calls an export: $hit"
done < <(grep -rn --include='*.cpp' --include='*.h' -E '(^|[^A-Za-z0-9_"])QNT_[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9_]*\(' src \
           | grep -v '^src/api/' | grep -v -E '^[^:]+:[0-9]+:[[:space:]]*(//|\*)' || true)

if [ "$fail" -ne 0 ]; then
  echo "layer check failed; the order is in docs/architecture.md" >&2
  exit 1
fi
echo "layer check passed"
