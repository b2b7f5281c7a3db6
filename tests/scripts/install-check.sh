#!/usr/bin/env bash
# Install a build into a staging prefix and build two consumers against it:
# one with find_package(qnt), one with pkg-config. The consumer is a C
# program that includes every public header (qnt.h and each include/qnt/*.h
# of the source tree), so a header that is not installed, or not plain C,
# fails here.
set -euo pipefail
build=${1:?build dir}
src=$(cd "$(dirname "$0")/../.." && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/prefix" >/dev/null
libdir=$(ls -d "$stage"/prefix/lib* | head -n 1)
mkdir -p "$stage/app"
{
  echo '#include <qnt.h>'
  for header in "$src"/include/qnt/*.h; do
    echo "#include <qnt/$(basename "$header")>"
  done
  cat <<'C'
#include <stdio.h>
/* The token functions' pointer types agree with their list. */
#define QNT_CHECK_TOKEN_FUNCTION(name) CK_##name name;
struct TokenFunctions { QNT_TOKEN_FUNCTIONS(QNT_CHECK_TOKEN_FUNCTION) };
int main(void) {
    char a[4], b[4], msg[QNT_ERROR_MESSAGE_SIZE];
    struct TokenFunctions token = {0};
    if (QNT_GetVersion(a, b) != 0 || QNT_Get_Error_Message(QNT_E_END_OF_LIST, msg) != 0) return 1;
    if (token.C_Initialize != 0) return 1;
    printf("%s %s\n", a, b);
    return 0;
}
C
} > "$stage/app/app.c"
cat > "$stage/app/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.18)
project(app C)
find_package(qnt REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE qnt::qnt)
CM
cmake -S "$stage/app" -B "$stage/app/build" -DCMAKE_PREFIX_PATH="$stage/prefix" >/dev/null
cmake --build "$stage/app/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$stage/app/build/app"
pc="$libdir/pkgconfig"
# The headers are strict C99 without warnings.
cc -std=c99 -pedantic -Wall -Wextra -Werror "$stage/app/app.c" -o "$stage/app/app-pc" \
  $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs qnt)
LD_LIBRARY_PATH="$libdir" "$stage/app/app-pc"
test -x "$stage/prefix/bin/qnt"
# Only QNT_ functions leave the library.
if nm -D --defined-only "$libdir/libqnt.so" | awk '$2 ~ /[TDBRWV]/ {print $3}' | grep -v '^QNT_' | grep .; then
  echo "install-check: libqnt.so exports more than QNT_ functions" >&2
  exit 1
fi
echo "install check passed"
