/*
 * Works out how many folder handles the walk may keep open from the process's descriptor limit.
 */
#include "cli/limits.h"

#include <algorithm>

#include "exec/threads.h"

namespace vorlane::cli {

std::size_t folderHandleCap(unsigned threads) {
    const std::size_t half = exec::descriptorLimit() / 2;
    const std::size_t reserve = kDescriptorsPerThread * threads + kReservedDescriptors;
    // Compared before subtracting, since the unsigned difference would otherwise wrap; a limit of
    // 1024 with 8 threads gives 512 - 48 = 464.
    return half > reserve + kLeastFolderHandles ? half - reserve : kLeastFolderHandles;
}

}  // namespace vorlane::cli
