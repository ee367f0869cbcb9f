#include "cli/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "scan/status_log.h"

namespace vorlane::cli {
namespace {

using Json = nlohmann::ordered_json;

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[v >> (18 - 6 * k) & 0x3F] : '=';
    }
    return out;
}

Json nameObject(std::string_view name) {
    // The library's own UTF-8 check: dumping invalid UTF-8 is an error.
    Json text = {{"text", std::string(name)}};
    try {
        (void)text.dump();
        return text;
    } catch (const Json::type_error&) {
        return {{"bytes", base64(name)}};
    }
}

const char* verdictWord(ScanVerdict verdict) {
    switch (verdict) {
        case ScanVerdict::FlashAccessDetected: return "detected";
        case ScanVerdict::NoSuspiciousCode: return "safe";
        case ScanVerdict::ScanFailed: break;
    }
    return "failed";
}

class TextReport : public Report {
public:
    TextReport(Output& out, bool nullSeparated) : out_(out), nullSeparated_(nullSeparated) {}
    void result(std::string_view path, const ScanResult& result) override {
        out_.write(resultLine(path, result, nullSeparated_));
    }
    void finish(const Totals&) override {}

private:
    Output& out_;
    bool nullSeparated_;
};

class JsonReport : public Report {
public:
    explicit JsonReport(Output& out) : out_(out) {}
    void result(std::string_view path, const ScanResult& result) override { out_.write(jsonResult(path, result)); }
    void finish(const Totals& totals) override { out_.write(jsonSummary(totals)); }

private:
    Output& out_;
};

}  // namespace

void Totals::add(const ScanResult& result) {
    ++files;
    switch (result.verdict) {
        case ScanVerdict::FlashAccessDetected: ++detected; break;
        case ScanVerdict::NoSuspiciousCode: ++safe; break;
        case ScanVerdict::ScanFailed: ++failed; break;
    }
    bytesRead += result.bytesRead;
    bytesUnpacked += result.bytesUnpacked;
}

std::unique_ptr<Report> Report::make(Form form, Output& out) {
    if (form == Form::Json) return std::make_unique<JsonReport>(out);
    return std::make_unique<TextReport>(out, form == Form::NullSeparated);
}

std::string jsonName(std::string_view name) { return nameObject(name).dump(); }

std::string jsonResult(std::string_view path, const ScanResult& result) {
    Json line = {{"type", "result"}, {"path", nameObject(path)}, {"verdict", verdictWord(result.verdict)}};
    if (result.verdict == ScanVerdict::FlashAccessDetected) line["offset"] = result.offset;
    if (result.verdict == ScanVerdict::ScanFailed) line["reason"] = std::string(failureReason(result.failure));
    if (!result.member.empty()) {
        Json members = Json::array();
        for (const auto& m : result.member) members.push_back(nameObject(m));
        line["member"] = std::move(members);
    }
    return line.dump() + '\n';
}

std::string jsonSummary(const Totals& totals) {
    const Json line = {{"type", "summary"},
                       {"files", totals.files},
                       {"detected", totals.detected},
                       {"failed", totals.failed},
                       {"safe", totals.safe},
                       {"excluded", totals.excluded},
                       {"bytes_read", totals.bytesRead},
                       {"bytes_unpacked", totals.bytesUnpacked},
                       {"elapsed_seconds", totals.elapsedSeconds}};
    return line.dump() + '\n';
}

std::string humanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string statsText(const Totals& t) {
    char text[512];
    const std::string excluded =
        t.excluded == 0 ? "" : "; " + std::to_string(t.excluded) + (t.excluded == 1 ? " name" : " names") + " excluded";
    const double rate = t.elapsedSeconds > 0 ? static_cast<double>(t.bytesRead) / t.elapsedSeconds : 0;
    std::snprintf(text, sizeof text,
                  "vorlane-scan: %llu file%s scanned: %llu with flash access detected, %llu failed, %llu safe%s\n"
                  "vorlane-scan: %s read and %s unpacked in %.2f s on %u thread%s (%s/s)\n",
                  static_cast<unsigned long long>(t.files), t.files == 1 ? "" : "s",
                  static_cast<unsigned long long>(t.detected), static_cast<unsigned long long>(t.failed),
                  static_cast<unsigned long long>(t.safe), excluded.c_str(), humanBytes(static_cast<double>(t.bytesRead)).c_str(),
                  humanBytes(static_cast<double>(t.bytesUnpacked)).c_str(), t.elapsedSeconds, t.threads,
                  t.threads == 1 ? "" : "s", humanBytes(rate).c_str());
    return text;
}

}  // namespace vorlane::cli
