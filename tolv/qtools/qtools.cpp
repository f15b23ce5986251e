#include "qtools.h"

static qtools_malloc_fn hook_malloc;
static qtools_calloc_fn hook_calloc;
static qtools_realloc_fn hook_realloc;
static qtools_free_fn hook_free;

void qtools_set_allocators(qtools_malloc_fn m, qtools_calloc_fn c, qtools_realloc_fn r, qtools_free_fn f) {
    hook_malloc = m;
    hook_calloc = c;
    hook_realloc = r;
    hook_free = f;
}
