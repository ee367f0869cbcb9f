/*
 * Parses the header of a 7z archive into folders, with the place of their packed bytes, and files,
 * with their folder, size and CRC. readArchive checks the signature header, fetches the header it
 * points to, unwraps packed headers through the caller's decoder and hands the plain one to
 * readHeader. That reads the streams first and the files second, because files carry no sizes of
 * their own and are matched to streams by order. All parsing goes through one bounds-checked
 * cursor; whatever it does not expect is thrown as Surprise and ends in an empty result.
 */
#include "unpack/archives/sevenz_header.h"

#include <cstring>

#include "unpack/core/bytes.h"
#include "unpack/core/crc32.h"

namespace vorlane::unpack::sevenz {
namespace {

// Signature, version, CRC, then the header's offset, size and CRC. Offsets in the archive count
// from the end of these 32 bytes.
constexpr std::size_t kSignatureSize = 32;
// Headers, and counts, larger than these are left to libarchive: no real
// archive comes near, and what the header says is held in memory here.
constexpr std::uint64_t kLargestHeader = std::uint64_t{16} << 20;
constexpr std::size_t kMostItems = 1 << 20;     // files, or streams
constexpr std::size_t kMostFolders = 1 << 16;
constexpr unsigned kMostNesting = 4;  // packed headers inside packed headers

// The ids that open the sections and fields of a header. kEnd closes a list of them, so each loop
// below reads ids until it meets kEnd.
enum Id : std::uint64_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kName = 0x11,
    kEncodedHeader = 0x17,
};

// Anything this reader does not take: the archive goes to libarchive.
struct Surprise {};

// A forward reader over bytes it does not own. Running past the end throws, so callers need no
// length checks of their own, but the buffer must outlive the cursor and the pointers from take().
class Cursor {
public:
    Cursor(const unsigned char* data, std::size_t size) : data_(data), end_(data + size) {}
    unsigned char byte() {
        if (data_ == end_) throw Surprise{};
        return *data_++;
    }
    const unsigned char* take(std::uint64_t n) {
        // Compared with what is left, and not by adding n to the pointer, since n comes from the
        // archive and may be huge.
        if (n > static_cast<std::uint64_t>(end_ - data_)) throw Surprise{};
        const unsigned char* p = data_;
        data_ += n;
        return p;
    }
    // 7z's numbers: the first byte's high bits say how many bytes follow.
    std::uint64_t number() {
        // Following bytes are the low ones, lowest first, and the spare bits of the first byte go
        // on top. For 81 02, the top bit asks for one byte, giving 0x02; the next bit is clear, so
        // the remaining 0x01 is shifted by 8 and the result is 0x102. A first byte of FF is
        // followed by a full eight.
        const unsigned first = byte();
        std::uint64_t value = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const unsigned mask = 0x80u >> i;
            if ((first & mask) == 0) return value | static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i);
            value |= static_cast<std::uint64_t>(byte()) << (8 * i);
        }
        return value;
    }
    // A count of things each at least a byte long, and no more than `most`.
    std::size_t count(std::size_t most = kMostItems) {
        const std::uint64_t n = number();
        // Checked before anything is allocated by the count, so a short header cannot ask for a
        // large vector. With 10 bytes left, 11 passes and 12 does not.
        if (n > static_cast<std::uint64_t>(end_ - data_) + 1 || n > most) throw Surprise{};
        return static_cast<std::size_t>(n);
    }
    std::uint32_t u32() { return le32(take(4)); }
    void expect(std::uint64_t id) {
        if (number() != id) throw Surprise{};
    }
    std::vector<bool> bits(std::size_t n) {
        std::vector<bool> v(n);
        unsigned char b = 0;
        // The highest bit comes first: A0 sets items 0 and 2. Ten items take two bytes, and none
        // take no byte.
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 8 == 0) b = byte();
            v[i] = (b & (0x80 >> (i % 8))) != 0;
        }
        return v;
    }
    std::vector<bool> bitsOrAll(std::size_t n) {
        // A nonzero byte stands for all items, and then no bits follow it.
        const bool all = byte() != 0;
        return all ? std::vector<bool>(n, true) : bits(n);
    }
    std::vector<std::optional<std::uint32_t>> digests(std::size_t n) {
        const std::vector<bool> defined = bitsOrAll(n);
        std::vector<std::optional<std::uint32_t>> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Only defined CRCs are stored, so an undefined one takes no bytes and stays empty.
            if (defined[i]) out[i] = u32();
        }
        return out;
    }
    std::size_t left() const { return static_cast<std::size_t>(end_ - data_); }

