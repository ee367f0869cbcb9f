#include "cli/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "cli/handles.h"
#include "cli/limits.h"
#include "cli/tree.h"
#include "scan/worker_thread.h"
#include "unpack/deep_scan.h"
#include "unpack/help_board.h"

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

bool shortOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

constexpr std::size_t kListBufferSize = 32 * 1024;
// Files of one folder taken as one task: one use of the folder's handle and
// one trip to the task queue for all of them.
constexpr std::uint32_t kBatch = 64;
// Before a file larger than this, the rest of its batch goes back to the
// queue, so that one large file never holds others up.
constexpr std::uint64_t kLargeFile = std::uint64_t{1} << 20;

// Whether `a` comes before `b` in the output: depth first, each folder's
// entries in their sorted order, every folder before what is inside it.
bool before(const Node* a, const Node* b) {
    if (a == b) return false;
    while (a->depth > b->depth) {
        a = a->parent;
        if (a == b) return false;  // b holds a
    }
    while (b->depth > a->depth) {
        b = b->parent;
        if (b == a) return true;  // a holds b
    }
    while (a->parent != b->parent) {
        a = a->parent;
        b = b->parent;
    }
    return a->index < b->index;
}

// One unit of work: a folder to list, or a run of files of one folder.
struct Task {
    Node* first = nullptr;
    std::uint32_t files = 0;  // 0 for a folder or an operand
};

// For std::push_heap and friends: the task nearest the output on top.
bool later(const Task& a, const Task& b) { return before(b.first, a.first); }

struct ThreadState {
    ThreadState(std::size_t readSize, bool output) : readSize(readSize), output(output) {}
    // The read buffer, allocated again if an earlier try found no memory;
    // null when there is none to be had.
    ScanBuffer* buffer() {
        if (!buffer_ || !buffer_->ok()) buffer_.emplace(readSize);
        return buffer_->ok() ? &*buffer_ : nullptr;
    }
    // Where folder entries are read to; throws std::bad_alloc.
    std::vector<char>& listBuffer() {
        if (list_.empty()) list_.resize(kListBufferSize);
        return list_;
    }
    const std::size_t readSize;
    const bool output;  // the thread that prints

private:
    std::optional<ScanBuffer> buffer_;
    std::vector<char> list_;
};

// What became of a task.
enum class Outcome {
    Finished,    // its entries are done
    HandedBack,  // this thread ran short of memory; another one is to do it
};

class Walk {
public:
    Walk(const WalkOptions& options, const ResultSink& sink, unsigned threads)
        : options_(options),
          sink_(sink),
          threads_(threads),
          handles_(options.maxOpenFolders != 0 ? options.maxOpenFolders : folderHandleCap(threads)),
          board_([this] {
              const std::lock_guard lock(mutex_);
              work_.notify_all();
              wake_.notify_all();
          }) {}

    unsigned run(const std::vector<std::string>& operands);

private:
    std::optional<Task> take(Node* front, const ThreadState& state);
    void push(const Task* tasks, std::size_t count);
    void worker();
    void waitFor(Node* front, ThreadState& state);
    Outcome runTask(const Task& task, ThreadState& state);
    void handBack(const Task& task, const ThreadState& state);
    bool alone() const { return active_.load() <= 1; }
    Outcome scanOperand(Node* n, ThreadState& state);
    Outcome scanFiles(Task task, ThreadState& state);
    Outcome listFolder(Node* n, ThreadState& state);
    int openFolder(Node* n, int& err, ScanFailure& parentWhy);
    template <typename Try>
    auto retryingDescriptors(Try attempt);
    void finish(Node* n);
    void freeNode(std::unique_ptr<Node>& slot);
    void printTree(std::unique_ptr<Node>& root, ThreadState& state);

    const WalkOptions& options_;
    const ResultSink& sink_;
    const unsigned threads_;
    FolderHandles handles_;

