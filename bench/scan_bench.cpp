// How fast the scan runs compared with simply reading the same file.
//
// Two 1 GiB files are made once in $VORLANE_BENCH_DIR (default: the system
// temporary folder) and kept for later runs: random bytes, and newline-
// separated text dense with near misses. Each iteration reads the file with
// a plain read loop and then scans it, so the two alternate under the same
// cache conditions; "ratio" is the median of scan time over read time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/matcher.h"
#include "scan/scan_file.h"

namespace {

constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;

std::filesystem::path benchDir() {
    const char* dir = std::getenv("VORLANE_BENCH_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

std::string randomBytes(std::size_t n, std::mt19937_64& rng) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

std::string nearMissText(std::size_t n, std::mt19937_64& rng) {
    static const char* const pieces[] = {"flash0:\\", "flash1:|", "flash2;/", "flashes /flash:/", " ", "\n"};
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) s += pieces[rng() % 6];
    s.resize(n);
    return s;
}

// Writes the file once; a complete file of the right size is reused.
std::string ensureFile(const std::string& name, std::string (*make)(std::size_t, std::mt19937_64&)) {
    const auto path = benchDir() / name;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == kFileSize) return path.string();
    const auto partial = path.string() + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(7);
    for (std::uint64_t done = 0; done < kFileSize; done += 1 << 24) {
        const std::string chunk = make(1 << 24, rng);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + partial);
    std::filesystem::rename(partial, path);
    return path.string();
}

// The floor the scan is held to: read the whole file, look at nothing.
void readLoop(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::vector<char> buffer(vorlane::DefaultReadSize);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

double seconds(void (*fn)(const std::string&), const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    fn(path);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void scanOnce(const std::string& path) {
    const auto r = vorlane::ScanFile(path);
    if (r.verdict == vorlane::ScanVerdict::ScanFailed) throw std::runtime_error("scan failed: " + path);
    benchmark::DoNotOptimize(r);
}

void BM_ScanFile(benchmark::State& state, const std::string& name,
                 std::string (*make)(std::size_t, std::mt19937_64&)) {
    const std::string path = ensureFile(name, make);
    readLoop(path);  // into the page cache
    std::vector<double> ratios;
    double readTotal = 0;
    for (auto _ : state) {
        const double read = seconds(readLoop, path);
        const double scan = seconds(scanOnce, path);
        readTotal += read;
        ratios.push_back(scan / read);
        state.SetIterationTime(scan);
    }
    std::sort(ratios.begin(), ratios.end());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["read_s"] = readTotal / static_cast<double>(state.iterations());
    state.SetLabel(vorlane::activeMatcherName());
}

BENCHMARK_CAPTURE(BM_ScanFile, random_bytes, "vorlane-bench-random.bin", randomBytes)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(BM_ScanFile, near_miss_text, "vorlane-bench-near-miss.txt", nearMissText)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

// Each matcher alone on a buffer in memory, for comparing implementations.
void BM_Matcher(benchmark::State& state) {
    const auto impls = vorlane::matcherImplementations();
    const auto index = static_cast<std::size_t>(state.range(0));
    if (index >= impls.size()) {
        state.SkipWithError("not built for this CPU");
        return;
    }
    const auto& impl = impls[index];
    if (!impl.supported) {
        state.SkipWithError("not supported on this CPU");
        return;
    }
    std::mt19937_64 rng(1);
    const std::string data = state.range(1) == 0 ? randomBytes(1 << 20, rng) : nearMissText(1 << 20, rng);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (auto _ : state) benchmark::DoNotOptimize(impl.find(bytes, data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetLabel(std::string(impl.name) + (state.range(1) == 0 ? " random" : " near-miss"));
}
BENCHMARK(BM_Matcher)->ArgsProduct({benchmark::CreateDenseRange(0, 3, 1), {0, 1}});

}  // namespace

BENCHMARK_MAIN();
