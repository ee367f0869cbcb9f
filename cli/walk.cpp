#include "cli/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "cli/handles.h"
#include "cli/tree.h"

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

ScanResult failed(ScanFailure why) { return {ScanVerdict::ScanFailed, 0, why}; }

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Handles the walk may keep open: half the descriptor limit, less what the
// threads use at once for files and listings.
std::size_t handleCap(unsigned threads) {
    struct rlimit limit {};
    rlim_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
    const std::size_t half = static_cast<std::size_t>(std::min<rlim_t>(soft, 1 << 20)) / 2;
    const std::size_t reserve = 4 * static_cast<std::size_t>(threads) + 16;
    return half > reserve + 8 ? half - reserve : 8;
}

struct ThreadState {
    explicit ThreadState(std::size_t readSize) : readSize(readSize) {}
    // The read buffer, allocated again if an earlier try found no memory.
    ScanBuffer& buffer() {
        if (!buffer_ || !buffer_->ok()) buffer_.emplace(readSize);
        return *buffer_;
    }
    std::size_t readSize;

private:
    std::optional<ScanBuffer> buffer_;
};

class Walk {
public:
    Walk(const WalkOptions& options, const ResultSink& sink)
        : options_(options),
          sink_(sink),
          handles_(options.maxOpenFolders != 0 ? options.maxOpenFolders : handleCap(options.threads)) {}

    unsigned run(const std::vector<std::string>& operands);

private:
    Node* take(Node* front);
    void worker();
    void waitFor(Node* front, ThreadState& state);
    void runTask(Node* n, ThreadState& state);
    void scanEntry(Node* n, ThreadState& state);
    void listFolder(Node* n);
    void finish(Node* n);
    void freeNode(std::unique_ptr<Node>& slot);
    void printTree(std::unique_ptr<Node>& root, ThreadState& state);

    const WalkOptions& options_;
    const ResultSink& sink_;
    FolderHandles handles_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Node*> tasks_;  // a stack: the last pushed is taken first
    bool stop_ = false;
    bool singleFile_ = false;   // the one thing to scan is a file
    ScanOptions rangeOptions_;  // how that file is read in ranges
    std::atomic<std::size_t> live_{0};          // listed entries not yet freed
    std::atomic<bool> windowFull_{false};       // a thread waits for the output to catch up
    std::atomic<const void*> waitingFor_{nullptr};  // the entry the output waits for
};

// Picks the next task, or null when there is none that may run now. A folder
// is listed only while the window has room, except the one the output waits
// for, so the walk never stalls the output.
Node* Walk::take(Node* front) {
    if (front != nullptr && !front->claimed) {
        // Usually near the top; taken out so that no stale pointer stays.
        const auto it = std::find(tasks_.rbegin(), tasks_.rend(), front);
        if (it != tasks_.rend()) tasks_.erase(std::next(it).base());
        front->claimed = true;
        return front;
    }
    if (!tasks_.empty()) {
        Node* n = tasks_.back();
        // The output thread scans files too while the output keeps up, and
        // leaves them to the others once it falls behind, so that a large
        // file it reads does not stall the whole walk.
        if (front != nullptr && !n->folder && live_.load() > options_.window / 4) return nullptr;
        if (n->folder && live_.load() > options_.window) {
            windowFull_.store(true);
            return nullptr;
        }
        tasks_.pop_back();
        n->claimed = true;
        return n;
    }
    return nullptr;
}

void Walk::worker() {
    ThreadState state(options_.readSize);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        Node* n = take(nullptr);
        if (n == nullptr) {
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        runTask(n, state);
        lock.lock();
    }
}

// The output thread scans too while the entry it needs is not ready.
void Walk::waitFor(Node* front, ThreadState& state) {
    while (!front->done.load()) {
        std::unique_lock lock(mutex_);
        waitingFor_.store(front);
        if (front->done.load()) break;
        if (Node* n = take(front)) {
            lock.unlock();
            runTask(n, state);
            continue;
        }
        wake_.wait(lock);
    }
    waitingFor_.store(nullptr);
}

