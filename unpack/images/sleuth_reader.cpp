#include "unpack/images/sleuth_reader.h"


#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "unpack/images/image_bytes.h"
#include "unpack/images/sleuth_library.h"

namespace vorlane::unpack {
namespace {

// Loaded before any reader is opened.
const SleuthLibrary& tsk() { return *sleuthLibrary(); }

constexpr std::size_t kPiece = 256 << 10;  // of a file's bytes, read at once
// A path longer than this is cut: the worker sends names of 32 KiB at most.
constexpr std::size_t kLongestPath = 30 << 10;

// What TSK's last error says of the bytes, or of the reading.
ScanFailure sleuthFailure(const ImageBytes& bytes) {
    if (bytes.failure() != ScanFailure::None) return bytes.failure();
    switch (tsk().error_get_errno()) {
        case TSK_ERR_AUX_MALLOC: return ScanFailure::OutOfMemory;
        case TSK_ERR_FS_ENCRYPTED:
        case TSK_ERR_FS_POSSIBLY_ENCRYPTED:
        case TSK_ERR_IMG_PASSWD:
        case TSK_ERR_VS_ENCRYPTED: return ScanFailure::PasswordProtected;
        case TSK_ERR_FS_UNSUPTYPE:
        case TSK_ERR_FS_UNSUPFUNC:
        case TSK_ERR_FS_UNKTYPE: return ScanFailure::UnsupportedArchive;
        default: return ScanFailure::DamagedArchive;
    }
}

TSK_FS_TYPE_ENUM sleuthType(Kind kind) {
    switch (kind) {
        case Kind::Fat: return TSK_FS_TYPE_FAT_DETECT;
        case Kind::ExFat: return TSK_FS_TYPE_EXFAT;
        case Kind::Ntfs: return TSK_FS_TYPE_NTFS_DETECT;
        case Kind::Ext: return TSK_FS_TYPE_EXT_DETECT;
        case Kind::Hfs: return TSK_FS_TYPE_HFS_DETECT;
        default: return TSK_FS_TYPE_UNSUPP;
    }
}

// TSK's image: its own structure first, then ours.
struct External {
    TSK_IMG_INFO info;
    ImageBytes* bytes;
};

ssize_t readImage(TSK_IMG_INFO* img, TSK_OFF_T offset, char* into, std::size_t size) {
    if (offset < 0) return -1;
    return reinterpret_cast<External*>(img)->bytes->readAt(static_cast<std::uint64_t>(offset), into, size);
}

void closeImage(TSK_IMG_INFO* img) { std::free(img); }

void statImage(TSK_IMG_INFO*, FILE*) {}

class SleuthEntries : public ImageEntries {
public:
    SleuthEntries(Source& input, std::uint64_t size) : bytes_(input, size) {}
    ~SleuthEntries() override {
        closeFile();
        if (fs_ != nullptr) tsk().fs_close(fs_);
        if (img_ != nullptr) tsk().img_close(img_);
    }

    ImageOpened open(Kind kind, ScanFailure& why) {
        tsk().error_reset();
        auto* external = static_cast<External*>(std::calloc(1, sizeof(External)));
        if (external == nullptr) {
            why = ScanFailure::OutOfMemory;
            return ImageOpened::Failed;
        }
        external->bytes = &bytes_;
        img_ = tsk().img_open_external(external, static_cast<TSK_OFF_T>(bytes_.size()), 512, readImage, closeImage, statImage);
        if (img_ == nullptr) {
            std::free(external);
            why = sleuthFailure(bytes_);
            return ImageOpened::Failed;
        }
        fs_ = tsk().fs_open_img(img_, 0, sleuthType(kind));
        if (fs_ == nullptr) {
            why = sleuthFailure(bytes_);
            return ImageOpened::Failed;
        }
        ntfs_ = TSK_FS_TYPE_ISNTFS(fs_->ftype);
        fat_ = fatLayout();
        // A file system whose blocks go on past the image's end was cut
        // short: what lay there is not seen.
        cut_ = fs_->last_block_act < fs_->last_block;
        dirs_.push_back({fs_->root_inum, std::string()});
        seen_.insert(fs_->root_inum);
        return ImageOpened::Yes;
    }

