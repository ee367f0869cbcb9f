/*
 * Walks the directory tree of a squashfs image through libsquashfs and hands out its regular files
 * one at a time. Opening reads the superblock, sets up the compressor and both readers, and queues
 * the root. Each step then gives a file already queued, or lists one more directory when none is
 * left, so the tree is read only as far as the caller goes. All reads of the image pass through
 * one byte layer, whose recorded failure takes precedence over the library's error code.
 */
#include "unpack/images/squashfs_reader.h"

#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>

#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "unpack/images/image_bytes.h"

namespace vorlane::unpack {
namespace {

constexpr std::size_t kLongestPath = 30 << 10;

ScanFailure squashfsFailure(int error, const ImageBytes& bytes) {
    // The read callback can only tell libsquashfs SQFS_ERROR_IO, so the real reason for a failed
    // read is taken from the byte layer first.
    if (bytes.failure() != ScanFailure::None) return bytes.failure();
    switch (error) {
        case SQFS_ERROR_ALLOC: return ScanFailure::OutOfMemory;
        case SQFS_ERROR_UNSUPPORTED: return ScanFailure::UnsupportedArchive;
        default: return ScanFailure::DamagedArchive;
    }
}

// libsquashfs' file, read through our bytes; never written.
struct Input {
    // Must stay the first member: the callbacks get a pointer to it and cast that back to Input.
    sqfs_file_t file;
    ImageBytes* bytes;
};

int readAt(sqfs_file_t* file, sqfs_u64 offset, void* into, std::size_t size) {
    ImageBytes& bytes = *reinterpret_cast<Input*>(file)->bytes;
    const ssize_t got = bytes.readAt(offset, into, size);
    if (got < 0) return SQFS_ERROR_IO;
    // Past the end: the image was cut short.
    return static_cast<std::size_t>(got) == size ? 0 : SQFS_ERROR_OUT_OF_BOUNDS;
}

int writeAt(sqfs_file_t*, sqfs_u64, const void*, std::size_t) { return SQFS_ERROR_IO; }
sqfs_u64 sizeOf(const sqfs_file_t* file) { return reinterpret_cast<const Input*>(file)->bytes->size(); }
int truncateTo(sqfs_file_t*, sqfs_u64) { return SQFS_ERROR_IO; }
// The file table is a member of SquashfsEntries, not an allocation of its own, so destroying it
// must free nothing.
void destroyNothing(sqfs_object_t*) {}

template <typename T>
struct Destroy {
    void operator()(T* p) const { sqfs_destroy(p); }
};
// For plain memory the library allocates, such as inodes and directory entries; objects with a
// destroy hook go through Destroy.
struct Free {
    void operator()(void* p) const { sqfs_free(p); }
};
using InodePtr = std::unique_ptr<sqfs_inode_generic_t, Free>;

bool isDir(const sqfs_inode_generic_t& i) { return i.base.type == SQFS_INODE_DIR || i.base.type == SQFS_INODE_EXT_DIR; }
bool isFile(const sqfs_inode_generic_t& i) { return i.base.type == SQFS_INODE_FILE || i.base.type == SQFS_INODE_EXT_FILE; }

class SquashfsEntries : public ImageEntries {
public:
    // The callbacks reach the image through a pointer to a member, so the object has to stay where
    // it was built.
    SquashfsEntries(Source& input, std::uint64_t size) : bytes_(input, size) {
        input_.file.base.destroy = destroyNothing;
        input_.file.read_at = readAt;
        input_.file.write_at = writeAt;
        input_.file.get_size = sizeOf;
        input_.file.truncate = truncateTo;
        input_.bytes = &bytes_;
    }

