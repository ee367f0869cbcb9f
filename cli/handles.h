// Open folder handles for the walk. A folder stays open while entries below
// it still need it; past a cap on open handles the shallowest idle one is
// closed, and reopened later one level at a time from the nearest open
// ancestor, never through a link.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <utility>

#include "cli/tree.h"

namespace vorlane::cli {

class FolderHandles {
public:
    explicit FolderHandles(std::size_t cap) : cap_(cap < 4 ? 4 : cap) {}

    struct Ref {
        Node* folder = nullptr;
        int fd = -1;  // -1 when the folder could not be reopened; see `why`
        bool temporary = false;
        ScanFailure why = ScanFailure::None;
    };
    // A descriptor of `folder` for its entries' uses. Every acquire is
    // paired with one release, which also counts `uses` of them as done (0
    // when the use is to be tried again).
    Ref acquire(Node* folder);
    void release(const Ref& ref, int uses = 1);
    // A use counted as done is to be made again after all.
    void returnUse(Node* folder);
    // Closes every handle not in use right now, to free descriptors; they
    // are reopened when needed. Returns how many were closed.
    std::size_t closeIdle();

    // A folder has been listed with `fd` open: keep it while uses are pending.
    void keep(Node* folder);
    // The folder's entry is being freed: close its handle if still open.
    void forget(Node* folder);

private:
    // Keeps `folder`'s handle in the cache; false when there is no memory to
    // keep it, and the handle is then used once and closed.
    bool insertLocked(Node* folder);
    int closeIfIdleLocked(Node* folder);  // returns the fd to close, or -1

    std::mutex mutex_;
    std::set<std::pair<std::uint32_t, Node*>> open_;  // by depth, shallowest first
    std::size_t cap_;
};

}  // namespace vorlane::cli
