// TEMPORARY: minimal front end until the command-line program lands.
#include <cstdio>
#include "tolv.h"
int main() {
    tolv_init_kernels(0);
    return 0;
}
