#include "base/TreeWalk.h"

#include <fts.h>

#include <cerrno>

namespace tandrel {

int walkTree(const std::filesystem::path& root, const std::function<TreeStep(const TreeItem&)>& visit) {
    char* roots[] = {const_cast<char*>(root.c_str()), nullptr};
    FTS* tree = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!tree) return errno;
    int failure = 0;
    while (true) {
        errno = 0;
        FTSENT* item = ::fts_read(tree);
        if (!item) {
            failure = errno;
            break;
        }
        switch (item->fts_info) {
        case FTS_DP: continue;
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS: failure = item->fts_errno != 0 ? item->fts_errno : EIO; break;
        case FTS_DC: failure = ELOOP; break;
        default: break;
        }
        if (failure != 0) break;
        if (item->fts_level == 0) continue;
        const TreeStep step = visit(TreeItem{item->fts_path, *item->fts_statp, static_cast<int>(item->fts_level)});
        if (step == TreeStep::stop) break;
        if (step == TreeStep::skipBelow) ::fts_set(tree, item, FTS_SKIP);
    }
    ::fts_close(tree);
    return failure;
}

}  // namespace tandrel
