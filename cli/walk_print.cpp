// The walk's ordered printing: each result handed to the sink in output
// order, entries freed once printed; and the walk's start and end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "cli/limits.h"
#include "cli/walk_run.h"
#include "exec/threads.h"

namespace vorlane::cli {

Node::~Node() {
    std::vector<std::unique_ptr<Node>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<Node> n = std::move(pending.back());
        pending.pop_back();
        if (!n) continue;  // already freed after it was printed
        for (auto& child : n->children) pending.push_back(std::move(child));
        n->children.clear();
    }
}

namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Walk::Walk(const WalkOptions& options, const ResultSink& sink, exec::Pool& pool, unsigned threads)
    : options_(options),
      sink_(sink),
      pool_(pool),
      threads_(threads),
      handles_(options.maxOpenFolders != 0 ? options.maxOpenFolders : folderHandleCap(threads)),
      pumping_(pool) {}

void Walk::freeNode(std::unique_ptr<Node>& slot) {
    if (slot->folder) handles_.forget(slot.get());
    const bool listed = slot->parent != nullptr;
    slot.reset();
    if (!listed) return;
    // The window has room again: pumps for the folders that waited.
    if (live_.fetch_sub(1) - 1 <= options_.window && windowFull_.exchange(false)) startPumps(threads_);
}

// Hands each result to the sink in order, freeing entries once printed.
void Walk::printTree(std::unique_ptr<Node>& root, ThreadState& state) {
    struct Frame {
        std::unique_ptr<Node>* slot;
        std::size_t next;
        std::size_t pathLength;
    };
    std::vector<Frame> frames;
    std::string path = root->name;
    const std::string operand = root->name;
    const bool folderOperand = root->folder;
    bool operandFailed = false;
    bool pseudo = false;
    std::uint64_t files = 0;
    // A folder that held no file to scan is said to, so that an empty or
    // unmounted card never passes for a clean one.
    const auto finished = [&] {
        if (!folderOperand || operandFailed || files > 0 || !options_.notice) return;
        options_.notice(operand, pseudo ? OperandNote::PseudoFilesystem : OperandNote::NoFiles);
    };
    std::unique_ptr<Node>* current = &root;
    for (;;) {
        if (current != nullptr) {
            Node* n = current->get();
            waitFor(n, state);
            if (n->out.hasLine) sink_(path, n->out.result, n->out.sha256);
            if (n->operand) {
                operandFailed = n->out.hasLine;
                pseudo = n->out.pseudoFilesystem;
                if (n->out.folderWithoutRecursive && options_.notice) {
                    options_.notice(operand, OperandNote::FolderWithoutRecursive);
                }
            } else if (!n->folder) {
                ++files;
            }
            if (!n->children.empty()) frames.push_back({current, 0, path.size()});
            else freeNode(*current);
            current = nullptr;
        }
        if (frames.empty()) return finished();
        Frame& top = frames.back();
        Node* folder = top.slot->get();
        if (top.next < folder->children.size()) {
            path.resize(top.pathLength);
            if (path.empty() || path.back() != '/') path += '/';
            current = &folder->children[top.next++];
            path += (*current)->name;
        } else {
            std::unique_ptr<Node>* slot = top.slot;
            frames.pop_back();
            freeNode(*slot);
        }
    }
}

unsigned Walk::run(const std::vector<std::string>& operands) {
    std::vector<std::unique_ptr<Node>> roots;
    roots.reserve(operands.size());
    std::vector<Task> tasks;
    tasks.reserve(operands.size());
    for (const auto& operand : operands) {
        auto n = std::make_unique<Node>();
        n->name = operand;
        n->operand = true;
        n->folder = options_.recursive && isFolder(operand) && !(operand == "-" && options_.dashIsStdin);
        n->index = static_cast<std::uint32_t>(roots.size());
        tasks.push_back({n.get(), 0});
        roots.push_back(std::move(n));
    }
    // A single large file is read in byte ranges on the whole pool; among
    // many files, each thread reads whole files.
    singleFile_ = roots.size() == 1 && !roots.front()->folder;
    deep_.scan.readSize = options_.readSize;
    deep_.scan.threads = 1;
    deep_.scan.bytesRead = options_.bytesRead;
    deep_.unpack = options_.unpack;
    deep_.limits = options_.limits;
    deep_.budget = options_.budget;
    deep_.scan.pool = &pool_;
    deep_.helping.pool = &pool_;
    deep_.helping.threads = threads_;
    if (options_.readDelay.count() > 0) {
        const std::chrono::milliseconds delay = options_.readDelay;
        deep_.scan.readAt = [delay](int fd, void* into, std::size_t n, std::uint64_t offset) {
            std::this_thread::sleep_for(delay);
            return ::pread(fd, into, n, static_cast<off_t>(offset));
        };
    }
    rangeOptions_ = deep_;
    rangeOptions_.scan.threads = threads_;
    // A stream cannot be read at an offset: the delay is for files only.
    streamOptions_ = singleFile_ ? rangeOptions_ : deep_;
    streamOptions_.scan.readAt = nullptr;

    // Pumps only when there is more than one thing to do: they take the
    // walk's tasks on the pool's threads, beside the output thread.
    pool_.countFromHere();
    active_.store(options_.recursive || operands.size() > 1 ? threads_ : 1);
    push(tasks.data(), tasks.size());
    // The pumps are stopped and waited for however the output ends, so an
    // error there can be reported instead of ending the process.
    auto stopWorkers = [&] {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        pumping_.wait();
    };
    try {
        ThreadState state(options_.readSize, true);
        for (auto& root : roots) printTree(root, state);
    } catch (...) {
        stopWorkers();
        throw;
    }
    stopWorkers();
    return pool_.tookPart();
}

unsigned scanAll(const std::vector<std::string>& operands, const WalkOptions& options, const ResultSink& sink) {
    // The options' pool, or one of the walk's own sized as the options say.
    std::optional<exec::Pool> own;
    exec::Pool* pool = options.pool;
    const unsigned threads = exec::threadCount(options.threads, kWalkThread);
    if (pool == nullptr) pool = &own.emplace(threads);
    Walk walk(options, sink, *pool, exec::spread(pool, threads).threads);
    return walk.run(operands);
}

}  // namespace vorlane::cli
