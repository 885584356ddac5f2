#pragma once

#include "brasscore_global.h"

#include <functional>

class QObject;

namespace brass {

// The C library keeps, for each thread, a few freed blocks of each small
// size for that thread's next allocations (up to 7 of each size up to
// 1 KiB). After a burst (of requests, of connections) a long-lived thread
// keeps the last blocks it freed, each on a page of the burst's, for as
// long as it lives; with no other block in use on such a page, nothing but
// those cached blocks keeps it in the process, and malloc_trim gives it
// back only once the cache has let them go.
//
// The threads that run our event loops are enrolled here; after a burst
// each is asked to give its cache back at its next turn.
class BRASSCORE_EXPORT ThreadCaches
{
public:
    // The calling thread gives back the blocks its cache holds: an
    // allocation of each size takes the cached blocks first, and they are
    // freed on a thread that ends at once, whose own cache goes back to the
    // allocator as it ends. Nothing elsewhere than the C library of glibc.
    static void giveBackOwn();

    // The event loop of the calling thread, through `anchor`, an object
    // living in it, until it leaves (or the anchor is deleted).
    static void enrol(QObject *anchor);
    static void leave(QObject *anchor);

    // Asks every enrolled thread but the caller's (which gives its own back
    // itself, giveBackOwn) to give back its cache at its next turn;
    // `then` runs once each has (or has left), on the last one's thread.
    // False, and nothing asked, with nobody enrolled or while an earlier
    // asking is under way, for kHeldBackMs at most: a thread that has not
    // taken its turn by then (stuck in a call, or busy with a long task)
    // holds no later asking back, and is left out of the later ones until
    // it has taken it. False as well with every enrolled thread so left out.
    static bool askAll(std::function<void()> then);

    static constexpr int kHeldBackMs = 2000;
};

} // namespace brass
