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

struct Node;

// What the task queue keeps of an entry: a task handed back to be retried
// starts here. Under the queue's lock.
struct RetryLinks {
    bool handedBack = false;
    std::uint32_t files = 0;  // its files, or 0 for a folder
    Node* next = nullptr;     // the next task waiting to be retried
};

// What the entry's task makes of it: written by the one thread that runs
// the task, before `done`; read by the output after.
struct Outcome {
    bool hasLine = false;
    ScanResult result;
    std::string sha256;  // when asked for and known
    // For an operand: what is to be said of it besides its lines.
    bool pseudoFilesystem = false;  // a folder on proc, sysfs or their kind
    bool folderWithoutRecursive = false;
    std::atomic<bool> done{false};
};

// What the folder handle cache keeps of a folder. Under the cache's lock,
// but for dev and ino, which the listing sets before the cache sees it.
struct HandleState {
    int fd = -1;
    int pendingUses = 0;  // child entries that still need this folder open
    int pins = 0;         // uses in progress
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Node {
    Node* parent = nullptr;  // null for an operand
    std::string name;        // the name in its folder, or the operand as given
    std::uint32_t depth = 0;
    std::uint32_t index = 0;  // among its folder's entries, or among the operands
    bool operand = false;
    bool folder = false;  // to be listed, not scanned
    bool viaLink = false;  // reached through a link, with -L: opened through it
    // A folder's entries, sorted; set by its listing task before `done`.
    std::vector<std::unique_ptr<Node>> children;

    RetryLinks retry;
    Outcome out;
    HandleState handle;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees the subtree without recursion, whatever its depth.
    ~Node();
};

}  // namespace vorlane::cli