    ImageOpened open(ScanFailure& why) {
        sqfs_file_t* file = &input_.file;
        int error = sqfs_super_read(&super_, file);
        if (error != 0) {
            why = squashfsFailure(error, bytes_);
            return ImageOpened::Failed;
        }
        sqfs_compressor_config_t config{};
        error = sqfs_compressor_config_init(&config, static_cast<SQFS_COMPRESSOR>(super_.compression_id), super_.block_size,
                                            SQFS_COMP_FLAG_UNCOMPRESS);
        sqfs_compressor_t* compressor = nullptr;
        if (error == 0) error = sqfs_compressor_create(&config, &compressor);
        // Owned before the error is looked at, so that a failure in read_options still releases
        // it.
        compressor_.reset(compressor);
        if (error == 0 && (super_.flags & SQFS_FLAG_COMPRESSOR_OPTIONS) != 0) error = compressor->read_options(compressor, file);
        if (error != 0) {
            // A compressor libsquashfs does not have, or options it does not take.
            why = error == SQFS_ERROR_ALLOC ? ScanFailure::OutOfMemory
                  : bytes_.failure() != ScanFailure::None ? bytes_.failure()
                                                          : ScanFailure::UnsupportedArchive;
            return ImageOpened::Failed;
        }
        dirs_reader_.reset(sqfs_dir_reader_create(&super_, compressor, file, 0));
        data_reader_.reset(sqfs_data_reader_create(file, super_.block_size, compressor, 0));
        if (!dirs_reader_ || !data_reader_) {
            why = ScanFailure::OutOfMemory;
            return ImageOpened::Failed;
        }
        // The ends of files may be packed together in fragment blocks; their table has to be
        // loaded before any file data is read.
        error = sqfs_data_reader_load_fragment_table(data_reader_.get(), &super_);
        sqfs_inode_generic_t* root = nullptr;
        if (error == 0) error = sqfs_dir_reader_get_root_inode(dirs_reader_.get(), &root);
        if (error != 0) {
            why = squashfsFailure(error, bytes_);
            return ImageOpened::Failed;
        }
        // The root counts as seen, so an entry that leads back to it is not listed again.
        seen_.insert(root->base.inode_number);
        dirs_.push_back({InodePtr(root), std::string()});
        return ImageOpened::Yes;
    }

    Next next(ScanFailure& why) override {
        for (;;) {
            // Files leave in the order found, directories from the back of the stack. A root
            // holding a/, b/ and f gives f, then what b holds, then what a holds. The stack is a
            // vector, so deep nesting costs no recursion.
            if (!files_.empty()) {
                Pending f = std::move(files_.front());
                files_.pop_front();
                name_ = std::move(f.path);
                encrypted_ = false;
                data_.start(std::move(f.inode));
                ++entries_;
                return Next::Entry;
            }
            if (dirs_.empty()) return Next::End;
            Pending dir = std::move(dirs_.back());
            dirs_.pop_back();
            const int error = list(dir);
            // The failed directory is already off the stack and the files it queued before the
            // error remain, so a later call goes on with what is left. Only running out of memory
            // is Fatal.
            if (error != 0) {
                why = squashfsFailure(error, bytes_);
                return why == ScanFailure::OutOfMemory ? Next::Fatal : Next::Failed;
            }
        }
    }

    Source& data() override { return data_; }

private:
    // A directory's path is empty for the root and otherwise ends in "/", so a name is appended to
    // it as it is.
    struct Pending {
        InodePtr inode;
        std::string path;
    };

