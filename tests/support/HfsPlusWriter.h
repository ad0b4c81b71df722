#pragma once

#include <string>
#include <vector>

namespace tandrel::test {

// One item of an HFS+ volume: a folder, a file with its bytes, or a symbolic link (stored as the
// platform stores one: a file of type "slnk" and creator "rhap" whose data is the target).
struct HfsPlusItem {
    enum class Kind { folder, file, symlink };
    std::string path;     // relative to the volume's root, "/"-separated
    Kind kind = Kind::file;
    std::string content;  // a file's bytes, a link's target
    unsigned mode = 0644; // permission bits, set-id and sticky bits included

    static HfsPlusItem folder(std::string path, unsigned mode = 0755) { return {std::move(path), Kind::folder, {}, mode}; }
    static HfsPlusItem file(std::string path, std::string content, unsigned mode = 0644) {
        return {std::move(path), Kind::file, std::move(content), mode};
    }
    static HfsPlusItem symlink(std::string path, std::string target) { return {std::move(path), Kind::symlink, std::move(target), 0755}; }
};

// The bytes of an HFS+ volume (Apple's technical note on HFS Plus: boot blocks, the volume header
// and its alternate, the allocation file, an empty extents overflow B-tree and a one-leaf catalog
// B-tree of folder, file and thread records, data forks in one extent each), holding the items
// (missing parent folders are made) below a root folder named `volumeName`. With
// `journaledVolumeFiles`, also what a journaled volume keeps at its root: the private folders of
// hard links and the journal files, which the platform never shows.
std::string writeHfsPlusVolume(const std::string& volumeName, const std::vector<HfsPlusItem>& items,
                               bool journaledVolumeFiles = false);

}  // namespace tandrel::test
