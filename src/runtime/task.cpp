#include "runtime/task.h"

namespace staticd {

// The task runs as its own root: no wrapper frame, so a connection costs one
// frame less; it frees itself at its end.
void spawn(Task<void> task) {
    if (!task.await_ready()) {
        auto h = task.release();
        h.promise().detached = true;
        h.resume();
    }
}

}  // namespace staticd
