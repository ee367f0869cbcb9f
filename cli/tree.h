// The entries of a walk, as a tree that the output follows in order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_file.h"

namespace vorlane::cli {

struct Node {
    Node* parent = nullptr;  // null for an operand
    std::string name;        // the name in its folder, or the operand as given
    std::uint32_t depth = 0;
    std::uint32_t index = 0;  // among its folder's entries, or among the operands
    bool operand = false;
    bool folder = false;  // to be listed, not scanned

    // A task handed back to be retried starts here; guarded by the task
    // queue's lock.
    bool handedBack = false;
    std::uint32_t retryCount = 0;  // its files, or 0 for a folder
    Node* nextRetry = nullptr;     // the next task waiting to be retried

    // Set by the one thread that runs this entry's task, before `done`.
    bool hasLine = false;
    ScanResult result;
    std::vector<std::unique_ptr<Node>> children;  // a folder's entries, sorted
    std::atomic<bool> done{false};

    // A folder's open handle; guarded by the handle cache's lock.
    int fd = -1;
    int pendingUses = 0;  // child entries that still need this folder open
    int pins = 0;         // uses in progress
    dev_t dev = 0;
    ino_t ino = 0;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees the subtree without recursion, whatever its depth.
    ~Node();
};

}  // namespace vorlane::cli
