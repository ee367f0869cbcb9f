// libarchive's readers in processes of their own. A small parent, forked at
// the very start of the program before any thread exists, forks workers on
// request; each worker reads the archives it is handed, within a memory
// limit and a system call filter, and sends back every entry's name and
// bytes, which are scanned here like any member's. Nothing a worker sends
// is trusted: a reply out of form ends it, and so does one that makes no
// progress. One that dies takes only its archive with it. Workers are
// ended through their process descriptors, never by a pid that may have
// been reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/formats.h"
#include "unpack/core/place.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

// Forks the parent of the workers. Call first thing in main, before any
// thread is started; nothing is executed, and the parent runs no code but
// forking. False when it could not be started: archives are then read in
// this process.
bool startWorkerParent();
bool workersAvailable();

// A worker that makes no progress for this long, reading no input it had
// not read before and handing on no entry's bytes, is ended, and what it
// read is damaged (10 s unless set).
void setWorkerStall(std::chrono::milliseconds stall);
// Ends every worker at once, whatever it is doing.
void stopWorkers();
// Ends the workers waiting for an archive, so that the next archives are
// read by fresh ones.
void retireIdleWorkers();

// One archive read by a worker, entry by entry as the worker's reader
// gives them: every message the worker sends is checked before it is used.
class RemoteArchive : public EntryReader {
public:
    // `abandoned` tells when what the worker reads is no longer wanted.
    // `budget`: the run's memory budget, for a worker started for it.
    RemoteArchive(std::function<bool()> abandoned, std::uint64_t budget);
    ~RemoteArchive() override;
    RemoteArchive(const RemoteArchive&) = delete;
    RemoteArchive& operator=(const RemoteArchive&) = delete;

    enum class Opened { Yes, NotRecognized, Failed, NoWorker };
    // Hands `source` over as `kind`: a file or spool by its descriptor,
    // other bytes through a pipe as the worker takes them. The worker may
    // take `memory` bytes beside what it needs to start.
    Opened open(Kind kind, Source& source, std::uint64_t memory, ScanFailure& why);

    // Skipped, Failed, Fatal and End as the worker's reader says them;
    // Fatal also for a worker that had to be ended.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    bool encrypted() const override { return encrypted_; }
    Source& data() override;
    // No entry was read, and the worker was not lost: a worker that had to
    // be ended tells nothing of what the bytes are.
    bool unproven() const override { return !entriesSeen() && !workerLost(); }
    // Where the entry's bytes lie in the input handed over, when the worker
    // sent that in place of them (a file system's files); null otherwise.
    const std::vector<Place>* sentPlaces() const { return placed_ ? &places_ : nullptr; }
    // Whether any entry was read before, with data or without.
    bool entriesSeen() const;
    // The worker stalled, died or sent what it must not, and was ended:
    // its failure is the archive's, whatever the archive looked like.
    bool workerLost() const;
    // The worker reading it, or -1; for tests.
    int workerPid() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
    bool encrypted_ = false;
    bool placed_ = false;
    std::vector<Place> places_;
};

namespace detail {
// A worker: its pid, for tests and for a kernel without process
// descriptors; its process descriptor, or -1; and its socket.
struct WorkerProcess {
    int pid = -1;
    int pidfd = -1;
    int socket = -1;
    bool images = false;  // it reads file systems too
};
// `budget`: the memory budget of the run, which bounds the worker's
// address space. `images`: the worker also reads file systems, for which
// it loads The Sleuth Kit before its sandbox; the library and the fifty
// it brings would add some 15 ms and 6 MiB to every other worker.
bool spawnWorker(WorkerProcess& worker, std::uint64_t budget, bool images = false);
// Ends a worker and closes what it held.
void endWorker(WorkerProcess& worker);
// Where archives get their workers, in tests: every archive gets one
// from `spawner` (none kept between archives); unset, from the parent.
void setWorkerSpawner(std::function<bool(WorkerProcess&)> spawner);
// Asks a worker to open a file, which its sandbox forbids: true when it
// answered, false when it was ended for trying.
bool probeSandbox(WorkerProcess& worker);
// For the proxy: an idle worker that reads file systems when `images`,
// false when none is kept; keeps `worker` idle for the next archive, false
// when it cannot be kept; whether a kept worker can take another (it has
// not ended, and sent nothing since); and how long a worker may go without
// progress.
bool takeIdleWorker(WorkerProcess& worker, bool images);
bool keepIdle(const WorkerProcess& worker);
bool workerReady(const WorkerProcess& worker);
std::chrono::milliseconds workerStall();
}  // namespace detail

}  // namespace vorlane::unpack