    Next next(ScanFailure& why) override {
        if (cut_) {
            cut_ = false;
            why = ScanFailure::DamagedArchive;
            return Next::Failed;
        }
        for (;;) {
            if (file_ != nullptr && nextStream()) return Next::Entry;
            closeFile();
            if (!files_.empty()) {
                Pending f = std::move(files_.front());
                files_.pop_front();
                if (!openFile(f)) return Next::Entry;  // one whose data fails at once
                continue;
            }
            if (dirs_.empty()) return Next::End;
            Pending dir = std::move(dirs_.back());
            dirs_.pop_back();
            if (!list(dir)) {
                why = sleuthFailure(bytes_);
                if (why == ScanFailure::OutOfMemory) return Next::Fatal;
                return Next::Failed;
            }
        }
    }

    Source& data() override { return data_; }

    // The runs of a stream stored as it is: not resident in its metadata
    // (NTFS fixes those up), compressed, encrypted or sparse, and holding
    // its bytes from its first block, every run in the image.
    bool piecesAt(std::vector<Place>& out, std::size_t most) override {
        const TSK_FS_ATTR* a = data_.whole();
        if (a == nullptr || encrypted_ || a->size <= 0 || (a->flags & TSK_FS_ATTR_NONRES) == 0 ||
            (a->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC | TSK_FS_ATTR_SPARSE)) != 0 || a->nrd.skiplen != 0 ||
            a->nrd.initsize != a->size) {
            return false;
        }
        out.clear();
        const std::uint64_t block = fs_->block_size;
        std::uint64_t left = static_cast<std::uint64_t>(a->size), position = 0;
        for (const TSK_FS_ATTR_RUN* run = a->nrd.run; run != nullptr && left > 0; run = run->next) {
            if (run->flags != TSK_FS_ATTR_RUN_FLAG_NONE || run->offset * block != position || run->len == 0 ||
                run->addr > bytes_.size() / block || run->len > bytes_.size() / block) {
                return false;
            }
            const std::uint64_t at = run->addr * block, length = std::min(left, run->len * block);
            if (at + length > bytes_.size()) return false;
            if (!out.empty() && out.back().at + out.back().length == at) {
                out.back().length += length;
            } else {
                if (out.size() == most) return false;
                out.push_back({at, length});
            }
            left -= length;
            position += run->len * block;
        }
        return left == 0;
    }

private:
    struct Pending {
        TSK_INUM_T addr;
        std::string path;
    };

    // One data stream of a file, read as TSK reads it: through the runs
    // of its allocation, sparse runs as zeros, compressed ones decoded.
    class Data : public Source {
    public:
        explicit Data(SleuthEntries& owner) : owner_(owner) {}
        // `broken`: the stream cannot be read at all; `endsBroken`: its
        // bytes can, but its allocation does not end as it should.
        void start(const TSK_FS_ATTR* attr, ScanFailure broken, bool endsBroken = false) {
            attr_ = attr;
            at_ = 0;
            broken_ = broken;
            endsBroken_ = endsBroken;
            failure_ = ScanFailure::None;
        }
        ssize_t read(const unsigned char** block) override {
            if (broken_ != ScanFailure::None) return fail(broken_);
            if (attr_ != nullptr && at_ >= attr_->size && endsBroken_) return fail(ScanFailure::DamagedArchive);
            if (attr_ == nullptr || at_ >= attr_->size) return 0;
            if (!buffer_) buffer_ = std::make_unique<Block>(kPiece);
            const std::size_t want = static_cast<std::size_t>(std::min<TSK_OFF_T>(kPiece, attr_->size - at_));
            tsk().error_reset();
            const ssize_t got = tsk().fs_attr_read(attr_, at_, reinterpret_cast<char*>(buffer_->data()), want,
                                                 TSK_FS_FILE_READ_FLAG_NONE);
            if (got <= 0) return fail(sleuthFailure(owner_.bytes_));
            at_ += got;
            *block = buffer_->data();
            return got;
        }
        bool drained() const override { return attr_ == nullptr || at_ >= attr_->size; }
        // The stream, when it can be read and its allocation ends as it should.
        const TSK_FS_ATTR* whole() const { return broken_ == ScanFailure::None && !endsBroken_ ? attr_ : nullptr; }

    private:
        SleuthEntries& owner_;
        const TSK_FS_ATTR* attr_ = nullptr;
        TSK_OFF_T at_ = 0;
        ScanFailure broken_ = ScanFailure::None;
        bool endsBroken_ = false;
        std::unique_ptr<Block> buffer_;
    };

