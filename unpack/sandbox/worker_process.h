// The processes that read archives with libarchive: the parent of the
// workers, which forks them on request and does nothing else, and the
// workers themselves, each in its sandbox.
#pragma once

namespace vorlane::unpack {

// Runs the parent of the workers on `socket`, the scanner's end being the
// other; never returns.
[[noreturn]] void parentMain(int socket);

}  // namespace vorlane::unpack