    // One object serves every entry: next() points it at the new inode, which drops the previous
    // one, so an entry's data has to be read before moving on.
    class Data : public Source {
    public:
        explicit Data(SquashfsEntries& owner) : owner_(owner) {}
        void start(InodePtr inode) {
            inode_ = std::move(inode);
            at_ = size_ = 0;
            // Cleared so that one file's failure does not carry over to the next.
            failure_ = ScanFailure::None;
            if (sqfs_inode_get_file_size(inode_.get(), &size_) != 0) size_ = 0;
        }
        ssize_t read(const unsigned char** block) override {
            if (!inode_ || at_ >= size_) return 0;
            if (!buffer_) buffer_ = std::make_unique<Block>(kPiece);
            // A file of 600 KiB is asked for as 256, 256 and 88 KiB when each read is filled; a
            // shorter read just moves at_ by what came. The buffer is reused, so a block holds
            // only until the next read.
            const std::size_t want = static_cast<std::size_t>(std::min<sqfs_u64>(kPiece, size_ - at_));
            const sqfs_s32 got = sqfs_data_reader_read(owner_.data_reader_.get(), inode_.get(), at_, buffer_->data(),
                                                       static_cast<sqfs_u32>(want));
            if (got < 0) return fail(squashfsFailure(got, owner_.bytes_));
            // The inode says the file goes on, but its blocks end.
            if (got == 0) return fail(ScanFailure::DamagedArchive);
            at_ += static_cast<sqfs_u64>(got);
            *block = buffer_->data();
            return got;
        }
        bool drained() const override { return !inode_ || at_ >= size_; }

    private:
        static constexpr std::size_t kPiece = 256 << 10;
        SquashfsEntries& owner_;
        InodePtr inode_;
        sqfs_u64 at_ = 0, size_ = 0;
        std::unique_ptr<Block> buffer_;
    };

    // The entries of one directory; every directory and file once, by its
    // inode, so that no listing is followed twice and a file linked from
    // many places is read once.
    int list(const Pending& dir) {
        // The reader keeps one open directory at a time, so subdirectories are queued for later
        // instead of being opened inside this loop.
        int error = sqfs_dir_reader_open_dir(dirs_reader_.get(), dir.inode.get(), 0);
        while (error == 0) {
            sqfs_dir_entry_t* raw = nullptr;
            error = sqfs_dir_reader_read(dirs_reader_.get(), &raw);
            // A positive result is the end of the listing, not an error.
            if (error > 0) return 0;
            if (error < 0) return error;
            const std::unique_ptr<sqfs_dir_entry_t, Free> entry(raw);
            sqfs_inode_generic_t* rawInode = nullptr;
            error = sqfs_dir_reader_get_inode(dirs_reader_.get(), &rawInode);
            if (error != 0) return error;
            InodePtr inode(rawInode);
            std::string path = dir.path;
            // The format stores a name's length less one: "etc" has size 2.
            path.append(reinterpret_cast<const char*>(entry->name), std::size_t{entry->size} + 1);
            // An overlong path is cut, not refused, so the file is still read.
            if (path.size() > kLongestPath) path.resize(kLongestPath);
            // A file with several hard links appears under the first path met.
            if (!seen_.insert(inode->base.inode_number).second) continue;
            if (isDir(*inode)) {
                dirs_.push_back({std::move(inode), path + "/"});
            } else if (isFile(*inode)) {
                files_.push_back({std::move(inode), std::move(path)});
            }
        }
        return error;
    }

    // Members are destroyed in reverse order, so the readers go before the compressor and the file
    // they were created with.
    ImageBytes bytes_;
    Input input_{};
    sqfs_super_t super_{};
    std::unique_ptr<sqfs_compressor_t, Destroy<sqfs_compressor_t>> compressor_;
    std::unique_ptr<sqfs_dir_reader_t, Destroy<sqfs_dir_reader_t>> dirs_reader_;
    std::unique_ptr<sqfs_data_reader_t, Destroy<sqfs_data_reader_t>> data_reader_;
    std::vector<Pending> dirs_;
    std::deque<Pending> files_;
    std::unordered_set<sqfs_u32> seen_;
    Data data_{*this};
};

}  // namespace

std::unique_ptr<ImageEntries> openSquashfs(Source& input, std::uint64_t size, ImageOpened& opened, ScanFailure& why) {
    auto entries = std::make_unique<SquashfsEntries>(input, size);
    opened = entries->open(why);
    // A failed open discards the half-built object; `why` has been set by then.
    if (opened != ImageOpened::Yes) return nullptr;
    return entries;
}

}  // namespace vorlane::unpack