    std::mutex mutex_;
    std::condition_variable work_;  // for the workers: a task is waiting
    std::condition_variable wake_;  // for the output thread: its entry is done, or its task queued
    // Pending tasks, as a heap with the one nearest the output on top.
    std::vector<Task> tasks_;
    // Tasks handed back by a thread that ran short of memory, taken first by
    // a thread that still has its buffers. Linked through their first
    // entries, so handing back needs no memory.
    Node* retry_ = nullptr;
    bool outputShort_ = false;         // the output thread ran short of memory
    std::atomic<unsigned> active_{1};  // threads still taking work, the output thread included
    unsigned sleeping_ = 0;            // workers waiting for a task
    bool stop_ = false;
    bool singleFile_ = false;   // the one thing to scan is a file
    unpack::DeepOptions deep_;  // how files are scanned and looked into
    unpack::DeepOptions rangeOptions_;  // the same for that file, read in ranges
    std::atomic<std::size_t> live_{0};          // listed entries not yet freed
    std::atomic<bool> windowFull_{false};       // a thread waits for the output to catch up
    std::atomic<const void*> waitingFor_{nullptr};  // the entry the output waits for
    // The members of large zips, for threads with nothing else to do.
    unpack::HelpBoard board_;
};

// Picks the next task, or nothing when none may run now: the one nearest
// the output, so that the walk keeps close to what is printed. A folder is
// listed only while the window has room, except the one the output waits
// for, so the walk never stalls the output. Once the output thread has run
// short of memory, it leaves the work to the other threads while any are
// left, and takes only the entry it waits for after that.
std::optional<Task> Walk::take(Node* front, const ThreadState& state) {
    if (retry_ != nullptr && (!state.output || alone())) {
        Node* n = retry_;
        retry_ = n->nextRetry;
        n->handedBack = false;
        return Task{n, n->retryCount};
    }
    if (front != nullptr && front->handedBack && alone()) {
        Node** link = &retry_;
        while (*link != front) link = &(*link)->nextRetry;
        *link = front->nextRetry;
        front->handedBack = false;
        return Task{front, front->retryCount};
    }
    if (tasks_.empty()) return std::nullopt;
    const Task top = tasks_.front();
    // The entry the output waits for, when nobody has taken it, is the
    // pending task nearest the output.
    const bool isFront = top.first == front;
    if (!isFront) {
        if (state.output && outputShort_) return std::nullopt;
        // The output thread scans files too while the output keeps up, and
        // leaves them to the others once it falls behind, so that a large
        // file it reads does not stall the whole walk.
        if (front != nullptr && top.files > 0 && live_.load() > options_.window / 4) return std::nullopt;
        if (top.first->folder && live_.load() > options_.window) {
            windowFull_.store(true);
            return std::nullopt;
        }
    }
    std::pop_heap(tasks_.begin(), tasks_.end(), later);
    tasks_.pop_back();
    return top;
}

// Queues tasks, caller holding no lock, and wakes as many sleeping
// workers as there are tasks for. Without room to queue them the entries
// still run: the output thread runs each entry it reaches that nobody has
// taken.
void Walk::push(const Task* tasks, std::size_t count) {
    unsigned toWake = 0;
    {
        const std::lock_guard lock(mutex_);
        try {
            tasks_.reserve(tasks_.size() + count);
            for (std::size_t i = 0; i < count; ++i) {
                tasks_.push_back(tasks[i]);
                std::push_heap(tasks_.begin(), tasks_.end(), later);
            }
        } catch (const std::bad_alloc&) {
        }
        toWake = static_cast<unsigned>(std::min<std::size_t>(count, sleeping_));
        // The output thread may be waiting for one of these very entries.
        if (waitingFor_.load() != nullptr) wake_.notify_all();
    }
    for (unsigned i = 0; i < toWake; ++i) work_.notify_one();
}

// A worker that runs short of memory hands its task back and stops, so that
// the threads left have the memory; the output thread cannot stop, and
// takes only what it waits for from then on.
void Walk::handBack(const Task& task, const ThreadState& state) {
    {
        const std::lock_guard lock(mutex_);
        Node* n = task.first;
        n->handedBack = true;
        n->retryCount = task.files;
        n->nextRetry = retry_;
        retry_ = n;
        if (state.output) outputShort_ = true;
        else active_.fetch_sub(1);
    }
    work_.notify_all();
    wake_.notify_all();
}

void Walk::worker() {
    ThreadState state(options_.readSize, false);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const std::optional<Task> task = take(nullptr, state);
        if (!task) {
            if (board_.hasWork()) {
                lock.unlock();
                board_.help();
                lock.lock();
                continue;
            }
            ++sleeping_;
            work_.wait(lock);
            --sleeping_;
            continue;
        }
        lock.unlock();
        if (runTask(*task, state) == Outcome::HandedBack) return;
        lock.lock();
    }
}