void Walk::finish(Node* n) {
    n->done.store(true);
    // Nothing may touch `n` after this: the output may free it at once.
    if (waitingFor_.load() == n) {
        const std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
}

void Walk::runTask(Node* n, ThreadState& state) {
    try {
        if (n->folder) listFolder(n);
        else scanEntry(n, state);
    } catch (const std::bad_alloc&) {
        // listFolder and scanEntry finish their entry before anything that
        // can throw is left; only a failure before that lands here.
        n->hasLine = true;
        n->result = failed(ScanFailure::OutOfMemory);
        finish(n);
    }
}

void Walk::scanEntry(Node* n, ThreadState& state) {
    ScanResult result;
    if (n->operand && singleFile_) {
        result = ScanFile(n->name, rangeOptions_);
    } else if (n->operand) {
        result = ScanFile(n->name, state.buffer());
    } else {
        const FolderHandles::Ref folder = handles_.acquire(n->parent);
        int fd = -1;
        std::uint64_t size = 0;
        ScanFailure why = folder.why;
        if (folder.fd >= 0) fd = openRegularFileAt(folder.fd, n->name.c_str(), size, why);
        handles_.release(folder);
        if (fd < 0) {
            result = failed(why);
        } else {
            result = ScanOpenFile(fd, size, state.buffer());
            ::close(fd);
        }
    }
    n->result = result;
    n->hasLine = true;
    finish(n);
}

void Walk::listFolder(Node* n) {
    int fd = -1;
    int err = 0;
    if (n->operand) {
        // A folder named as an operand is followed even through a link.
        do {
            fd = ::open(n->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        err = errno;
    } else {
        const FolderHandles::Ref parent = handles_.acquire(n->parent);
        if (parent.fd >= 0) {
            do {
                fd = ::openat(parent.fd, n->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            } while (fd < 0 && errno == EINTR);
            err = errno;
        }
        handles_.release(parent);
        if (parent.fd < 0) {
            n->hasLine = true;
            n->result = failed(parent.why);
            finish(n);
            return;
        }
    }
    if (fd < 0) {
        // Listed as a folder but now a link or a file: changed under the walk.
        const bool changed = !n->operand && (err == ELOOP || err == ENOTDIR);
        n->hasLine = true;
        n->result = failed(changed ? ScanFailure::NotAFile : failureFromErrno(err));
        finish(n);
        return;
    }

    struct stat st {};
    DIR* dir = nullptr;
    if (::fstat(fd, &st) == 0) {
        // The listing gets its own descriptor; `fd` stays open for the entries.
        const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (listFd >= 0 && (dir = ::fdopendir(listFd)) == nullptr) ::close(listFd);
    }
    if (dir == nullptr) {
        const int why = errno;
        ::close(fd);
        n->hasLine = true;
        n->result = failed(failureFromErrno(why));
        finish(n);
        return;
    }
    n->dev = st.st_dev;
    n->ino = st.st_ino;

    std::vector<std::unique_ptr<Node>> entries;
    int listError = 0;
    try {
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (e == nullptr) {
                listError = errno;
                break;
            }
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            auto entry = std::make_unique<Node>();
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat est {};
                if (::fstatat(::dirfd(dir), name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
                    entry->hasLine = true;
                    entry->result = failed(failureFromErrno(errno));
                    entry->done.store(true);
                } else if (S_ISDIR(est.st_mode)) {
                    type = DT_DIR;
                } else if (S_ISREG(est.st_mode)) {
                    type = DT_REG;
                }
            }
            // Links, FIFOs, devices and sockets inside a folder are skipped.
            if (!entry->done.load() && type != DT_DIR && type != DT_REG) continue;
            entry->folder = type == DT_DIR;
            entry->name = name;
            entries.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc&) {
        listError = ENOMEM;
    }
    ::closedir(dir);

    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a->name < b->name; });
    int uses = 0;
    for (auto& entry : entries) {
        entry->parent = n;
        entry->depth = n->depth + 1;
        if (!entry->done.load()) ++uses;
    }
    if (listError != 0) {
        n->hasLine = true;
        n->result = failed(listError == ENOMEM ? ScanFailure::OutOfMemory : ScanFailure::ReadError);
    }
    n->fd = fd;
    n->pendingUses = uses;
    handles_.keep(n);

    live_.fetch_add(entries.size());
    {
        const std::lock_guard lock(mutex_);
        tasks_.reserve(tasks_.size() + entries.size());
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (!(*it)->done.load()) tasks_.push_back(it->get());
        }
    }
    n->children = std::move(entries);
    wake_.notify_all();
    finish(n);
}

void Walk::freeNode(std::unique_ptr<Node>& slot) {
    if (slot->folder) handles_.forget(slot.get());
    const bool listed = slot->parent != nullptr;
    slot.reset();
    if (!listed) return;
    if (live_.fetch_sub(1) - 1 <= options_.window && windowFull_.load()) {
        const std::lock_guard lock(mutex_);
        windowFull_.store(false);
        wake_.notify_all();
    }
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
    std::unique_ptr<Node>* current = &root;
    for (;;) {
        if (current != nullptr) {
            Node* n = current->get();
            waitFor(n, state);
            if (n->hasLine) sink_(path, n->result);
            if (!n->children.empty()) frames.push_back({current, 0, path.size()});
            else freeNode(*current);
            current = nullptr;
        }
        if (frames.empty()) return;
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
    for (const auto& operand : operands) {
        auto n = std::make_unique<Node>();
        n->name = operand;
        n->operand = true;
        n->folder = options_.recursive && isFolder(operand);
        roots.push_back(std::move(n));
    }
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) tasks_.push_back(it->get());
    // A single large file is read in byte ranges on all the threads; among
    // many files, each thread reads whole files. More than eight readers
    // add memory, not speed.
    singleFile_ = roots.size() == 1 && !roots.front()->folder;
    rangeOptions_.readSize = options_.readSize;
    rangeOptions_.threads = std::min(options_.threads, 8u);

    // Extra threads only when there is more than one thing to do; a thread
    // that cannot be started is done without.
    std::vector<std::thread> workers;
    const unsigned wanted = options_.recursive || operands.size() > 1 ? options_.threads : 1;
    for (unsigned i = 1; i < wanted; ++i) {
        try {
            workers.emplace_back(&Walk::worker, this);
        } catch (const std::exception&) {
            break;
        }
    }

    // The workers are stopped and joined however the output ends, so an
    // error there can be reported instead of ending the process.
    auto stopWorkers = [&] {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers) t.join();
    };
    try {
        ThreadState state(options_.readSize);
        for (auto& root : roots) printTree(root, state);
    } catch (...) {
        stopWorkers();
        throw;
    }
    stopWorkers();
    return static_cast<unsigned>(workers.size()) + 1;
}

}  // namespace

unsigned scanAll(const std::vector<std::string>& operands, const WalkOptions& options, const ResultSink& sink) {
    Walk walk(options, sink);
    return walk.run(operands);
}

}  // namespace vorlane::cli