private:
    const unsigned char* data_;
    const unsigned char* end_;
};

// The size of the properties is part of the match, and other code leans on it: openFolder reads
// the first property of LZMA2, and FolderFilters uses the options decoded from those of LZMA and
// LZMA2.
Method methodOf(const unsigned char* id, std::size_t size, std::size_t propertiesSize) {
    const auto is = [&](std::initializer_list<unsigned char> want) {
        return size == want.size() && std::memcmp(id, want.begin(), size) == 0;
    };
    if (is({0x00}) && propertiesSize == 0) return Method::Copy;
    if (is({0x03, 0x01, 0x01}) && propertiesSize == 5) return Method::Lzma;
    if (is({0x21}) && propertiesSize == 1) return Method::Lzma2;
    if (is({0x03, 0x03, 0x01, 0x03}) && propertiesSize == 0) return Method::X86;
    if (is({0x03}) && propertiesSize == 1) return Method::Delta;
    throw Surprise{};  // PPMd, BZip2, BCJ2, AES and the rest
}

// What readStreams gathers. `sizes` and `crcs` run in parallel, one item for each stream, and
// perFolder says how many of them belong to each folder.
struct Streams {
    std::uint64_t packPos = 0;
    std::vector<std::uint64_t> packSizes;
    std::vector<Folder> folders;
    std::vector<std::size_t> perFolder;  // files' streams in each folder
    std::vector<std::uint64_t> sizes;    // of every stream, folder by folder
    std::vector<std::optional<std::uint32_t>> crcs;
};

// One folder, as a chain of simple coders from its bytes to its packed stream.
Folder readFolder(Cursor& c, std::vector<std::size_t>& outsPerCoder) {
    const std::size_t coders = c.count();
    // Four is also the most filters that liblzma takes in a chain, which FolderFilters sizes its
    // list by.
    if (coders == 0 || coders > 4) throw Surprise{};
    std::vector<Coder> list;
    for (std::size_t i = 0; i < coders; ++i) {
        const unsigned flags = c.byte();
        // Coders of several streams (BCJ2), and the reserved bit, are not taken.
        if ((flags & 0x10) != 0 || (flags & 0x80) != 0) throw Surprise{};
        // The low four bits are the length of the id and 0x20 says that properties follow: flags
        // of 23 mean a three-byte id with properties.
        const std::size_t idSize = flags & 0x0F;
        const unsigned char* id = c.take(idSize);
        std::vector<unsigned char> properties;
        if ((flags & 0x20) != 0) {
            const std::size_t n = c.count();
            const unsigned char* p = c.take(n);
            properties.assign(p, p + n);
        }
        list.push_back({methodOf(id, idSize, properties.size()), std::move(properties)});
    }
    // Each coder has one stream in and one out; coder i's are stream i.
    // Pairs bind coder `in`'s input to coder `out`'s output.
    std::vector<std::size_t> inputFrom(coders, SIZE_MAX);
    std::vector<bool> outputBound(coders, false);
    for (std::size_t i = 0; i + 1 < coders; ++i) {
        const std::uint64_t in = c.number(), out = c.number();
        // The range is checked before the indexing. No input or output may be bound twice, so the
        // pairs leave exactly one input and one output free.
        if (in >= coders || out >= coders || inputFrom[in] != SIZE_MAX || outputBound[out]) throw Surprise{};
        inputFrom[in] = out;
        outputBound[out] = true;
    }
    // One packed stream: the one input no pair binds.
    std::size_t packed = SIZE_MAX, main = SIZE_MAX;
    for (std::size_t i = 0; i < coders; ++i) {
        if (inputFrom[i] == SIZE_MAX) packed = i;
        if (!outputBound[i]) main = i;
    }
    Folder f;
    std::vector<std::size_t> order;
    // Follows the data backwards from the coder whose output is the folder's. If coder 0 is X86
    // and coder 1 is LZMA, the pair in 0, out 1 leaves main at 0 and packed at 1, and the order is
    // 0, 1.
    for (std::size_t at = main; at != SIZE_MAX && order.size() <= coders; at = inputFrom[at]) order.push_back(at);
    // Coders bound to each other in a ring are not reached from main: the order comes out too
    // short and is refused.
    if (order.size() != coders || order.back() != packed) throw Surprise{};
    for (const std::size_t i : order) f.chain.push_back(list[i]);
    // Handed back so that readStreams can put the sizes, which are listed by coder, into the order
    // of the chain.
    outsPerCoder = order;
    // Only the last coder decodes; the others filter what it gives.
    for (std::size_t i = 0; i < coders; ++i) {
        const Method m = f.chain[i].method;
        const bool decoder = m == Method::Copy || m == Method::Lzma || m == Method::Lzma2;
        if (decoder != (i + 1 == coders) || (m == Method::Copy && coders > 1)) throw Surprise{};
    }
    return f;
}

