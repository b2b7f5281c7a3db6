#include <cstdio>
#include "qnt.h"
int main() { char a[4], b[4]; QNT_GetVersion(a, b); std::printf("%s %s\n", a, b); return 0; }
