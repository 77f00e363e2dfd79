// The spool-tree mirror: every node guards its own count and children, and a search holds
// one node's lock at a time, so writers of different subtrees never wait for each other.
#include "stores/dirinfo.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"

// Chooses where a new spool file goes and keeps a running file count per leaf directory, without
// listing the disk. dirinfo_init makes the roots and must come first; until then a search finds no
// tree and returns NULL. A new file's path comes from dirinfo_getfilename2, which searches for a
// leaf with room, creates the directories on request and counts the file. dirinfo_unlink takes it
// off the count again. Directories already on disk can be entered with dirinfo_getchild and their
// files with dirinfo_addchild, so that the search sees them as occupied. This number limits both
// the files the search allows in a leaf and the numbered children of a node.
int dirinfo_maxcount = 256;
dirinfo_t *qeinfo, *dlrinfo, *satinfo, *kwinfo, *transinfo, *dlr_in_info;

namespace {

// Indexed by the DIRINFO_BASE_ values 0 to 4, so the order must match them; dirinfo_getfilename2
// checks the type against tree_count before it reads a name.
const char *const tree_names[] = {"qe", "dlr", "sat", "kwsession", "trans"};
constexpr int tree_count = 5;
constexpr int tree_depth = 3;

void free_node(void *obj) {
    dirinfo_free(static_cast<dirinfo_t *>(obj));
}

// Depth-first search, lowest index first: a root is level 0 and a leaf level 3, so the first file
// of an empty tree lands in 000/000/000. NULL means that nothing below this node has room, and the
// caller moves on to its next child. The count is read here, not raised; that is left to whoever
// uses the leaf.
dirinfo_t *findchild(dirinfo_t *node, int level) {
    if (level == tree_depth) {
        mutex_lock(node->lock);
        int count = node->count;
        mutex_unlock(node->lock);
        if (count >= dirinfo_maxcount) return nullptr;
        xlog(XLOG_DEBUG2, "%s: Found a free spot in %p, %d elements so far.\n", __func__,
             (void *)node, count);
        return node;
    }
    for (int i = 0; i < dirinfo_maxcount; i++) {
        mutex_lock(node->lock);
        auto *child = static_cast<dirinfo_t *>(pbuf_getat(node->children, i));
        if (!child) {
            // Looking up and inserting under one hold of the lock keeps two threads from each
            // making a child for the same index.
            child = dirinfo_create(node);
            child->index = i;
            xlog(XLOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n",
                 __func__, (void *)node, (void *)node->children, (void *)child, i);
            pbuf_putat(node->children, i, child);
        }
        mutex_unlock(node->lock);
        // Nodes live until shutdown, so the child stays valid without the parent's lock.
        if (dirinfo_t *leaf = findchild(child, level + 1)) return leaf;
    }
    return nullptr;
}

void append_dirname(vbuf_t *path, const dirinfo_t *node) {
    vbuf_appendbyte(path, '/');
    // A name found on disk is used as it was spelled, since "7" and "007" are different
    // directories; without one, index 7 gives "007".
    if (node->name)
        vbuf_append(path, node->name);
    else
        vbuf_appendint0(path, node->index, 3);
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool ensure_dir(const char *path, int mkdirs) {
    if (exists(path)) return true;
    if (!mkdirs) return false;
    // EEXIST counts as success because another thread may make the directory between the check and
    // this call. Just the last path component is created, so the parent must already exist.
    return mkdir(path, 0700) == 0 || errno == EEXIST;
}

}  // namespace

extern "C" {

dirinfo_t *dirinfo_create(dirinfo_t *parent) {
    auto *node = static_cast<dirinfo_t *>(zot_calloc(1, sizeof(dirinfo_t)));
    node->lock = mutex_create();
    node->parent = parent;
    node->children = pbuf_create(0, 0, free_node);
    xlog(XLOG_DEBUG2, "%s: Creating dirinfo at %p\n", __func__, (void *)node);
    return node;
}

// Frees the whole subtree, children before the node's own lock. No lock is taken, so no other
// thread may still be using any of these nodes.
void dirinfo_free(dirinfo_t *node) {
    if (!node) return;
    pbuf_free(node->children);
    mutex_destroy(node->lock);
    zot_free(node->name);
    zot_free(node);
}

void dirinfo_init(void) {
    dirinfo_t **roots[] = {&qeinfo, &dlrinfo, &satinfo, &kwinfo, &transinfo, &dlr_in_info};
    // A root that already exists is kept with its counts, so a second call does no harm.
    for (dirinfo_t **root : roots)
        if (!*root) *root = dirinfo_create(nullptr);
}

// Every node pointer handed out earlier is invalid afterwards. The roots go back to NULL so that
// dirinfo_init can build new trees.
void dirinfo_clear(void) {
    dirinfo_t **roots[] = {&qeinfo, &dlrinfo, &satinfo, &kwinfo, &transinfo, &dlr_in_info};
    for (dirinfo_t **root : roots) {
        dirinfo_free(*root);
        *root = nullptr;
    }
}

// dlr_in_info has no base type, so it can't be reached from here or through dirinfo_findslot; its
// users take the global directly.
dirinfo_t *dirinfo_find(int basetype) {
    switch (basetype) {
        case DIRINFO_BASE_QE:
            return qeinfo;
        case DIRINFO_BASE_DLR:
            return dlrinfo;
        case DIRINFO_BASE_SAT:
            return satinfo;
        case DIRINFO_BASE_KWSESSION:
            return kwinfo;
        case DIRINFO_BASE_TRANSACTION:
            return transinfo;
        default:
            return nullptr;
    }
}

dirinfo_t *dirinfo_get_parent(dirinfo_t *node) {
    return node ? node->parent : nullptr;
}

dirinfo_t *dirinfo_findslot(int basetype) {
    dirinfo_t *root = dirinfo_find(basetype);
    xlog(XLOG_DEBUG2, "%s: Basetype %d has base entry %p\n", __func__, basetype, (void *)root);
    if (!root) return nullptr;
    return findchild(root, 0);
}

// With basedir "/s", type 0, basename "m", number 42 and no idtext, an empty tree gives
// "/s/qe/000/000/000/m-00000042.dat". When a directory is missing and may not be made, or no leaf
// has room, the result is NULL and path may hold a partial path.
dirinfo_t *dirinfo_getfilename2(const char *basedir, int basetype, const char *basename, int number,
                                const char *idtext, vbuf_t *path, int mkdirs) {
    if (basetype < 0 || basetype >= tree_count || !path || !basedir) return nullptr;
    vbuf_init(path);
    vbuf_append(path, basedir);
    vbuf_appendbyte(path, '/');
    vbuf_append(path, tree_names[basetype]);
    if (!ensure_dir(path->ptr, mkdirs)) return nullptr;
    dirinfo_t *leaf = dirinfo_findslot(basetype);
    if (!leaf) return nullptr;
    // The search returns nodes three levels below the root, so both parents exist. The root is
    // left out because its directory is the tree name appended above.
    const dirinfo_t *levels[] = {leaf->parent->parent, leaf->parent, leaf};
    for (const dirinfo_t *dir : levels) {
        append_dirname(path, dir);
        if (!ensure_dir(path->ptr, mkdirs)) return nullptr;
    }
    vbuf_appendbyte(path, '/');
    vbuf_append(path, basename ? basename : "");
    vbuf_appendbyte(path, '-');
    if (idtext)
        vbuf_append(path, idtext);
    else
        vbuf_appendint0(path, number, 8);
    vbuf_append(path, ".dat");
    // The file is counted before the caller writes it, and a name already on disk is not counted
    // twice. Without mkdirs the count stays as it is, so a repeated call can return the same leaf.
    if (mkdirs && !exists(path->ptr)) dirinfo_addchild(leaf);
    xlog(XLOG_DEBUG, "%s: type %d basename %s id %d -> `%s', dir at %p\n", __func__, basetype,
         basename ? basename : "", number, path->ptr, (void *)leaf);
    return leaf;
}

// Finds or creates the child for a directory name. Names made of digits below dirinfo_maxcount
// share the slots that the search fills, so "007" and "7" both lead to slot 7 and the first
// spelling stored stays. Other names are compared as text.
dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name) {
    if (!node || !name || !*name) return nullptr;
    xlog(XLOG_DEBUG2, "%s: Looking for child `%s' in dir %p\n", __func__, name, (void *)node);
    bool numeric = strspn(name, "0123456789") == strlen(name);
    long ix = -1;
    if (numeric) {
        errno = 0;
        ix = strtol(name, nullptr, 10);
        // A number too large for long is treated as a plain name.
        if (errno != 0) ix = -1;
        xlog(XLOG_DEBUG2, "%s: Child `%s' has index %ld in dir %p\n", __func__, name, ix,
             (void *)node);
    }
    mutex_lock(node->lock);
    dirinfo_t *child = nullptr;
    if (ix >= 0 && ix < dirinfo_maxcount) {
        child = static_cast<dirinfo_t *>(pbuf_getat(node->children, int(ix)));
        if (!child) {
            child = dirinfo_create(node);
            child->index = int(ix);
            child->name = xstrdup(name);
            pbuf_putat(node->children, int(ix), child);
        }
        mutex_unlock(node->lock);
        return child;
    }
    // Named children sit after the numbered ones; a later find by the same name reuses one.
    for (int i = dirinfo_maxcount; i < pbuf_size(node->children); i++) {
        auto *c = static_cast<dirinfo_t *>(pbuf_getat(node->children, i));
        if (c && c->name && strcmp(c->name, name) == 0) {
            mutex_unlock(node->lock);
            return c;
        }
    }
    child = dirinfo_create(node);
    child->name = xstrdup(name);
    // Numbered directories beyond 255 are kept by name too: walked, never filled.
    int at = pbuf_size(node->children);
    // Slot 256 stays empty: the first named child of a node goes to 257, the next to 258.
    // findchild stops at 255, so it puts no new files in them.
    if (at < dirinfo_maxcount + 1) at = dirinfo_maxcount + 1;
    // For named children the index need not be the slot: "300" may sit in slot 257 yet keeps index
    // 300, while "abc" takes its slot number.
    child->index = ix >= 0 && ix <= INT32_MAX ? int(ix) : at;
    pbuf_putat(node->children, at, child);
    xlog(XLOG_DEBUG2, "%s: Dir %p gets new child %s at %p\n", __func__, (void *)node, name,
         (void *)child);
    mutex_unlock(node->lock);
    return child;
}

// Sets no upper limit: a directory found with more files than dirinfo_maxcount is counted in full,
// and the search passes it over until enough are removed.
void dirinfo_addchild(dirinfo_t *node) {
    if (!node) return;
    mutex_lock(node->lock);
    int count = ++node->count;
    mutex_unlock(node->lock);
    xlog(XLOG_DEBUG2, "%s: Found a file for dir %p, new count %d\n", __func__, (void *)node, count);
}

// The count drops only after the file is really gone, so a missing file or a failed removal leaves
// it unchanged. With a NULL node the file is still removed, just not counted.
void dirinfo_unlink(dirinfo_t *node, const char *path) {
    if (!path) return;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            xlog(XLOG_DEBUG, "%s: Unlinking %s, stat returned %d, errno %d\n", __func__, path, -1,
                 errno);
        return;
    }
    if (zot_unlink(path) != 0) return;
    if (!node) return;
    mutex_lock(node->lock);
    // Stops at zero, since a file that was never counted may be removed too.
    if (node->count > 0) node->count--;
    int count = node->count;
    mutex_unlock(node->lock);
    xlog(XLOG_DEBUG2, "%s: Removing file %s from dir %p, new count %d\n", __func__, path,
         (void *)node, count);
}

}  // extern "C"
