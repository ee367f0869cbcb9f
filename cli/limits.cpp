#include "cli/limits.h"

#include <algorithm>

#include "exec/threads.h"

namespace vorlane::cli {

std::size_t folderHandleCap(unsigned threads) {
    const std::size_t half = exec::descriptorLimit() / 2;
    const std::size_t reserve = exec::kDescriptorsPerThread * threads + exec::kReservedDescriptors;
    return half > reserve + exec::kLeastFolderHandles ? half - reserve : exec::kLeastFolderHandles;
}

}  // namespace vorlane::cli