Streams readStreams(Cursor& c, std::uint64_t fileSize) {
    Streams s;
    std::vector<std::vector<std::size_t>> orders;
    bool sawSubStreams = false;
    for (;;) {
        const std::uint64_t id = c.number();
        if (id == kEnd) break;
        if (id == kPackInfo) {
            s.packPos = c.number();
            const std::size_t n = c.count();
            for (;;) {
                const std::uint64_t t = c.number();
                if (t == kEnd) break;
                if (t == kSize) {
                    for (std::size_t i = 0; i < n; ++i) s.packSizes.push_back(c.number());
                } else if (t == kCrc) {
                    // Read only to move past them; the CRCs of packed streams are not kept.
                    c.digests(n);
                } else {
                    throw Surprise{};
                }
            }
            // Also refuses a section that gives no sizes for its streams, or gives them twice.
            if (s.packSizes.size() != n) throw Surprise{};
        } else if (id == kUnpackInfo) {
            c.expect(kFolder);
            const std::size_t n = c.count(kMostFolders);
            if (c.byte() != 0) throw Surprise{};  // folders kept elsewhere
            for (std::size_t i = 0; i < n; ++i) {
                orders.emplace_back();
                s.folders.push_back(readFolder(c, orders.back()));
            }
            c.expect(kCodersUnpackSize);
            for (std::size_t i = 0; i < n; ++i) {
                // Sizes are given coder by coder, in the coders' own order.
                std::vector<std::uint64_t> byCoder(orders[i].size());
                for (auto& size : byCoder) size = c.number();
                // If LZMA is coder 0 and X86 coder 1, the order is 1, 0, and the sizes are swapped
                // to stand beside their coders in the chain.
                for (const std::size_t k : orders[i]) s.folders[i].sizes.push_back(byCoder[k]);
            }
            for (;;) {
                const std::uint64_t t = c.number();
                if (t == kEnd) break;
                if (t != kCrc) throw Surprise{};
                const auto crcs = c.digests(n);
                for (std::size_t i = 0; i < n; ++i) s.folders[i].crc = crcs[i];
            }
        } else if (id == kSubStreamsInfo) {
            sawSubStreams = true;
            // One stream in each folder, unless the counts that may follow say otherwise.
            s.perFolder.assign(s.folders.size(), 1);
            std::uint64_t t = c.number();
            if (t == kNumUnpackStream) {
                std::size_t all = 0;
                for (auto& n : s.perFolder) {
                    n = c.count();
                    // Checked at each step, so the total stays bounded though every single count
                    // is within its own limit.
                    if ((all += n) > kMostItems) throw Surprise{};
                }
                t = c.number();
            }
            const bool sized = t == kSize;
            for (std::size_t i = 0; i < s.folders.size(); ++i) {
                if (s.perFolder[i] == 0) continue;
                std::uint64_t sum = 0;
                // The last stream's size is not stored but is what remains. In a folder of 100
                // bytes with three streams, 30 and 50 are read and the third gets 20. A folder
                // with a single stream reads no size.
                for (std::size_t k = 1; k < s.perFolder[i]; ++k) {
                    if (!sized) throw Surprise{};
                    const std::uint64_t size = c.number();
                    // Measured against what is left, so neither `sum` nor the subtraction for the
                    // last stream can wrap.
                    if (size > s.folders[i].unpackSize() - sum) throw Surprise{};
                    sum += size;
                    s.sizes.push_back(size);
                }
                s.sizes.push_back(s.folders[i].unpackSize() - sum);
            }
            if (sized) t = c.number();
            // CRCs are given for the streams the folders' own do not cover.
            std::size_t unknown = 0;
            for (std::size_t i = 0; i < s.folders.size(); ++i) {
                // A folder with one stream and a CRC of its own needs no second one. Beside such a
                // folder, one with three streams makes three CRCs to read. The loop that hands
                // them out must use the same condition, or they would go to the wrong streams.
                if (!(s.perFolder[i] == 1 && s.folders[i].crc)) unknown += s.perFolder[i];
            }
            std::vector<std::optional<std::uint32_t>> given;
            while (t != kEnd) {
                if (t != kCrc) throw Surprise{};
                given = c.digests(unknown);
                t = c.number();
            }
            std::size_t next = 0;
            for (std::size_t i = 0; i < s.folders.size(); ++i) {
                for (std::size_t k = 0; k < s.perFolder[i]; ++k) {
                    if (s.perFolder[i] == 1 && s.folders[i].crc) {
                        s.crcs.push_back(s.folders[i].crc);
                    } else {
                        // Without a CRC field `given` is empty, and the stream keeps no CRC;
                        // next() then serves its file without a check.
                        s.crcs.push_back(next < given.size() ? given[next] : std::nullopt);
                        ++next;
                    }
                }
            }
        } else {
            throw Surprise{};
        }
    }
    // Without that section each folder is a single stream, with the folder's own size and CRC.
    if (!sawSubStreams) {
        s.perFolder.assign(s.folders.size(), 1);
        for (const Folder& f : s.folders) {
            s.sizes.push_back(f.unpackSize());
            s.crcs.push_back(f.crc);
        }
    }
    // Folder i reads packed stream i, one after another from packPos.
    if (s.packSizes.size() != s.folders.size()) throw Surprise{};
    std::uint64_t at = kSignatureSize + s.packPos;
    // A sum smaller than one of its terms has wrapped past 64 bits.
    if (at < s.packPos) throw Surprise{};
    for (std::size_t i = 0; i < s.folders.size(); ++i) {
        Folder& f = s.folders[i];
        // `at` is compared first, so that fileSize - at cannot wrap. After this the packed range
        // of every folder lies inside the file.
        if (f.sizes.size() != f.chain.size() || at > fileSize || s.packSizes[i] > fileSize - at) throw Surprise{};
        f.packBegin = at;
        f.packSize = s.packSizes[i];
        at += f.packSize;
    }
    return s;
}

