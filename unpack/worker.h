// libarchive's readers in processes of their own: a small parent forked at
// the very start of the program forks workers on request, and each worker
// reads the archives it is handed within a memory limit, with a stall
// watchdog and a system call filter. Its loops, its memory and its faults
// cannot take the scanner with them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "scan/scan_file.h"
#include "unpack/formats.h"

namespace vorlane::unpack {

class Source;

// Forks the parent of the workers. Call first thing in main, before any
// thread is started; nothing is executed, and the parent runs no code of
// the program but forking. False when it could not be started: archives are
// then read in this process.
bool startWorkerParent();
bool workersAvailable();

// A worker that neither reads nor answers for this long is ended, and what
// it read is damaged (10 s unless set).
void setWorkerStall(std::chrono::milliseconds stall);
// Each worker's share of the memory budget, on top of what it needs to start.
void setWorkerMemory(std::uint64_t bytes);
std::uint64_t workerMemory();

// Ends every worker at once, whatever it is doing.
void stopWorkers();

// Where a worker's job gives its word back: what the caller must be told as
// it goes (bytes unpacked) and when to stop waiting (`abandoned`).
struct RemoteJob {
    Kind kind = Kind::Plain;
    std::uint64_t base = 0;  // where in the descriptor the bytes begin
    bool weak = false;
    std::string name;  // a compressed stream's file name, for its member
    unsigned depth = 1;
    unsigned maxNesting = 16;
    std::uint64_t unpackLeft = 0;  // of the file's unpack limit
    std::function<void(std::uint64_t)> unpacked;  // bytes unpacked since last told
    std::function<bool()> abandoned;
};

struct RemoteOutcome {
    bool ran = false;     // false: no worker could be had, and nothing was read
    bool opened = false;  // the bytes were of the kind asked
    ScanResult result;    // its member chain counts from the archive's own members
};

// Reads the bytes of `fd` from job.base (a file or a spool) in a worker.
RemoteOutcome readInWorker(const RemoteJob& job, int fd);
// The same for bytes that are no file: they are handed over through a pipe
// as the worker takes them.
RemoteOutcome readInWorker(const RemoteJob& job, Source& bytes);

// What a worker reads with: the caller's part of the unpacking, run in the
// worker on a job. Set once by the unpacking library.
using WorkerReader = std::function<RemoteOutcome(const RemoteJob& job, Source& source, bool seekable)>;
void setWorkerReader(WorkerReader reader);

}  // namespace vorlane::unpack
