/*
 * Builds a complete HFS+ volume in memory as one string. The items first become a flat list of
 * nodes, parents ahead of children; then data blocks are handed out, and only after that are the
 * catalog and the volume header written, since both quote block numbers, counts and IDs that must
 * be final by then. The helpers append big-endian fields in on-disk order, so the order of the
 * calls is the format, and moving one shifts everything behind it. Records pass from strings per
 * node into one sorted leaf, then into a B-tree node, then into their place in the volume.
 */
#include "support/HfsPlusWriter.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <sys/stat.h>

namespace tandrel::test {

namespace {

constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint32_t kCatalogNodeSize = 32768;
constexpr std::uint32_t kExtentsNodeSize = 4096;
constexpr std::uint32_t kDate = 3'000'000'000U;  // seconds since 1904, in 1999
constexpr std::uint32_t kRootParentID = 1;
constexpr std::uint32_t kRootFolderID = 2;
constexpr std::uint32_t kFirstUserID = 16;

// Overwrites `width` bytes in place, highest byte first: 0x1234 with width 2 stores 12 34. It does
// not grow the string, so the bytes from `at` on must already exist.
void put(std::string& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
}
// Grows the string with zeros first, because `put` only overwrites.
void append(std::string& out, std::uint64_t value, int width) {
    out.append(static_cast<std::size_t>(width), '\0');
    put(out, out.size() - width, value, width);
}

// UTF-16 big-endian code units of a UTF-8 name (the names here are ASCII or plain BMP text).
std::u16string utf16(const std::string& text) {
    std::u16string out;
    // The lead byte gives the number of continuation bytes, each adding six bits: C3 A9 starts as
    // 0x03 with one extra byte and becomes 0x03 << 6 | 0x29 = 0xE9. A sequence cut off by the end
    // of the text uses the bytes that are there.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t code = c;
        int extra = 0;
        if (c >= 0xF0) code = c & 0x07, extra = 3;
        else if (c >= 0xE0) code = c & 0x0F, extra = 2;
        else if (c >= 0xC0) code = c & 0x1F, extra = 1;
        for (int k = 1; k <= extra && i + k < text.size(); ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += 1 + extra;
        if (code > 0xFFFF) throw std::invalid_argument("HFS+ names here hold no characters beyond the BMP");
        out += static_cast<char16_t>(code);
    }
    return out;
}

void appendName(std::string& out, const std::u16string& name) {
    // The count is in UTF-16 units, not bytes: "ab" becomes 0002 0061 0062.
    append(out, name.size(), 2);
    for (char16_t unit : name) append(out, unit, 2);
}

// HFS+ orders names in a catalog without regard to case (its folding table; ASCII is enough here).
std::u16string folded(const std::u16string& name) {
    // Works on a copy that serves only for comparing; the name in the record keeps its case.
    std::u16string out = name;
    for (char16_t& unit : out)
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    return out;
}

// Where a file's data lies: one contiguous run of blocks. All zeros describes an empty fork.
struct ForkExtent {
    std::uint64_t logicalSize = 0;
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
};

// Always 80 bytes. The block count is written twice, as the fork's total and as the length of its
// first extent; the seven other extent slots stay zero because a fork here never has more than
// one.
void appendFork(std::string& out, const ForkExtent& fork) {
    append(out, fork.logicalSize, 8);
    append(out, 0, 4);  // clump size
    append(out, fork.blockCount, 4);
    append(out, fork.startBlock, 4);
    append(out, fork.blockCount, 4);
    out.append(7 * 8, '\0');
}

void appendPermissions(std::string& out, unsigned fileMode) {
    append(out, 0, 4);  // owner
    append(out, 0, 4);  // group
    append(out, 0, 1);  // admin flags
    append(out, 0, 1);  // owner flags
    append(out, fileMode, 2);
    append(out, 0, 4);  // special
}

// One folder, file or link while the volume is being planned. `parent` is a catalog ID, not an
// index into the node list. `valence` grows as children are added and `fork` is set once blocks
// are assigned, so records must not be made before both are done. Nodes are built by position, so
// the order of the fields matters.
struct Node {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::u16string name;
    HfsPlusItem::Kind kind = HfsPlusItem::Kind::folder;
    unsigned mode = 0755;
    std::string content;
    ForkExtent fork;
    std::uint32_t valence = 0;
};

// A catalog record waiting to be sorted. The parent and name repeat what the key in `bytes` holds,
// which spares the comparison from parsing it.
struct Record {
    std::uint32_t parent;
    std::u16string name;
    std::string bytes;  // key and data
};

// The stored length leaves out its own two bytes: four for the parent, two for the name's count
// and two per unit. "ab" gives a length of 10 in a key of 12 bytes.
std::string key(std::uint32_t parent, const std::u16string& name) {
    std::string out;
    append(out, 6 + 2 * name.size(), 2);
    append(out, parent, 4);
    appendName(out, name);
    return out;
}

// The fixed part of a folder's catalog data, 88 bytes. The valence is the number of direct
// children.
std::string folderRecord(const Node& node) {
    std::string out;
    append(out, 1, 2);  // folder record
    append(out, 0, 2);
    append(out, node.valence, 4);
    append(out, node.id, 4);
    for (int i = 0; i < 5; ++i) append(out, kDate, 4);
    appendPermissions(out, S_IFDIR | node.mode);
    out.append(32, '\0');  // Finder information
    append(out, 0, 4);     // text encoding
    append(out, 0, 4);
    return out;
}

// 88 bytes like a folder's, then two forks of 80, 248 in all. A link differs from a file only in
// its mode bits and its type and creator; its target is ordinary fork data.
std::string fileRecord(const Node& node) {
    std::string out;
    append(out, 2, 2);  // file record
    append(out, 0, 2);
    append(out, 0, 4);
    append(out, node.id, 4);
    for (int i = 0; i < 5; ++i) append(out, kDate, 4);
    const bool link = node.kind == HfsPlusItem::Kind::symlink;
    appendPermissions(out, (link ? S_IFLNK : S_IFREG) | node.mode);
    append(out, link ? 0x736C6E6B : 0, 4);  // type "slnk"
    append(out, link ? 0x72686170 : 0, 4);  // creator "rhap"
    out.append(8, '\0');                    // Finder flags, location, reserved
    out.append(16, '\0');                   // extended Finder information
    append(out, 0, 4);
    append(out, 0, 4);
    appendFork(out, node.fork);
    appendFork(out, {});  // no resource fork
    return out;
}

// Stored under the item's own ID with an empty name, a thread leads back to the parent and name,
// which is how an ID alone is turned into a path.
std::string threadRecord(const Node& node) {
    std::string out;
    append(out, node.kind == HfsPlusItem::Kind::folder ? 3 : 4, 2);
    append(out, 0, 2);
    append(out, node.parent, 4);
    appendName(out, node.name);
    return out;
}

// A B-tree node: the descriptor, the records, and their offsets from the node's end.
std::string btreeNode(std::uint32_t size, std::int8_t kind, std::uint8_t height, const std::vector<std::string>& records,
                      std::uint32_t forwardLink = 0) {
    std::string node(size, '\0');
    put(node, 0, forwardLink, 4);
    put(node, 8, static_cast<std::uint8_t>(kind), 1);
    put(node, 9, height, 1);
    put(node, 10, records.size(), 2);
    // Records start right behind the 14-byte descriptor and grow upwards while their offsets grow
    // down from the end: the last two bytes hold 14, the two before them the start of the second
    // record.
    std::size_t at = 14;
    for (std::size_t i = 0; i < records.size(); ++i) {
        put(node, size - 2 * (i + 1), at, 2);
        // The room needed counts one offset more than there are records, for the start of the free
        // space. Throwing here keeps `replace` from lengthening the node.
        if (at + records[i].size() + 2 * (records.size() + 1) > size) throw std::length_error("an HFS+ node is full");
        node.replace(at, records[i].size(), records[i]);
        at += records[i].size();
    }
    put(node, size - 2 * (records.size() + 1), at, 2);  // free space
    return node;
}

// The header node of a B-tree of `totalNodes` nodes whose one leaf (when there is one) is node 1.
std::string headerNode(std::uint32_t nodeSize, std::uint32_t totalNodes, std::uint32_t leafRecords, std::uint16_t maxKeyLength,
                       std::uint8_t keyCompareType, std::uint32_t clumpSize) {
    // A tree of one node is empty, so its depth, root and leaf links are all 0.
    const bool hasLeaf = totalNodes > 1;
    std::string header;
    append(header, hasLeaf ? 1 : 0, 2);  // depth
    append(header, hasLeaf ? 1 : 0, 4);  // root
    append(header, leafRecords, 4);
    append(header, hasLeaf ? 1 : 0, 4);  // first leaf
    append(header, hasLeaf ? 1 : 0, 4);  // last leaf
    append(header, nodeSize, 2);
    append(header, maxKeyLength, 2);
    append(header, totalNodes, 4);
    append(header, 0, 4);  // free nodes
    append(header, 0, 2);
    append(header, clumpSize, 4);
    append(header, 0, 1);  // HFS+ B-tree
    append(header, keyCompareType, 1);
    append(header, 6, 4);  // big keys, variable index keys
    header.append(64, '\0');
    const std::string userData(128, '\0');
    // The map takes what is left after the descriptor (14), header record (106), user data (128)
    // and four offsets (8): 3840 bytes in a 4096-byte node. The three records fill the node
    // exactly.
    std::string map(nodeSize - 14 - header.size() - userData.size() - 2 * 4, '\0');
    // Used nodes are marked from the highest bit down, so two nodes give a first byte of 0xC0.
    for (std::uint32_t node = 0; node < totalNodes; ++node) map[node / 8] = static_cast<char>(map[node / 8] | (0x80 >> (node % 8)));
    return btreeNode(nodeSize, 1, 0, {header, userData, map});
}

}  // namespace

std::string writeHfsPlusVolume(const std::string& volumeName, const std::vector<HfsPlusItem>& items, bool journaledVolumeFiles) {
    std::vector<Node> nodes;
    std::map<std::string, std::size_t> byPath;
    nodes.push_back({kRootFolderID, kRootParentID, utf16(volumeName), HfsPlusItem::Kind::folder, 0755, {}, {}, 0});
    // The root under the empty path is what ends the recursion in `add`, which climbs from parent
    // to parent until it finds a known path.
    byPath[""] = 0;
    std::uint32_t nextID = kFirstUserID;
    // Returns an index rather than a reference, since `nodes` may move its elements when it grows.
    // The lambda receives itself as `self` in order to recurse.
    const auto add = [&](const HfsPlusItem& item, auto& self) -> std::size_t {
        if (auto found = byPath.find(item.path); found != byPath.end()) {
            nodes[found->second].mode = item.mode;
            return found->second;
        }
        const auto slash = item.path.rfind('/');
        const std::string parentPath = slash == std::string::npos ? "" : item.path.substr(0, slash);
        // The parent is made before the child takes its ID: "a/b" as the first item gives "a" 16
        // and "b" 17.
        const std::size_t parent = self(HfsPlusItem::folder(parentPath), self);
        Node node{nextID++, nodes[parent].id, utf16(item.path.substr(slash == std::string::npos ? 0 : slash + 1)),
                  item.kind, item.mode, item.content, {}, 0};
        ++nodes[parent].valence;
        nodes.push_back(std::move(node));
        byPath[item.path] = nodes.size() - 1;
        return nodes.size() - 1;
    };
    for (const HfsPlusItem& item : items) add(item, add);
    if (journaledVolumeFiles) {
        // The explicit length keeps the four leading NULs, at which a plain literal would end.
        add(HfsPlusItem::folder(std::string("\0\0\0\0HFS+ Private Data", 21), 0), add);
        add(HfsPlusItem::folder(".HFS+ Private Directory Data\r", 0), add);
        add(HfsPlusItem::file(".journal", std::string(8192, '\0'), 0), add);
        add(HfsPlusItem::file(".journal_info_block", std::string(512, '\0'), 0), add);
    }

    // Blocks: 0 boot blocks and header, 1 allocation file, 2 extents tree, then the catalog, the
    // data forks, and a last block for the alternate header.
    const std::uint32_t catalogBlocks = 2 * kCatalogNodeSize / kBlockSize;
    // Two 32 KiB nodes take 16 blocks, so data starts at block 19.
    std::uint32_t nextBlock = 3 + catalogBlocks;
    for (Node& node : nodes) {
        if (node.kind == HfsPlusItem::Kind::folder) continue;
        node.fork.logicalSize = node.content.size();
        // Rounds up: 4097 bytes take two blocks. Empty content takes none and leaves its start at
        // 0.
        node.fork.blockCount = static_cast<std::uint32_t>((node.content.size() + kBlockSize - 1) / kBlockSize);
        node.fork.startBlock = node.fork.blockCount == 0 ? 0 : nextBlock;
        nextBlock += node.fork.blockCount;
    }
    // The extra block holds the alternate header, apart from all file data.
    const std::uint32_t totalBlocks = std::max<std::uint32_t>(nextBlock + 1, 64);
    std::string volume(static_cast<std::size_t>(totalBlocks) * kBlockSize, '\0');

    // The catalog: for every item its record under its parent and its thread under its own ID.
    std::vector<Record> records;
    std::uint32_t files = 0, folders = 0;
    for (const Node& node : nodes) {
        const bool folder = node.kind == HfsPlusItem::Kind::folder;
        records.push_back({node.parent, node.name, key(node.parent, node.name) + (folder ? folderRecord(node) : fileRecord(node))});
        records.push_back({node.id, u"", key(node.id, u"") + threadRecord(node)});
        // Links count as files; the root folder is not counted.
        if (node.id != kRootFolderID) ++(folder ? folders : files);
    }
    // A thread's empty name sorts ahead of the names of the children that share its ID as their
    // parent.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.parent != b.parent ? a.parent < b.parent : folded(a.name) < folded(b.name);
    });
    std::vector<std::string> leaf;
    for (Record& record : records) {
        if (record.bytes.size() % 2 != 0) record.bytes += '\0';
        leaf.push_back(std::move(record.bytes));
    }
    // 516 is the longest key, 6 + 2 × 255 units. The single leaf limits the number of items: a
    // file with an 8-unit name takes 272 bytes for its record, 34 for its thread and 4 for
    // offsets, so about a hundred fill it and `btreeNode` throws beyond that.
    const std::string catalog = headerNode(kCatalogNodeSize, 2, static_cast<std::uint32_t>(leaf.size()), 516, 0xCF,
                                           2 * kCatalogNodeSize) +
                                btreeNode(kCatalogNodeSize, -1, 1, leaf);
    volume.replace(3 * kBlockSize, catalog.size(), catalog);
    const std::string extents = headerNode(kExtentsNodeSize, 1, 0, 10, 0, kExtentsNodeSize);
    volume.replace(2 * kBlockSize, extents.size(), extents);
    for (const Node& node : nodes)
        if (node.fork.blockCount > 0) volume.replace(static_cast<std::size_t>(node.fork.startBlock) * kBlockSize, node.content.size(), node.content);

    // The allocation bitmap: every block up to the data's end, and the last one.
    std::string bitmap(kBlockSize, '\0');
    const auto mark = [&](std::uint32_t block) { bitmap[block / 8] = static_cast<char>(bitmap[block / 8] | (0x80 >> (block % 8))); };
    for (std::uint32_t block = 0; block < nextBlock; ++block) mark(block);
    mark(totalBlocks - 1);
    volume.replace(kBlockSize, bitmap.size(), bitmap);

    std::string header;
    append(header, 0x482B, 2);  // "H+"
    append(header, 4, 2);
    append(header, 0x100, 4);  // unmounted cleanly
    append(header, 0x31302E30, 4);  // "10.0"
    append(header, 0, 4);           // no journal
    for (int i = 0; i < 4; ++i) append(header, kDate, 4);
    append(header, files, 4);
    append(header, folders, 4);
    append(header, kBlockSize, 4);
    append(header, totalBlocks, 4);
    // Free blocks lie between the data and the last block: with no file data, 64 - 19 - 1 = 44.
    append(header, totalBlocks - nextBlock - 1, 4);
    append(header, nextBlock, 4);
    append(header, kBlockSize, 4);
    append(header, kBlockSize, 4);
    append(header, nextID, 4);
    append(header, 1, 4);  // write count
    append(header, 1, 8);  // encodings: MacRoman
    header.append(32, '\0');
    // These extents must agree with the places the structures were copied to above: allocation
    // file at block 1, extents tree at 2, catalog from 3.
    appendFork(header, {kBlockSize, 1, 1});
    appendFork(header, {kExtentsNodeSize, 2, 1});
    appendFork(header, {2 * kCatalogNodeSize, 3, catalogBlocks});
    appendFork(header, {});
    appendFork(header, {});
    // 112 bytes of fields and five forks of 80 make 512; a field added or dropped above is caught
    // here.
    if (header.size() != 512) throw std::logic_error("HFS+ volume header of the wrong size");
    volume.replace(1024, 512, header);
    volume.replace(volume.size() - 1024, 512, header);
    return volume;
}

}  // namespace tandrel::test