// UTF-16LE, as the names are kept, to UTF-8.
std::string utf8(const std::u16string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::uint32_t c = name[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // written as F0 9F 98 80. The second half is skipped, as it has been used.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // half of a pair
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes hold eleven bits: 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<File> readFiles(Cursor& c, const Streams& s) {
    const std::size_t n = c.count();
    // Unless a field says otherwise, every file has a stream.
    std::vector<bool> emptyStream(n, false), emptyFile;
    std::vector<std::string> names(n);
    for (;;) {
        const std::uint64_t type = c.number();
        if (type == kEnd) break;
        const std::uint64_t size = c.number();
        // Each field gets a cursor over its own bytes. It cannot read into the next field, and the
        // outer cursor is past it however much of it is used, which is how unknown fields are
        // skipped.
        Cursor field(c.take(size), static_cast<std::size_t>(size));
        if (type == kEmptyStream) {
            emptyStream = field.bits(n);
        } else if (type == kEmptyFile) {
            std::size_t empties = 0;
            for (const bool e : emptyStream) empties += e;
            emptyFile = field.bits(empties);
        } else if (type == kName) {
            // Nonzero would mean that the names are kept elsewhere, which is not taken.
            if (field.byte() != 0) throw Surprise{};
            for (std::size_t i = 0; i < n; ++i) {
                std::u16string name;
                for (;;) {
                    // Names are stored one after another, two bytes to a unit with the low byte
                    // first, each ended by a zero unit. A name that is cut short throws.
                    const unsigned char* p = field.take(2);
                    const char16_t u = static_cast<char16_t>(p[0] | p[1] << 8);
                    if (u == 0) break;
                    name += u;
                }
                names[i] = utf8(name);
            }
        }
        // Times, attributes and the rest say nothing of the bytes.
    }
    std::vector<File> files;
    std::size_t folder = 0, inFolder = 0, stream = 0;
    for (std::size_t i = 0; i < n; ++i) {
        File f;
        f.name = names[i];
        if (!emptyStream[i]) {
            // Moves past folders that are used up and those with no streams: with 2, 0 and 1
            // streams, three files with data go to folders 0, 0 and 2. `stream` runs on across
            // folders, as sizes and crcs do.
            while (folder < s.folders.size() && inFolder == s.perFolder[folder]) {
                ++folder;
                inFolder = 0;
            }
            if (folder == s.folders.size()) throw Surprise{};
            f.hasData = true;
            f.folder = folder;
            f.size = s.sizes[stream];
            f.crc = s.crcs[stream];
            ++inFolder;
            ++stream;
        }
        files.push_back(std::move(f));
    }
    // With the check in the loop, this makes files with data and streams match one to one, so the
    // files of a folder cover all of it.
    if (stream != s.sizes.size()) throw Surprise{};
    return files;
}

Archive readHeader(Cursor& c, std::uint64_t fileSize) {
    Archive a;
    Streams s;
    std::uint64_t id = c.number();
    if (id == kArchiveProperties) {
        for (;;) {
            if (c.number() == kEnd) break;
            // Archive properties are passed over by their stated size.
            c.take(c.number());
        }
        id = c.number();
    }
    if (id == kAdditionalStreamsInfo) throw Surprise{};
    if (id == kMainStreamsInfo) {
        s = readStreams(c, fileSize);
        id = c.number();
    }
    if (id == kFilesInfo) {
        a.files = readFiles(c, s);
        id = c.number();
    } else if (!s.sizes.empty()) {
        throw Surprise{};  // streams of no file
    }
    if (id != kEnd) throw Surprise{};
    // Moved only now, because readFiles still needed the streams.
    a.folders = std::move(s.folders);
    return a;
}

}  // namespace

std::optional<Archive> readArchive(std::uint64_t fileSize, const ReadAt& read, const DecodeFolder& decode) {
    try {
        std::vector<unsigned char> start;
        if (!read(0, kSignatureSize, start) || std::memcmp(start.data(), "7z\xbc\xaf\x27\x1c", 6) != 0) return std::nullopt;
        // Byte 6 is the major version, and only 0 is taken. The CRC at 8 covers the 20 bytes from
        // 12 on, so offset and size are checked before they are used.
        if (start[6] != 0 || crc32Of(0, start.data() + 12, 20) != le32(start.data() + 8)) return std::nullopt;
        const std::uint64_t offset = le64(start.data() + 12), size = le64(start.data() + 20);
        // The header lies wholly in the file, after the signature header.
        const std::uint64_t after = fileSize - kSignatureSize;  // the signature header was read
        // The offset is compared first, so that after - offset cannot wrap. The size limit comes
        // before the buffer is allocated.
        if (size == 0 || size > kLargestHeader || offset > after || size > after - offset) return std::nullopt;
        std::vector<unsigned char> header;
        if (!read(kSignatureSize + offset, static_cast<std::size_t>(size), header) ||
            crc32Of(0, header.data(), header.size()) != le32(start.data() + 28)) {
            return std::nullopt;
        }
        // Each round either returns or unwraps one layer. A plain header may lie inside up to four
        // packed ones; a fifth layer ends the loop without a result.
        for (unsigned level = 0; level <= kMostNesting; ++level) {
            Cursor c(header.data(), header.size());
            const std::uint64_t id = c.number();
            if (id == kHeader) return readHeader(c, fileSize);
            if (id != kEncodedHeader) return std::nullopt;
            // A packed header: one folder, whose bytes are the header.
            const Streams s = readStreams(c, fileSize);
            // The limit on a header's size applies to the unpacked one as well, and is checked
            // before any decoding.
            if (s.folders.size() != 1 || s.folders[0].unpackSize() > kLargestHeader) return std::nullopt;
            std::vector<unsigned char> unpacked;
            // A decoder that ends early is a failure too: the bytes must fill the size the folder
            // states.
            if (!decode(s.folders[0], unpacked) || unpacked.size() != s.folders[0].unpackSize()) return std::nullopt;
            if (s.folders[0].crc && crc32Of(0, unpacked.data(), unpacked.size()) != *s.folders[0].crc) return std::nullopt;
            header = std::move(unpacked);
        }
        return std::nullopt;
    } catch (const Surprise&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        // Too little memory for the header is treated like a header that is not taken.
        return std::nullopt;
    }
}

}  // namespace vorlane::unpack::sevenz
