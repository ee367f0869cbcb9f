// libarchive's readers in processes of their own. A small parent, forked at
// the very start of the program before any thread exists, forks workers on
// request; each worker reads the archives it is handed, within a memory
// limit and a system call filter, and sends back every entry's name and
// bytes, which are scanned here like any member's. A worker that stalls is
// ended, and one that dies takes only its archive with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/formats.h"
#include "unpack/source.h"

namespace vorlane::unpack {

// Forks the parent of the workers. Call first thing in main, before any
// thread is started; nothing is executed, and the parent runs no code but
// forking. False when it could not be started: archives are then read in
// this process.
bool startWorkerParent();
bool workersAvailable();

// A worker that neither reads nor answers for this long is ended, and what
// it read is damaged (10 s unless set).
void setWorkerStall(std::chrono::milliseconds stall);
// Ends every worker at once, whatever it is doing.
void stopWorkers();
// Ends the workers waiting for an archive, so that the next archives are
// read by fresh ones.
void retireIdleWorkers();

// One archive read by a worker.
class RemoteArchive {
public:
    // `abandoned` tells when what the worker reads is no longer wanted.
    // `budget`: the run's memory budget, for a worker started for it.
    RemoteArchive(std::function<bool()> abandoned, std::uint64_t budget);
    ~RemoteArchive();
    RemoteArchive(const RemoteArchive&) = delete;
    RemoteArchive& operator=(const RemoteArchive&) = delete;

    enum class Opened { Yes, NotRecognized, Failed, NoWorker };
    // Hands `source` over as `kind`: a file or spool by its descriptor,
    // other bytes through a pipe as the worker takes them. The worker may
    // take `memory` bytes beside what it needs to start.
    Opened open(Kind kind, Source& source, std::uint64_t memory, ScanFailure& why);

    enum class Header {
        Entry,    // name(), encrypted() and data() tell of it
        Skipped,  // a damaged header was skipped; the reason in `why`
        Failed,   // this entry could not be read; others may follow
        Fatal,    // the archive can be read no further
        End,
    };
    Header next(ScanFailure& why);
    const std::string& name() const { return name_; }
    bool encrypted() const { return encrypted_; }
    Source& data();
    // The worker reading it, or -1; for tests.
    int workerPid() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
    bool encrypted_ = false;
};

namespace detail {
// Where workers start: a pid and a socket, for tests.
struct WorkerProcess {
    int pid = -1;
    int socket = -1;
};
// `budget`: the memory budget of the run, which bounds the worker's
// address space.
bool spawnWorker(WorkerProcess& worker, std::uint64_t budget);
// Asks a worker to open a file, which its sandbox forbids: true when it
// answered, false when it was ended for trying.
bool probeSandbox(WorkerProcess& worker);
}  // namespace detail

}  // namespace vorlane::unpack