    // Where FAT12, FAT16 and FAT32 keep their table and their clusters,
    // from the boot sector: TSK reads a file's chain only as far as its
    // size, so that the end of the chain is checked here.
    struct FatLayout {
        unsigned bits = 0;  // 0: not FAT
        std::uint64_t tableAt = 0, firstClusterSector = 0, sectorsPerCluster = 1;
    };

    FatLayout fatLayout() {
        FatLayout f;
        unsigned char boot[512];
        if (!TSK_FS_TYPE_ISFAT(fs_->ftype) || fs_->ftype == TSK_FS_TYPE_EXFAT || bytes_.readAt(0, boot, sizeof boot) != 512) {
            return f;
        }
        const auto u16 = [&](int at) { return std::uint32_t{boot[at]} | std::uint32_t{boot[at + 1]} << 8; };
        const auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
        const std::uint32_t bytesPerSector = u16(11), roots = u16(17);
        const std::uint32_t perFat = u16(22) != 0 ? u16(22) : u32(36);
        if (bytesPerSector != 512 || boot[13] == 0) return f;
        f.bits = fs_->ftype == TSK_FS_TYPE_FAT12 ? 12 : fs_->ftype == TSK_FS_TYPE_FAT16 ? 16 : 32;
        f.tableAt = std::uint64_t{u16(14)} * bytesPerSector;
        f.sectorsPerCluster = boot[13];
        f.firstClusterSector = u16(14) + std::uint64_t{boot[16]} * perFat + (roots * 32 + 511) / 512;
        return f;
    }

    // Whether the FAT chain of a stream whose last run is `last` ends
    // there, as a chain must: one that goes on, or cycles back, does not.
    bool chainEnds(const TSK_FS_ATTR_RUN* last) {
        if (fat_.bits == 0 || last == nullptr || last->len == 0 || (last->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) != 0) return true;
        const std::uint64_t sector = last->addr + last->len - 1;
        if (sector < fat_.firstClusterSector) return true;
        const std::uint64_t cluster = (sector - fat_.firstClusterSector) / fat_.sectorsPerCluster + 2;
        unsigned char e[4] = {};
        const std::uint64_t at = fat_.tableAt + (fat_.bits == 12 ? cluster * 3 / 2 : cluster * fat_.bits / 8);
        if (bytes_.readAt(at, e, fat_.bits / 8 + (fat_.bits == 12 ? 1 : 0)) <= 0) return false;
        std::uint32_t v = e[0] | std::uint32_t{e[1]} << 8 | std::uint32_t{e[2]} << 16 | std::uint32_t{e[3]} << 24;
        if (fat_.bits == 12) return ((cluster & 1) != 0 ? (v & 0xffff) >> 4 : v & 0xfff) >= 0xff8;
        if (fat_.bits == 16) return (v & 0xffff) >= 0xfff8;
        return (v & 0x0fffffff) >= 0x0ffffff8;
    }

    // The streams that hold a file's bytes: the one of FAT, exFAT and
    // ext, NTFS's $DATA streams (the unnamed one and the alternate ones),
    // and HFS+'s data and resource forks.
    bool holdsData(const TSK_FS_ATTR* a) const {
        if ((a->flags & TSK_FS_ATTR_INUSE) == 0) return false;
        if (ntfs_) return a->type == TSK_FS_ATTR_TYPE_NTFS_DATA;
        if (TSK_FS_TYPE_ISHFS(fs_->ftype)) return a->type == TSK_FS_ATTR_TYPE_HFS_DATA || a->type == TSK_FS_ATTR_TYPE_HFS_RSRC;
        return a->type == TSK_FS_ATTR_TYPE_DEFAULT;
    }

    bool nextStream() {
        while (attrIndex_ < attrCount_) {
            const TSK_FS_ATTR* a = tsk().fs_file_attr_get_idx(file_, attrIndex_++);
            if (a == nullptr || !holdsData(a)) continue;
            name_ = path_;
            const bool named = a->name != nullptr && a->name[0] != '\0' && std::strcmp(a->name, "$Data") != 0 &&
                               std::strcmp(a->name, "DATA") != 0;
            if (a->type == TSK_FS_ATTR_TYPE_HFS_RSRC) {
                name_ += ":rsrc";
            } else if (ntfs_ && named) {
                name_ += ':';
                name_ += a->name;
            }
            encrypted_ = (a->flags & TSK_FS_ATTR_ENC) != 0;
            const bool chained = (a->flags & TSK_FS_ATTR_NONRES) == 0 || chainEnds(a->nrd.run_end);
            data_.start(a, ScanFailure::None, !chained);
            ++entries_;
            return true;
        }
        return false;
    }

