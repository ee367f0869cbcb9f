/*
 * Walks a 7z archive one file at a time. The first next() reads the header and groups the files
 * that have bytes by folder; later calls serve the open folder's files in order, then close it and
 * open the next. The sources are stacked, each reading from the one below: packed bytes, decoder,
 * filters, folder CRC, parts, one part, file CRC. The files of a folder share one decoded stream,
 * so what the caller leaves unread of one is drained before the next starts.
 */
#include "unpack/archives/sevenz_archive.h"

#include <sys/stat.h>

#include "scan/file_read.h"
#include "unpack/codecs/lzma2_blocks_source.h"

namespace vorlane::unpack {

SevenZipArchive::SevenZipArchive(int fd, FileWork& work, MemoryChain& memory) : fd_(fd), work_(work), memory_(memory) {}

SevenZipArchive::~SevenZipArchive() { closeFolder(); }

// Call it only after next() has returned Entry; the following next() destroys both sources.
Source& SevenZipArchive::data() { return checked_ ? static_cast<Source&>(*checked_) : *part_; }

bool SevenZipArchive::readHeader() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    const int fd = fd_;
    const auto readAt = [fd](std::uint64_t at, std::size_t n, std::vector<unsigned char>& out) {
        out.resize(n);
        return readFully(fd, out.data(), n, at) == static_cast<ssize_t>(n);
    };
    // A packed header is decoded whole, in one stream.
    const auto decodeHeader = [&](const sevenz::Folder& folder, std::vector<unsigned char>& out) {
        if (!folderSupported(folder)) return false;
        RangeSource packed(fd, folder.packBegin, folder.packSize);
        FolderSource decoded(packed, folder, memory_);
        out.clear();
        for (;;) {
            const unsigned char* block = nullptr;
            const ssize_t got = decoded.read(&block);
            if (got < 0) return false;
            if (got == 0) return true;
            out.insert(out.end(), block, block + got);
        }
    };
    archive_ = sevenz::readArchive(static_cast<std::uint64_t>(st.st_size), readAt, decodeHeader);
    if (!archive_) return false;
    // Every folder is tried before the first entry is given, so an archive is declined whole and
    // not after some of its files were served.
    for (const sevenz::Folder& folder : archive_->folders) {
        if (!folderSupported(folder)) return false;
    }
    byFolder_.resize(archive_->folders.size());
    for (const sevenz::File& file : archive_->files) {
        // Files without data get no entry at all. The pointers lead into archive_->files, which
        // must not change from here on.
        if (file.hasData) byFolder_[file.folder].push_back(&file);
    }
    return true;
}

void SevenZipArchive::openFolder(std::size_t i) {
    const sevenz::Folder& folder = archive_->folders[i];
    // LZMA2 that resets its dictionary is decoded a block at a time on the
    // pool, unless the file is read alone; the filters after it in order.
    std::vector<Lzma2Block> blocks;
    const unsigned width = work_.helpers();
    if (folder.chain.back().method == sevenz::Method::Lzma2 && width > 1 &&
        findLzma2Blocks(fd_, folder.packBegin, folder.packSize, folder.sizes.back(), blocks) && blocks.size() > 1) {
        const unsigned p = folder.chain.back().properties[0];
        // LZMA2 packs its dictionary size in one byte, whose presence methodOf has checked: 24
        // gives 2 << 23, or 16 MiB, and 25 gives 3 << 23, or 24 MiB.
        const std::uint64_t dictionary = p >= 40 ? UINT32_MAX : std::uint64_t{2 | (p & 1)} << (p / 2 + 11);
        decoder_ = std::make_unique<Lzma2BlocksSource>(fd_, std::move(blocks), dictionary, memory_, *work_.helping.pool,
                                                       width, work_.counted(fd_), work_.cancel, &work_.count);
        if (folder.chain.size() > 1) filtered_ = std::make_unique<FilteredSource>(*decoder_, folder);
    } else {
        packed_.emplace(fd_, folder.packBegin, folder.packSize, work_.counted(fd_));
        packed_->stopWhen(work_.cancel);
        decoder_ = std::make_unique<FolderSource>(*packed_, folder, memory_);
    }
    Source& decoded = filtered_ ? *filtered_ : *decoder_;
    if (folder.crc) whole_.emplace(decoded, *folder.crc, folder.unpackSize());
    parts_.emplace(whole_ ? static_cast<Source&>(*whole_) : decoded);
    open_ = true;
    file_ = 0;
}

void SevenZipArchive::closeFolder() {
    // Readers go before what they read from, the reverse of the order in openFolder, so no source
    // outlives the one it refers to.
    checked_.reset();
    part_.reset();
    parts_.reset();
    whole_.reset();
    filtered_.reset();
    decoder_.reset();
    packed_.reset();
    open_ = false;
}

EntryReader::Next SevenZipArchive::next(ScanFailure& why) {
    if (!headerRead_) {
        // Set before the attempt: a call after Declined does not parse again, but finds byFolder_
        // empty and returns End.
        headerRead_ = true;
        if (!readHeader()) return Next::Declined;
    }
    for (;;) {
        if (open_) {
            const std::vector<const sevenz::File*>& files = byFolder_[folder_ - 1];
            // What the last member's reading left, up to the next member.
            if (part_) {
                const bool drained = drain(*part_);
                checked_.reset();
                part_.reset();
                // The folder's later files lie behind the failure in the same stream, so they are
                // given up and the next folder is tried.
                if (!drained) {
                    closeFolder();
                    continue;
                }
            }
            if (file_ < files.size()) {
                const sevenz::File* file = files[file_++];
                part_.emplace(*parts_, file->size);
                if (file->crc) checked_.emplace(*part_, *file->crc, file->size);
                name_ = file->name;
                return Next::Entry;
            }
            // The files' sizes add up to the folder's, so they have been read by now; the CRC is
            // asked for only once whole_ has been drained without failure.
            const bool damaged = whole_ && drain(*whole_) && whole_->damaged();
            closeFolder();
            if (damaged) {
                name_ = files.back()->name;
                why = ScanFailure::DamagedArchive;
                return Next::Failed;
            }
        }
        // The next folder that holds files.
        while (folder_ < byFolder_.size() && byFolder_[folder_].empty()) ++folder_;
        if (folder_ == byFolder_.size()) return Next::End;
        openFolder(folder_++);
    }
}

}  // namespace vorlane::unpack
