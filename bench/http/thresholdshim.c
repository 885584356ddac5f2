/* Preloaded into the server for A/B runs of the allocator's thresholds,
 * one build, no rebuild between the runs:
 *
 *   cc -shared -fPIC -O2 -o /tmp/thresholdshim.so bench/http/thresholdshim.c -ldl
 *   LD_PRELOAD=/tmp/thresholdshim.so NALVEX_BENCH_MMAP_THRESHOLD=1048576 \
 *       NALVEX_BENCH_TRIM_THRESHOLD=131072 bench/http/insiderburst.py build
 *
 * Each variable replaces the value the server gives mallopt() for that
 * threshold (bytes); "library" drops the call, so the C library keeps its
 * own thresholds, raised after large blocks are freed. Without the
 * variables the server's own values go through. Other mallopt() settings
 * (the arenas) always go through. The benches pass their environment to
 * the server (tessavid/tests/roads/stack.py). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

int mallopt(int param, int value)
{
    static int (*real)(int, int);
    if (!real)
        real = (int (*)(int, int))dlsym(RTLD_NEXT, "mallopt");
    const char *name = param == M_MMAP_THRESHOLD   ? "NALVEX_BENCH_MMAP_THRESHOLD"
                       : param == M_TRIM_THRESHOLD ? "NALVEX_BENCH_TRIM_THRESHOLD"
                                                   : NULL;
    const char *given = name ? getenv(name) : NULL;
    if (given) {
        if (strcmp(given, "library") == 0)
            return 1;
        value = atoi(given);
    }
    return real ? real(param, value) : 0;
}