// The output thread works too while the entry it needs is not ready.
void Walk::waitFor(Node* front, ThreadState& state) {
    while (!front->done.load()) {
        std::unique_lock lock(mutex_);
        waitingFor_.store(front);
        if (front->done.load()) break;
        if (const std::optional<Task> task = take(front, state)) {
            lock.unlock();
            runTask(*task, state);
            continue;
        }
        if (board_.hasWork()) {
            lock.unlock();
            board_.help();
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

Outcome Walk::runTask(const Task& task, ThreadState& state) {
    Outcome outcome = Outcome::Finished;
    Node* n = task.first;
    try {
        outcome = task.files > 0 ? scanFiles(task, state) : n->folder ? listFolder(n, state) : scanOperand(n, state);
    } catch (const std::bad_alloc&) {
        // The tasks finish each entry before anything that can throw is
        // left; only a failure before that lands here.
        if (!alone()) {
            outcome = Outcome::HandedBack;
        } else {
            n->hasLine = true;
            n->result = failed(ScanFailure::OutOfMemory);
            finish(n);
        }
    }
    if (outcome == Outcome::HandedBack) handBack(task, state);
    return outcome;
}

// Runs `attempt` until it is not short of descriptors. When it is, the
// folder handles kept for later are closed first, or other threads are
// given a moment to close theirs. Gives the last attempt's result.
template <typename Try>
auto Walk::retryingDescriptors(Try attempt) {
    for (int round = 0;; ++round) {
        auto result = attempt();
        if (!result.shortOfDescriptors || round == 8) return result;
        if (handles_.closeIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1 << (round / 2)));
    }
}

Outcome Walk::scanOperand(Node* n, ThreadState& state) {
    ScanResult result;
    if (singleFile_) {
        // A single file is read in ranges, with buffers of its own.
        struct Attempt {
            ScanResult result;
            bool shortOfDescriptors;
        };
        result = retryingDescriptors([&] {
                     ScanResult r = unpack::scanFile(n->name, rangeOptions_);
                     const bool again = r.failure == ScanFailure::TooManyOpenFiles && r.member.empty();
                     return Attempt{std::move(r), again};
                 }).result;
    } else {
        ScanBuffer* buffer = state.buffer();
        if (buffer == nullptr && !alone()) return Outcome::HandedBack;
        struct Attempt {
            int fd;
            std::uint64_t size;
            ScanFailure why;
            bool shortOfDescriptors;
        };
        const Attempt opened = buffer == nullptr ? Attempt{-1, 0, ScanFailure::OutOfMemory, false} : retryingDescriptors([&] {
            Attempt a{-1, 0, ScanFailure::None, false};
            a.fd = openFileToScan(n->name, a.size, a.why);
            a.shortOfDescriptors = a.fd < 0 && a.why == ScanFailure::TooManyOpenFiles;
            return a;
        });
        if (opened.fd < 0) {
            result = failed(opened.why);
        } else {
            result = unpack::scanOpenFile(opened.fd, opened.size, *buffer, deep_, n->name);
            ::close(opened.fd);
        }
    }
    n->result = std::move(result);
    n->hasLine = true;
    finish(n);
    return Outcome::Finished;
}

// A run of files of one folder, with one use of its handle for all of them.
Outcome Walk::scanFiles(Task task, ThreadState& state) {
    // The buffer first: a thread without one hands the task back before it
    // has touched anything.
    ScanBuffer* buffer = state.buffer();
    if (buffer == nullptr && !alone()) return Outcome::HandedBack;
    Node* folder = task.first->parent;
    const std::uint32_t begin = task.first->index;
    std::uint32_t end = begin + task.files;
    FolderHandles::Ref handle = retryingDescriptors([&] {
        struct Attempt {
            FolderHandles::Ref ref;
            bool shortOfDescriptors;
        };
        FolderHandles::Ref ref = handles_.acquire(folder);
        const bool again = ref.fd < 0 && ref.why == ScanFailure::TooManyOpenFiles;
        if (again) handles_.release(ref, 0);
        return Attempt{ref, again};
    }).ref;
    for (std::uint32_t i = begin; i < end; ++i) {
        Node* n = folder->children[i].get();
        struct Attempt {
            int fd;
            std::uint64_t size;
            ScanFailure why;
            bool shortOfDescriptors;
        };
        const Attempt opened = retryingDescriptors([&] {
            Attempt a{-1, 0, handle.why, false};
            if (buffer == nullptr) a.why = ScanFailure::OutOfMemory;
            else if (handle.fd >= 0) a.fd = openRegularFileAt(handle.fd, n->name.c_str(), a.size, a.why);
            a.shortOfDescriptors = a.fd < 0 && a.why == ScanFailure::TooManyOpenFiles;
            return a;
        });
        // The rest of the run waits for nobody behind a large file.
        if (opened.fd >= 0 && opened.size > kLargeFile && i + 1 < end) {
            const Task rest{folder->children[i + 1].get(), end - i - 1};
            end = i + 1;
            push(&rest, 1);
        }
        // Done with the folder before its last entry here is finished: once
        // that is, the output may free the folder.
        if (i + 1 == end) handles_.release(handle, static_cast<int>(end - begin));
        if (opened.fd < 0) {
            n->result = failed(opened.why);
        } else {
            n->result = unpack::scanOpenFile(opened.fd, opened.size, *buffer, deep_, n->name);
            ::close(opened.fd);
        }
        n->hasLine = true;
        finish(n);
    }
    return Outcome::Finished;
}

// Opens the folder entry `n`: an operand as named, even through a link, and
// anything below through its parent's handle, never through a link. On
// failure gives -1, with errno in `err` or the parent's failure.
int Walk::openFolder(Node* n, int& err, ScanFailure& parentWhy) {
    struct Attempt {
        int fd;
        int err;
        ScanFailure parentWhy;
        bool shortOfDescriptors;
    };
    const Attempt a = retryingDescriptors([&] {
        Attempt t{-1, 0, ScanFailure::None, false};
        if (n->operand) {
            do {
                t.fd = ::open(n->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            } while (t.fd < 0 && errno == EINTR);
            t.err = errno;
            t.shortOfDescriptors = t.fd < 0 && shortOfDescriptors(t.err);
            return t;
        }
        const FolderHandles::Ref parent = handles_.acquire(n->parent);
        if (parent.fd >= 0) {
            do {
                t.fd = ::openat(parent.fd, n->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            } while (t.fd < 0 && errno == EINTR);
            t.err = errno;
            t.shortOfDescriptors = t.fd < 0 && shortOfDescriptors(t.err);
        } else {
            t.parentWhy = parent.why;
            t.shortOfDescriptors = parent.why == ScanFailure::TooManyOpenFiles;
        }
        handles_.release(parent, t.shortOfDescriptors ? 0 : 1);
        return t;
    });
    err = a.err;
    parentWhy = a.parentWhy;
    return a.fd;
}

Outcome Walk::listFolder(Node* n, ThreadState& state) {
    // The buffer first: a thread without one hands the listing back before
    // it has touched anything.
    std::vector<char>* names = nullptr;
    try {
        names = &state.listBuffer();
    } catch (const std::bad_alloc&) {
        if (!alone()) return Outcome::HandedBack;
    }
    int err = 0;
    ScanFailure parentWhy = ScanFailure::None;
    const int fd = names != nullptr ? openFolder(n, err, parentWhy) : -1;
    if (fd < 0) {
        // Listed as a folder but now a link or a file: changed under the walk.
        const bool changed = !n->operand && (err == ELOOP || err == ENOTDIR);
        n->hasLine = true;
        n->result = failed(names == nullptr                 ? ScanFailure::OutOfMemory
                           : parentWhy != ScanFailure::None ? parentWhy
                           : changed                        ? ScanFailure::NotAFile
                                                            : failureFromErrno(err));
        finish(n);
        return Outcome::Finished;
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int why = errno;
        ::close(fd);
        n->hasLine = true;
        n->result = failed(failureFromErrno(why));
        finish(n);
        return Outcome::Finished;
    }
    n->dev = st.st_dev;
    n->ino = st.st_ino;

    // The entries are read straight from the folder's handle, which then
    // stays open for them: no second descriptor, no directory stream.
    std::vector<std::unique_ptr<Node>> entries;
    int listError = 0;
    try {
        for (int interrupted = 0;;) {
            const ssize_t got = ::getdents64(fd, names->data(), names->size());
            if (got < 0) {
                if (errno == EINTR && ++interrupted < 100) continue;
                listError = errno;
                break;
            }
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const dirent64*>(names->data() + at);
                at += e->d_reclen;
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                auto entry = std::make_unique<Node>();
                unsigned char type = e->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat est {};
                    if (::fstatat(fd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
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
        }
    } catch (const std::bad_alloc&) {
        listError = ENOMEM;
    }
    if (listError == ENOMEM && !alone()) {
        // Listed again from the start by a thread that has the memory.
        ::close(fd);
        if (!n->operand) handles_.returnUse(n->parent);
        return Outcome::HandedBack;
    }

    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a->name < b->name; });
    int uses = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Node* entry = entries[i].get();
        entry->parent = n;
        entry->depth = n->depth + 1;
        entry->index = static_cast<std::uint32_t>(i);
        if (!entry->done.load()) ++uses;
    }
    if (listError != 0) {
        n->hasLine = true;
        n->result = failed(listError == ENOMEM ? ScanFailure::OutOfMemory : ScanFailure::ReadError);
    }
    n->fd = fd;
    n->pendingUses = uses;
    handles_.keep(n);

    // The entries in place before any task names them: folders one a task,
    // files in runs of up to kBatch.
    std::vector<Task> tasks;
    try {
        for (std::size_t i = 0; i < entries.size();) {
            Node* entry = entries[i].get();
            if (entry->done.load()) {
                ++i;
            } else if (entry->folder) {
                tasks.push_back({entry, 0});
                ++i;
            } else {
                std::uint32_t count = 0;
                while (i + count < entries.size() && count < kBatch && !entries[i + count]->folder &&
                       !entries[i + count]->done.load()) {
                    ++count;
                }
                tasks.push_back({entry, count});
                i += count;
            }
        }
    } catch (const std::bad_alloc&) {
        tasks.clear();  // the output thread runs them as it reaches them
    }
    live_.fetch_add(entries.size());
    n->children = std::move(entries);
    push(tasks.data(), tasks.size());
    finish(n);
    return Outcome::Finished;
}

void Walk::freeNode(std::unique_ptr<Node>& slot) {
    if (slot->folder) handles_.forget(slot.get());
    const bool listed = slot->parent != nullptr;
    slot.reset();
    if (!listed) return;
    if (live_.fetch_sub(1) - 1 <= options_.window && windowFull_.load()) {
        const std::lock_guard lock(mutex_);
        windowFull_.store(false);
        work_.notify_all();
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
    std::vector<Task> tasks;
    tasks.reserve(operands.size());
    for (const auto& operand : operands) {
        auto n = std::make_unique<Node>();
        n->name = operand;
        n->operand = true;
        n->folder = options_.recursive && isFolder(operand);
        n->index = static_cast<std::uint32_t>(roots.size());
        tasks.push_back({n.get(), 0});
        roots.push_back(std::move(n));
    }
    push(tasks.data(), tasks.size());
    // A single large file is read in byte ranges on all the threads; among
    // many files, each thread reads whole files. More than eight readers
    // add memory, not speed.
    singleFile_ = roots.size() == 1 && !roots.front()->folder;
    deep_.scan.readSize = options_.readSize;
    deep_.scan.threads = 1;
    deep_.scan.bytesRead = options_.bytesRead;
    deep_.unpack = options_.unpack;
    deep_.limits = options_.limits;
    rangeOptions_ = deep_;
    rangeOptions_.scan.threads = std::min(threads_, 8u);
    // Among many files, a large zip's members go to the walk's idle threads.
    if (threads_ > 1) deep_.helping.board = &board_;

    // Extra threads only when there is more than one thing to do; a thread
    // that cannot be started is done without.
    std::vector<WorkerThread> workers;
    const unsigned wanted = options_.recursive || operands.size() > 1 ? threads_ : 1;
    try {
        workers.reserve(wanted);
        while (workers.size() + 1 < wanted) {
            active_.fetch_add(1);
            try {
                workers.emplace_back([this] { worker(); });
            } catch (...) {
                active_.fetch_sub(1);
                throw;
            }
        }
    } catch (const std::exception&) {
        // As many as could be started.
    }

    // The workers are stopped and joined however the output ends, so an
    // error there can be reported instead of ending the process.
    auto stopWorkers = [&] {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : workers) t.join();
    };
    try {
        ThreadState state(options_.readSize, true);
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
    // No more threads than the descriptor and memory limits let work at once.
    const std::size_t perThread = WorkerThread::stackSize() + options.readSize + kListBufferSize + (256 << 10);
    Walk walk(options, sink, std::min({options.threads, threadsForDescriptors(), threadsForMemory(perThread)}));
    return walk.run(operands);
}

}  // namespace vorlane::cli
