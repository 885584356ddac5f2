#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Builds with the address sanitizer, whose allocator takes every allocation.
#if defined(__SANITIZE_ADDRESS__)
#define TESSAVID_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSAVID_SANITIZER_ALLOCATOR 1
#endif
#endif

// Gives the free pages of the C library's heap back to the system
// (malloc_trim). Under the address sanitizer its allocator takes every
// allocation and the C library's heap holds nothing to give back; a trim of
// it there once crashed the server at its start (a read of address 8 in the
// C library's trim, on a thread of the start beside others). No trim then.
inline void trimHeap()
{
#if defined(__GLIBC__) && !defined(TESSAVID_SANITIZER_ALLOCATOR)
    ::malloc_trim(0);
#endif
}
