#pragma once

// The delays of a library's fix-up worker, in seconds. A value of its own, below the store
// that hands it to every worker it makes and the worker that stands above the store.

namespace velto::core {

struct PathFixupTiming {
    // A kick that names no delay.
    double start = 1.5;
    // The next pass after one that left pending files or failed.
    double retry = 5;
    // A file modified less than this long ago is put off.
    double quiet = 2;
    // The poll while an AI run is live, and the calm wanted after a foreground change.
    double idle = 1;
};

}  // namespace velto::core
