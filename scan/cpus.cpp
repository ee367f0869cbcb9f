#include "scan/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vorlane {
namespace {

// The quota of the control group at `path` and its parents, in processors,
// or 0 when none is set. cgroup v2 keeps it as "QUOTA PERIOD" in cpu.max.
double cgroupQuota(std::string path) {
    double least = 0;
    for (;;) {
        std::ifstream file("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        double period = 0;
        if (file >> quota >> period && quota != "max" && period > 0) {
            const double cpus = std::stod(quota) / period;
            if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
        }
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
    }
    return least;
}

double quotaCpus() {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // "0::/PATH" is the unified (v2) hierarchy.
        if (line.rfind("0::", 0) == 0) {
            try {
                return cgroupQuota(line.substr(3));
            } catch (const std::exception&) {
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

unsigned availableCpus() {
    unsigned cpus = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    const double quota = quotaCpus();
    if (quota > 0) cpus = std::min(cpus, static_cast<unsigned>(std::ceil(quota)));
    return std::max(cpus, 1u);
}

}  // namespace vorlane
