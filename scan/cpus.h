// How many processors this process may use.
#pragma once

namespace vorlane {

// The processors in this process's affinity mask, fewer when its control
// group's CPU quota allows less; at least 1.
unsigned availableCpus();

}  // namespace vorlane