    // False when the file cannot be read: then it is the entry, and its
    // data fails with the reason.
    bool openFile(const Pending& f) {
        path_ = f.path;
        tsk().error_reset();
        file_ = tsk().fs_file_open_meta(fs_, nullptr, f.addr);
        attrCount_ = file_ != nullptr ? tsk().fs_file_attr_getsize(file_) : -1;
        attrIndex_ = 0;
        if (attrCount_ >= 0) return true;
        name_ = path_;
        encrypted_ = false;
        data_.start(nullptr, sleuthFailure(bytes_));
        ++entries_;
        closeFile();
        return false;
    }

    void closeFile() {
        if (file_ != nullptr) tsk().fs_file_close(file_);
        file_ = nullptr;
        attrCount_ = attrIndex_ = 0;
    }

    // NTFS's own files, the MFT and the journals among them, are the file
    // system's, not files put in it.
    bool systemFile(const TSK_FS_NAME* n) const { return ntfs_ && (n->meta_addr < 24 || n->par_addr == 11); }

    // The entries of one directory: its files to read, its directories
    // to list, each directory once, so that one that holds itself or one
    // above it is not listed again.
    bool list(const Pending& dir) {
        tsk().error_reset();
        TSK_FS_DIR* d = tsk().fs_dir_open_meta(fs_, dir.addr);
        if (d == nullptr) return false;
        const std::size_t n = tsk().fs_dir_getsize(d);
        bool ok = true;
        try {
            for (std::size_t i = 0; i < n; ++i) {
                TSK_FS_FILE* f = tsk().fs_dir_get(d, i);
                if (f == nullptr) continue;
                const TSK_FS_NAME* name = f->name;
                if (name != nullptr && name->name != nullptr && (name->flags & TSK_FS_NAME_FLAG_ALLOC) != 0 &&
                    std::strcmp(name->name, ".") != 0 && std::strcmp(name->name, "..") != 0 && !systemFile(name)) {
                    const TSK_FS_META_TYPE_ENUM type = f->meta != nullptr ? f->meta->type : TSK_FS_META_TYPE_UNDEF;
                    const bool isDir = type == TSK_FS_META_TYPE_DIR || (type == TSK_FS_META_TYPE_UNDEF && name->type == TSK_FS_NAME_TYPE_DIR);
                    const bool isFile = type == TSK_FS_META_TYPE_REG || (type == TSK_FS_META_TYPE_UNDEF && name->type == TSK_FS_NAME_TYPE_REG);
                    std::string path = dir.path + name->name;
                    if (path.size() > kLongestPath) path.resize(kLongestPath);
                    if (isDir && seen_.insert(name->meta_addr).second) {
                        dirs_.push_back({name->meta_addr, path + "/"});
                    } else if (isFile && filesSeen_.insert(name->meta_addr).second) {
                        // A file linked from several places is read once.
                        files_.push_back({name->meta_addr, std::move(path)});
                    }
                }
                tsk().fs_file_close(f);
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        tsk().fs_dir_close(d);
        if (!ok) throw std::bad_alloc();
        return true;
    }

    ImageBytes bytes_;
    TSK_IMG_INFO* img_ = nullptr;
    TSK_FS_INFO* fs_ = nullptr;
    bool ntfs_ = false;
    bool cut_ = false;
    FatLayout fat_;
    std::vector<Pending> dirs_;
    std::deque<Pending> files_;
    std::unordered_set<TSK_INUM_T> seen_, filesSeen_;
    TSK_FS_FILE* file_ = nullptr;
    std::string path_;
    int attrCount_ = 0, attrIndex_ = 0;
    Data data_{*this};
};

}  // namespace

std::unique_ptr<ImageEntries> openSleuth(Kind kind, Source& input, std::uint64_t size, ImageOpened& opened,
                                         ScanFailure& why) {
    if (sleuthLibrary() == nullptr) {
        opened = ImageOpened::Failed;
        why = ScanFailure::UnsupportedArchive;
        return nullptr;
    }
    auto entries = std::make_unique<SleuthEntries>(input, size);
    opened = entries->open(kind, why);
    if (opened != ImageOpened::Yes) return nullptr;
    return entries;
}

}  // namespace vorlane::unpack
