// The red-black tree of names: adding, finding and deleting nodes in a tree
// of level trees, the hash table of full names, incremental destruction,
// the names of nodes and the node chains that walk the tree in DNSSEC
// order.

#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/error.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "db/rbt_p.h"
#include "name/name_p.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A carved node taken out stays in its block: marked unusable, so that the
// sanitizer reports a stray access to it as it would to a freed node.
#define RBT_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RBT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RBT_POISON(p, n) ((void)(p), (void)(n))
#define RBT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr unsigned int HASH_MINSIZE = 64;
constexpr unsigned int HASH_GROWTH = 3;

// ---- Names of nodes and of the name being placed ----

// A read-only view of the node's own labels.
inline void nodename(dns_rbtnode_t *node, dns_name_t *name) {
    name->ndata = dns__rbtnode_name(node);
    name->length = node->namelen;
    name->labels = node->offsetlen;
    name->offsets = dns__rbtnode_offsets(node);
    name->attributes = node->attributes | DNS_NAMEATTR_READONLY;
}

// The label offsets of a name, walked from its bytes (names need not carry
// an offsets table), plus off[labels] = length so that every label range
// [off[a], off[b]) is at hand.
struct labelmap {
    const dns_name_t *name;
    unsigned int labels;
    // Whole eight-byte words, so that offsets may be copied a word at a time.
    unsigned char off[(DNS_NAME_MAXLABELS + 1 + 7) / 8 * 8];
    omu_uint32_t sh[DNS_NAME_MAXLABELS];  // sh[i]: hash of labels i .. labels-1

    explicit labelmap(const dns_name_t *n) : name(n), labels(n->labels) {
        const unsigned char *p = n->ndata;
        unsigned int offset = 0;
        for (unsigned int i = 0; i < labels; i++) {
            off[i] = static_cast<unsigned char>(offset);
            offset += p[offset] + 1u;
        }
        off[labels] = static_cast<unsigned char>(n->length);
    }
    // The same map from offsets already read from the name's bytes, in a
    // buffer of DNS__RBTSTART_OFFSETS bytes: copied eight at a time.
    labelmap(const dns_name_t *n, const unsigned char *offsets) : name(n), labels(n->labels) {
        static_assert(sizeof(off) % 8 == 0 && sizeof(off) <= DNS__RBTSTART_OFFSETS);
        memcpy(off, offsets, 8);
        for (unsigned int i = 8; i <= labels; i += 8) memcpy(off + i, offsets + i, 8);
    }

    // A view of labels [first, first + count) of the name; absolute when it
    // reaches the root label.
    void view(unsigned int first, unsigned int count, dns_name_t *v) const {
        v->ndata = name->ndata + off[first];
        v->length = bytes(first, count);
        v->labels = count;
        // The label offsets hold for a view that starts at the first label.
        v->offsets = first == 0 ? const_cast<unsigned char *>(off) : nullptr;
        v->attributes = DNS_NAMEATTR_READONLY;
        if (first + count == labels) v->attributes |= DNS_NAMEATTR_ABSOLUTE;
    }

    // Both ways of building the map end it with off[labels] = length (a
    // name is at most 255 bytes, so it fits), which makes the last label's
    // range no different from any other's.
    unsigned int bytes(unsigned int first, unsigned int count) const {
        return static_cast<unsigned int>(off[first + count] - off[first]);
    }

    // sh[i] for every i below from, given h, the hash of the suffix of
    // labels from .. labels-1 (0 for the empty suffix, from == labels).
    void hashbelow(unsigned int from, omu_uint32_t h);
    void hashall() { hashbelow(labels, 0); }
};

// ---- The hash ----

inline omu_uint64_t hashkey() {
    static const omu_uint64_t key = [] {
        std::random_device rd;
        return (omu_uint64_t(rd()) << 32) ^ rd() ^ 0x6a09e667f3bcc909ull;
    }();
    return key;
}

// Eight bytes with the ASCII capitals lower-cased (bytes from 0x80 up are
// left alone), all lanes at once.
inline omu_uint64_t lower8(omu_uint64_t w) {
    constexpr omu_uint64_t lanes7 = 0x7f7f7f7f7f7f7f7full, high = 0x8080808080808080ull;
    omu_uint64_t heptets = w & lanes7;
    omu_uint64_t from_a = heptets + 0x3f3f3f3f3f3f3f3full;  // lane >= 'A' sets its bit 7
    omu_uint64_t past_z = heptets + 0x2525252525252525ull;  // lane > 'Z' sets its bit 7
    omu_uint64_t capital = (from_a ^ past_z) & ~w & high;
    return w | (capital >> 2);
}

// The hash of label.rest from the hash of rest; label points at the length
// byte of a label in a buffer with at least 8 readable bytes after the
// label. Lower-casing makes equal names in any letter case hash alike.
inline omu_uint32_t hashstep(omu_uint32_t rest, const unsigned char *label, omu_uint64_t key) {
    unsigned int len = label[0];
    omu_uint64_t x = ((omu_uint64_t(rest) << 32) | len) ^ key;
    x *= 0x9e3779b97f4a7c15ull;
    const unsigned char *p = label + 1;
    for (; len >= 8; len -= 8, p += 8) {
        omu_uint64_t w;
        memcpy(&w, p, 8);
        x = (x ^ lower8(w)) * 0xff51afd7ed558ccdull;
        x ^= x >> 29;
    }
    if (len > 0) {
        omu_uint64_t w = 0;
        if constexpr (std::endian::native == std::endian::little) {
            memcpy(&w, p, 8);
            w &= ~omu_uint64_t(0) >> (64 - 8 * len);  // the first len bytes
        } else {
            memcpy(&w, p, len);
        }
        x = (x ^ lower8(w)) * 0xff51afd7ed558ccdull;
    }
    x ^= x >> 31;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    return static_cast<omu_uint32_t>(x);
}

void labelmap::hashbelow(unsigned int from, omu_uint32_t h) {
    // Whole words are read past the end of a label (the bytes past it are
    // masked off). Labels with at least eight of the name's bytes after
    // them are read in place (a search hashes only the labels below the
    // zone's name); otherwise from a padded copy.
    unsigned char padded[DNS_NAME_MAXWIRE + 8];
    const unsigned char *src = name->ndata;
    unsigned int used = off[from];
    if (used + 8 > name->length) {
        memcpy(padded, name->ndata, used);
        memset(padded + used, 0, 8);
        src = padded;
    }
    omu_uint64_t key = hashkey();
    for (unsigned int i = from; i-- > 0;) {
        h = hashstep(h, src + off[i], key);
        sh[i] = h;
    }
}

// The relation of labels [0, rem) of the search name to a node's own name,
// with the order and the labels in common, exactly as dns_name_fullcompare
// gives them; but over the label offsets both already hold and inside the
// level walk, which asks it at every node it passes (a search for a name
// the zone lacks passes some twenty-five on a level of ten thousand). Most
// of those differ in the first letter of their last labels and are told
// apart on the first turn. The remainder of the search name and the names
// of one level are of the same kind by construction: absolute on the top
// level, relative below it.
inline dns_namereln_t levelcompare(const labelmap &map, unsigned int rem, dns_rbtnode_t *node,
                                   int *orderp, unsigned int *commonp) {
    const unsigned char *sdata = map.name->ndata;
    const unsigned char *ndata = dns__rbtnode_name(node);
    const unsigned char *noff = dns__rbtnode_offsets(node);
    unsigned int l1 = rem, l2 = node->offsetlen;
    unsigned int l = l1 < l2 ? l1 : l2;
    unsigned int common = 0;
    while (l-- > 0) {
        const unsigned char *a = sdata + map.off[--l1];
        const unsigned char *b = ndata + noff[--l2];
        unsigned int ca = *a++, cb = *b++;
        unsigned int count = ca < cb ? ca : cb;
        for (unsigned int i = 0; i < count; i++) {
            if (a[i] == b[i]) continue;
            int d = static_cast<int>(dns__name_maptolower[a[i]]) -
                    static_cast<int>(dns__name_maptolower[b[i]]);
            if (d != 0) {
                *orderp = d;
                *commonp = common;
                return common > 0 ? dns_namereln_commonancestor : dns_namereln_none;
            }
        }
        if (ca != cb) {
            *orderp = static_cast<int>(ca) - static_cast<int>(cb);
            *commonp = common;
            return common > 0 ? dns_namereln_commonancestor : dns_namereln_none;
        }
        common++;
    }
    int ldiff = static_cast<int>(rem) - static_cast<int>(node->offsetlen);
    *orderp = ldiff;
    *commonp = common;
    if (ldiff < 0) return dns_namereln_contains;
    if (ldiff > 0) return dns_namereln_subdomain;
    return dns_namereln_equal;
}

// dns__name_sameletters for the in-order adds, whose names nearly always
// repeat the suffix of the name before in the same letters: eight bytes
// at a time while they are equal, then letter by letter from the first
// word that is not.
inline bool samesuffix(const unsigned char *a, const unsigned char *b, unsigned int n) {
    unsigned int i = 0;
    for (; i + 8 <= n; i += 8) {
        omu_uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    return dns__name_sameletters(a + i, b + i, n - i);
}

// ---- Node storage ----

size_t nodesize(dns_rbtnode_t *node) {
    unsigned int labels = (dns__rbtnode_name(node)[node->oldnamelen] & ~DNS__RBT_CARVED) + 1u;
    return sizeof(dns_rbtnode_t) + node->oldnamelen + 1 + labels;
}

inline bool carved(dns_rbtnode_t *node) {
    return (dns__rbtnode_name(node)[node->oldnamelen] & DNS__RBT_CARVED) != 0;
}

// Bytes of the blocks nodes are carved from: a few hundred nodes each.
constexpr size_t BLOCK_SIZE = 256 * 1024;
// Fewest buckets reserved for a load that carves its nodes: smaller loads
// would leave most of a block unused.
constexpr omu_uint64_t BULK_MINBUCKETS = 2048;

// size bytes, aligned for a node, from the newest block (a new one when it
// is full); null when no block can be had.
inline size_t carvedsize(size_t size) {
    return (size + alignof(dns_rbtnode_t) - 1) & ~(alignof(dns_rbtnode_t) - 1);
}

void *carvenode(dns_rbt_t *rbt, size_t size) {
    size = carvedsize(size);
    if (rbt->carveleft < size) {
        if (rbt->blocks != nullptr)
            rbt->blocks->used =
                static_cast<size_t>(rbt->carve - reinterpret_cast<unsigned char *>(rbt->blocks));
        void *p = omu_mem_get(rbt->mctx, BLOCK_SIZE);
        if (p == nullptr) return nullptr;
        auto *block = static_cast<dns__rbtblock *>(p);
        block->next = rbt->blocks;
        block->size = BLOCK_SIZE;
        block->used = 0;
        block->scanned = sizeof(dns__rbtblock);
        rbt->blocks = block;
        rbt->carve = static_cast<unsigned char *>(p) + sizeof(dns__rbtblock);
        rbt->carveleft = BLOCK_SIZE - sizeof(dns__rbtblock);
    }
    void *p = rbt->carve;
    rbt->carve += size;
    rbt->carveleft -= size;
    return p;
}

// A new black node holding the label sequence ndata[0 .. length) of
// `labels` labels; absolute tells whether it ends with the root label.
omu_result_t createnode(dns_rbt_t *rbt, const unsigned char *ndata, unsigned int length,
                        unsigned int labels, bool absolute, dns_rbtnode_t **nodep) {
    REQUIRE(labels > 0 && labels <= DNS__RBT_CARVED && length > 0 && length <= DNS_NAME_MAXWIRE);
    size_t size = sizeof(dns_rbtnode_t) + length + 1 + labels;
    void *p = nullptr;
    bool fromblock = false;
    if (rbt->bulk) {
        p = carvenode(rbt, size);
        fromblock = p != nullptr;
    }
    if (p == nullptr) p = omu_mem_get(rbt->mctx, size);
    if (p == nullptr) return OMU_R_NOMEMORY;
    if (!fromblock) {
        bool kept = false;
        for (dns_rbtnode_t *&n : rbt->loosenodes)
            if (!kept && n == nullptr) {
                n = static_cast<dns_rbtnode_t *>(p);
                kept = true;
            }
        if (!kept) rbt->looselost = true;
    }
    dns_rbtnode_t *node = new (p) dns_rbtnode_t;
    node->parent = node->left = node->right = node->down = node->hashnext = nullptr;
    OMU_LINK_INIT(node, deadlink);
    node->is_root = 0;
    node->color = DNS_RBT_BLACK;
    node->find_callback = 0;
    node->attributes = absolute ? DNS_NAMEATTR_ABSOLUTE : 0;
    node->nsec = DNS_RBT_NSEC_PLAIN;
    node->namelen = length;
    node->offsetlen = labels;
    node->oldnamelen = length;
    if (labels > 1 && !absolute) rbt->multibelow++;
    node->hashval = 0;
    node->data.store(nullptr, std::memory_order_relaxed);
    node->dirty.store(false, std::memory_order_relaxed);
    node->wild.store(false, std::memory_order_relaxed);
    node->locknum = 0;
    node->references.store(0, std::memory_order_relaxed);
    node->uppernode = nullptr;

    unsigned char *name = dns__rbtnode_name(node);
    memcpy(name, ndata, length);
    name[length] = static_cast<unsigned char>((labels - 1) | (fromblock ? DNS__RBT_CARVED : 0));
    unsigned char *offsets = dns__rbtnode_offsets(node);
    unsigned int offset = 0;
    for (unsigned int i = 0; i < labels; i++) {
        offsets[i] = static_cast<unsigned char>(offset);
        offset += name[offset] + 1u;
    }
    *nodep = node;
    return OMU_R_SUCCESS;
}

void freenode(dns_rbt_t *rbt, dns_rbtnode_t *node) {
    dns__rbt_freenode(rbt->mctx, node);
}

void dropdata(dns_rbt_t *rbt, dns_rbtnode_t *node);

// Counts node, leaving the tree, among the carved nodes taken out, or
// forgets it among the loose ones.
void takenout(dns_rbt_t *rbt, dns_rbtnode_t *node) {
    if (node->offsetlen > 1 && (node->attributes & DNS_NAMEATTR_ABSOLUTE) == 0) {
        INSIST(rbt->multibelow > 0);
        rbt->multibelow--;
    }
    if (carved(node)) {
        rbt->deadcarved++;
        return;
    }
    for (dns_rbtnode_t *&n : rbt->loosenodes)
        if (n == node) n = nullptr;
}

// The destruction of a tree whose blocks hold all its nodes but the few
// remembered loose ones: each block from its first node to its last,
// newest block first, dropping each node's data, then the loose nodes;
// the blocks themselves go with the tree. Stops after `quantum` carved
// nodes (0: never) with "quota" when some are left.
omu_result_t destroyblocks(dns_rbt_t *rbt, unsigned int quantum) {
    if (rbt->carve != nullptr) {
        // The first call: the newest block is as full as the carving got.
        rbt->blocks->used =
            static_cast<size_t>(rbt->carve - reinterpret_cast<unsigned char *>(rbt->blocks));
        rbt->carve = nullptr;
        rbt->carveleft = 0;
        rbt->bulk = false;
        rbt->scan = rbt->blocks;
        rbt->root = nullptr;
    }
    unsigned int freed = 0;
    for (; rbt->scan != nullptr; rbt->scan = rbt->scan->next) {
        dns__rbtblock *block = rbt->scan;
        unsigned char *base = reinterpret_cast<unsigned char *>(block);
        while (block->scanned < block->used) {
            auto *node = reinterpret_cast<dns_rbtnode_t *>(base + block->scanned);
            block->scanned += carvedsize(nodesize(node));
            dropdata(rbt, node);
            node->~dns_rbtnode_t();
            rbt->nodecount--;
            if (quantum != 0 && ++freed == quantum &&
                (block->scanned < block->used || block->next != nullptr))
                return OMU_R_QUOTA;
        }
    }
    for (dns_rbtnode_t *&n : rbt->loosenodes) {
        if (n == nullptr) continue;
        dropdata(rbt, n);
        freenode(rbt, n);
        n = nullptr;
        rbt->nodecount--;
    }
    return OMU_R_SUCCESS;
}

inline bool isred(const dns_rbtnode_t *n) {
    return n != nullptr && n->color == DNS_RBT_RED;
}
inline bool isblack(const dns_rbtnode_t *n) {
    return n == nullptr || n->color == DNS_RBT_BLACK;
}

inline dns_rbtnode_t **levelroot(dns_rbt_t *rbt, dns_rbtnode_t *node) {
    return node->uppernode != nullptr ? &node->uppernode->down : &rbt->root;
}

// ---- Hash table ----

void linkbucket(dns_rbt_t *rbt, dns_rbtnode_t *node);
void flushpending(dns_rbt_t *rbt);

void growhash(dns_rbt_t *rbt) {
    flushpending(rbt);
    if (rbt->hashsize > UINT_MAX / HASH_GROWTH) return;
    unsigned int newsize = rbt->hashsize * HASH_GROWTH;
    auto **table =
        static_cast<dns_rbtnode_t **>(omu_mem_get(rbt->mctx, newsize * sizeof(dns_rbtnode_t *)));
    // Without memory the old table stays; lookups just get longer chains.
    if (table == nullptr) return;
    for (unsigned int i = 0; i < newsize; i++) table[i] = nullptr;
    for (unsigned int i = 0; i < rbt->hashsize; i++) {
        dns_rbtnode_t *node = rbt->hashtable[i];
        while (node != nullptr) {
            dns_rbtnode_t *next = node->hashnext;
            unsigned int b = static_cast<unsigned int>(node->hashval % newsize);
            node->hashnext = table[b];
            table[b] = node;
            node = next;
        }
    }
    omu_mem_put(rbt->mctx, rbt->hashtable, rbt->hashsize * sizeof(dns_rbtnode_t *));
    rbt->hashtable = table;
    rbt->hashsize = newsize;
    rbt->hashmod = dns__rbt_hashmod(newsize);
}

void linkbucket(dns_rbt_t *rbt, dns_rbtnode_t *node) {
    unsigned int b = dns__rbt_bucket(rbt, node->hashval);
    node->hashnext = rbt->hashtable[b];
    rbt->hashtable[b] = node;
}

// Enters every node still waiting into its bucket.
void flushpending(dns_rbt_t *rbt) {
    if (rbt->npending == 0) return;
    for (dns_rbtnode_t *&n : rbt->pending) {
        if (n == nullptr) continue;
        linkbucket(rbt, n);
        n = nullptr;
    }
    rbt->npending = 0;
}

// Counts the node and enters it under hashval: at once, or during a bulk
// load once its bucket had time to arrive.
void hashnode(dns_rbt_t *rbt, dns_rbtnode_t *node, omu_uint32_t hashval) {
    rbt->nodecount++;
    node->hashval = hashval;
    if (rbt->nodecount >= omu_uint64_t(rbt->growth_load) * rbt->hashsize) growhash(rbt);
    if (!rbt->bulk) {
        linkbucket(rbt, node);
        return;
    }
    constexpr unsigned int N = sizeof(rbt->pending) / sizeof(rbt->pending[0]);
    unsigned int slot = rbt->pendnext;
    rbt->pendnext = (slot + 1) % N;
    dns_rbtnode_t *old = rbt->pending[slot];
    rbt->pending[slot] = node;
    if (old != nullptr)
        linkbucket(rbt, old);
    else
        rbt->npending++;
}

void unhashnode(dns_rbt_t *rbt, dns_rbtnode_t *node) {
    dns_rbtnode_t **pp = &rbt->hashtable[dns__rbt_bucket(rbt, node->hashval)];
    while (*pp != node) {
        INSIST(*pp != nullptr);
        pp = &(*pp)->hashnext;
    }
    *pp = node->hashnext;
    node->hashnext = nullptr;
}

// ---- Level trees ----

// The balancing steps come in mirrored pairs; each is written once for
// the side `left` and its mirror is the same step with !left.

// node's child link on the left side when `left`, else on the right.
inline dns_rbtnode_t *&side(dns_rbtnode_t *node, bool left) {
    return left ? node->left : node->right;
}

// The link of parent that points at child.
inline dns_rbtnode_t *&linkto(dns_rbtnode_t *parent, const dns_rbtnode_t *child) {
    return side(parent, parent->left == child);
}

// Rotates node down to the side `left`: its child on the other side takes
// its place.
void rotate(dns_rbtnode_t *node, bool left, dns_rbtnode_t **rootp) {
    dns_rbtnode_t *child = side(node, !left);
    INSIST(child != nullptr);
    side(node, !left) = side(child, left);
    if (side(child, left) != nullptr) side(child, left)->parent = node;
    side(child, left) = node;
    child->parent = node->parent;
    if (node->is_root) {
        child->is_root = 1;
        node->is_root = 0;
        *rootp = child;
    } else {
        linkto(node->parent, node) = child;
    }
    node->parent = child;
}

// Inserts node into the level whose root pointer is rootp, below current
// on the side given by order (current is the node above the level when the
// level is empty).
void addonlevel(dns_rbtnode_t *node, dns_rbtnode_t *current, int order, dns_rbtnode_t **rootp) {
    if (*rootp == nullptr) {
        node->is_root = 1;
        node->color = DNS_RBT_BLACK;
        node->parent = current;
        *rootp = node;
        return;
    }
    node->color = DNS_RBT_RED;
    node->parent = current;
    if (order < 0) {
        INSIST(current->left == nullptr);
        current->left = node;
    } else {
        INSIST(current->right == nullptr);
        current->right = node;
    }

    dns_rbtnode_t *child = node;
    while (!child->is_root && isred(child->parent)) {
        dns_rbtnode_t *parent = child->parent;
        dns_rbtnode_t *grandparent = parent->parent;
        bool left = parent == grandparent->left;  // the side parent hangs on
        dns_rbtnode_t *uncle = side(grandparent, !left);
        if (isred(uncle)) {
            parent->color = DNS_RBT_BLACK;
            uncle->color = DNS_RBT_BLACK;
            grandparent->color = DNS_RBT_RED;
            child = grandparent;
        } else {
            if (child == side(parent, !left)) {
                rotate(parent, left, rootp);
                child = parent;
                parent = child->parent;
            }
            parent->color = DNS_RBT_BLACK;
            grandparent->color = DNS_RBT_RED;
            rotate(grandparent, !left, rootp);
        }
    }
    (*rootp)->color = DNS_RBT_BLACK;
}

// Puts successor (the leftmost node of item's right subtree) where item is
// and item where successor was. Nodes move rather than their contents,
// since callers hold node addresses.
void swapwithsuccessor(dns_rbtnode_t *item, dns_rbtnode_t *succ, dns_rbtnode_t **rootp) {
    dns_rbtnode_t *iparent = item->parent, *ileft = item->left, *iright = item->right;
    unsigned int iroot = item->is_root, icolor = item->color;
    dns_rbtnode_t *sparent = succ->parent, *sright = succ->right;
    unsigned int scolor = succ->color;

    succ->color = icolor;
    succ->is_root = iroot;
    succ->parent = iparent;
    succ->left = ileft;
    ileft->parent = succ;
    if (iroot)
        *rootp = succ;
    else
        linkto(iparent, item) = succ;

    if (sparent == item) {
        succ->right = item;
        item->parent = succ;
    } else {
        succ->right = iright;
        iright->parent = succ;
        sparent->left = item;
        item->parent = sparent;
    }
    item->left = nullptr;
    item->right = sright;
    if (sright != nullptr) sright->parent = item;
    item->color = scolor;
    item->is_root = 0;
}

void deletefromlevel(dns_rbtnode_t *item, dns_rbtnode_t **rootp) {
    if (item->left != nullptr && item->right != nullptr) {
        dns_rbtnode_t *succ = item->right;
        while (succ->left != nullptr) succ = succ->left;
        swapwithsuccessor(item, succ, rootp);
    }
    dns_rbtnode_t *child = item->left != nullptr ? item->left : item->right;

    if (item->is_root) {
        *rootp = child;
        if (child != nullptr) {
            child->parent = item->parent;
            child->is_root = 1;
            child->color = DNS_RBT_BLACK;
        }
        item->parent = item->left = item->right = nullptr;
        return;
    }

    dns_rbtnode_t *parent = item->parent;
    linkto(parent, item) = child;
    if (child != nullptr) child->parent = parent;
    bool wasblack = item->color == DNS_RBT_BLACK;
    item->parent = item->left = item->right = nullptr;
    if (!wasblack) return;

    while ((child == nullptr || !child->is_root) && isblack(child)) {
        bool left = child == parent->left;  // the side child hangs on
        dns_rbtnode_t *sibling = side(parent, !left);
        if (isred(sibling)) {
            sibling->color = DNS_RBT_BLACK;
            parent->color = DNS_RBT_RED;
            rotate(parent, left, rootp);
            sibling = side(parent, !left);
        }
        if (isblack(sibling->left) && isblack(sibling->right)) {
            sibling->color = DNS_RBT_RED;
            child = parent;
            parent = child->parent;
        } else {
            if (isblack(side(sibling, !left))) {
                side(sibling, left)->color = DNS_RBT_BLACK;
                sibling->color = DNS_RBT_RED;
                rotate(sibling, !left, rootp);
                sibling = side(parent, !left);
            }
            sibling->color = parent->color;
            parent->color = DNS_RBT_BLACK;
            side(sibling, !left)->color = DNS_RBT_BLACK;
            rotate(parent, left, rootp);
            child = *rootp;
        }
    }
    if (child != nullptr) child->color = DNS_RBT_BLACK;
}

void dropdata(dns_rbt_t *rbt, dns_rbtnode_t *node) {
    void *data = node->data.load(std::memory_order_acquire);
    if (data == nullptr) return;
    node->data.store(nullptr, std::memory_order_release);
    if (rbt->data_deleter != nullptr) rbt->data_deleter(data, rbt->deleter_arg);
}

// Frees the whole level tree below (and including) node.
void deletetree(dns_rbt_t *rbt, dns_rbtnode_t *node) {
    if (node == nullptr) return;
    deletetree(rbt, node->left);
    deletetree(rbt, node->right);
    deletetree(rbt, node->down);
    dropdata(rbt, node);
    unhashnode(rbt, node);
    INSIST(node->references.load(std::memory_order_relaxed) == 0);
    takenout(rbt, node);
    if (rbt->node_retire != nullptr)
        rbt->node_retire(node, rbt->retire_arg);
    else
        freenode(rbt, node);
    rbt->nodecount--;
}

// ---- Chains ----

inline void addlevel(dns_rbtnodechain_t *chain, dns_rbtnode_t *node) {
    INSIST(chain->level_count < DNS_RBT_LEVELBLOCK);
    chain->levels[chain->level_count++] = node;
}

// The start of name's buffer, cleared, to hold a name of `length` bytes;
// null, with the name reset, when the buffer is too small.
inline unsigned char *clearedbuffer(dns_name_t *name, unsigned int length) {
    omu_buffer_t *b = name->buffer;
    if (length > b->length) {
        dns_name_reset(name);
        return nullptr;
    }
    omu__buffer_clear(b);
    return omu_buffer_base(b);
}

// Concatenates onto name the own names of levels[count - 1] down to
// levels[0].
// Sets name to `first`'s labels (when given) followed by those of levels
// count - 1 down to 0 of the chain, into name's buffer.
omu_result_t levelsname(dns_rbtnodechain_t *chain, dns_rbtnode_t *first, unsigned int count,
                        dns_name_t *name) {
    // The labels are copied once, straight into the name's buffer, and its
    // offsets are taken from those the nodes store, rather than gathered
    // and then walked again label by label (or, before that, copied and
    // concatenated level by level). A chain holds at most
    // DNS_RBT_LEVELBLOCK levels of at most 255 bytes each, so the sum
    // cannot wrap and is checked once.
    unsigned int length = first != nullptr ? first->namelen : 0;
    for (unsigned int i = count; i-- > 0;) length += chain->levels[i]->namelen;
    if (length > DNS_NAME_MAXWIRE) {
        dns_name_reset(name);
        return DNS_R_NAMETOOLONG;
    }
    omu_buffer_t *b = name->buffer;
    unsigned char *dst = clearedbuffer(name, length);
    if (dst == nullptr) return OMU_R_NOSPACE;
    unsigned char *offsets = name->offsets;
    unsigned int at = 0, labels = 0;
    dns_rbtnode_t *last = nullptr;
    auto put = [&](dns_rbtnode_t *node) {
        // Inline: a node's own name is nearly always short, where the
        // library call costs more than the copy.
        dns__name_copyrun(dst + at, dns__rbtnode_name(node), node->namelen);
        if (offsets != nullptr) {
            const unsigned char *noff = dns__rbtnode_offsets(node);
            for (unsigned int j = 0; j < node->offsetlen; j++)
                offsets[labels + j] = static_cast<unsigned char>(at + noff[j]);
        }
        at += node->namelen;
        labels += node->offsetlen;
        last = node;
    };
    if (first != nullptr) put(first);
    for (unsigned int i = count; i-- > 0;) put(chain->levels[i]);
    name->ndata = dst;
    name->length = length;
    name->labels = labels;
    // Only the top level's names end in the root label.
    if (last != nullptr && (last->attributes & DNS_NAMEATTR_ABSOLUTE) != 0)
        name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    else
        name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
    // The room was checked above; the buffer was checked by the clear.
    b->used = length;
    return OMU_R_SUCCESS;
}

// Sets name to labels [first, labels) of the searched name, into name's
// buffer: the found name of a search whose every level matched the
// searched name byte for byte, which is then what levelsname would build
// from the nodes, in one copy and with the offsets the search already
// holds. Everything is read before anything is written, so name may be
// the searched name itself.
[[gnu::always_inline]] inline omu_result_t suffixname(const labelmap &map, unsigned int first,
                                                      dns_name_t *name) {
    const unsigned int start = map.off[first];
    const unsigned int length = map.name->length - start;
    const unsigned char *src = map.name->ndata + start;
    omu_buffer_t *b = name->buffer;
    unsigned char *dst = clearedbuffer(name, length);
    if (dst == nullptr) return OMU_R_NOSPACE;
    // The library's copy, not dns__name_copyrun, which was measured slower
    // here on the query path: the question's bytes are often just written,
    // by stores of other sizes, which its wide reads may have to wait for.
    memmove(dst, src, length);
    const unsigned int labels = map.labels - first;
    if (unsigned char *offsets = name->offsets; offsets != nullptr) {
        const unsigned char *from = map.off + first;
        if (std::endian::native == std::endian::little && labels <= 8 &&
            first + 8 <= sizeof(map.off)) {
            // Up to eight offsets at once, the first in the lowest lane:
            // each is at least start, so no lane borrows from the next;
            // only the first `labels` lanes are stored.
            omu_uint64_t w;
            memcpy(&w, from, 8);
            w -= start * 0x0101010101010101ull;
            if (labels == 8) {
                memcpy(offsets, &w, 8);
            } else {
                unsigned int at = 0;
                if ((labels & 4) != 0) {
                    const omu_uint32_t v = static_cast<omu_uint32_t>(w);
                    memcpy(offsets, &v, 4);
                    w >>= 32;
                    at = 4;
                }
                if ((labels & 2) != 0) {
                    const omu_uint16_t v = static_cast<omu_uint16_t>(w);
                    memcpy(offsets + at, &v, 2);
                    w >>= 16;
                    at += 2;
                }
                if ((labels & 1) != 0) offsets[at] = static_cast<unsigned char>(w);
            }
        } else {
            for (unsigned int i = 0; i < labels; i++)
                offsets[i] = static_cast<unsigned char>(from[i] - start);
        }
    }
    name->ndata = dst;
    name->length = length;
    name->labels = labels;
    // The searched name is absolute, as the top level's names are.
    name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    b->used = length;
    return OMU_R_SUCCESS;
}

// Sets name to the own name of a node of the top level (an absolute name,
// its full name), into name's buffer: levelsname for that node alone,
// without the walk over the levels.
omu_result_t topname(dns_rbtnode_t *node, dns_name_t *name) {
    const unsigned int length = node->namelen, labels = node->offsetlen;
    omu_buffer_t *b = name->buffer;
    unsigned char *dst = clearedbuffer(name, length);
    if (dst == nullptr) return OMU_R_NOSPACE;
    dns__name_copyrun(dst, dns__rbtnode_name(node), length);
    if (unsigned char *offsets = name->offsets; offsets != nullptr) {
        const unsigned char *noff = dns__rbtnode_offsets(node);
        for (unsigned int i = 0; i < labels; i++) offsets[i] = noff[i];
    }
    name->ndata = dst;
    name->length = length;
    name->labels = labels;
    if ((node->attributes & DNS_NAMEATTR_ABSOLUTE) != 0)
        name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    else
        name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
    b->used = length;
    return OMU_R_SUCCESS;
}

// The full name of the current node (include_end) or of the node above its
// level, built from the chain into name's buffer.
omu_result_t chainname(dns_rbtnodechain_t *chain, dns_name_t *name, bool include_end) {
    REQUIRE(name != nullptr && name->buffer != nullptr);
    return levelsname(chain, include_end ? chain->end : nullptr, chain->level_count, name);
}

// Gives the caller a name: a view into the node's storage when the name
// has no buffer, else a copy into that buffer (a view would replace the
// caller's offsets table with the node's).
omu_result_t givename(const dns_name_t *view, dns_name_t *name) {
    if (name->buffer != nullptr) return dns_name_copy(view, name, nullptr);
    name->ndata = view->ndata;
    name->length = view->length;
    name->labels = view->labels;
    name->offsets = view->offsets;
    name->attributes = view->attributes;
    return OMU_R_SUCCESS;
}

omu_result_t giveownname(dns_rbtnode_t *node, dns_name_t *name) {
    dns_name_t view;
    dns_name_init(&view, nullptr);
    nodename(node, &view);
    return givename(&view, name);
}

void movetolast(dns_rbtnodechain_t *chain, dns_rbtnode_t *node) {
    for (;;) {
        while (node->right != nullptr) node = node->right;
        if (node->down == nullptr) break;
        addlevel(chain, node);
        node = node->down;
    }
    chain->end = node;
}

inline dns_rbtnode_t *leftmost(dns_rbtnode_t *node) {
    while (node->left != nullptr) node = node->left;
    return node;
}
inline dns_rbtnode_t *rightmost(dns_rbtnode_t *node) {
    while (node->right != nullptr) node = node->right;
    return node;
}

// The in-order successor within node's level, or null.
dns_rbtnode_t *levelsuccessor(dns_rbtnode_t *node) {
    if (node->right != nullptr) return leftmost(node->right);
    while (!node->is_root) {
        dns_rbtnode_t *previous = node;
        node = node->parent;
        if (node->left == previous) return node;
    }
    return nullptr;
}

// Calls a find callback for `node`, the last level of the chain, with the
// node's full name: the levels' labels copied once, each before those of
// the level above, into a name that is only a view (the callbacks read it
// or copy it). Built as a found name is (into a buffer, with an offsets
// table and a second walk of the labels), these names cost a lookup that
// passes a zone cut a tenth of its time. Out of line, so that the name's
// room is no burden on lookups that meet no callback. The levels' names
// are stretches of the search name: they fit.
[[gnu::noinline]] omu_result_t callwithname(dns_rbtfindcallback_t callback, void *arg,
                                            dns_rbtnodechain_t *chain, dns_rbtnode_t *node) {
    unsigned char wire[DNS_NAME_MAXWIRE];
    unsigned int start = DNS_NAME_MAXWIRE;
    unsigned int labels = 0;
    for (unsigned int i = 0; i < chain->level_count; i++) {
        dns_rbtnode_t *level = chain->levels[i];
        INSIST(start >= level->namelen);
        start -= level->namelen;
        memcpy(wire + start, dns__rbtnode_name(level), level->namelen);
        labels += level->offsetlen;
    }
    dns_name_t name;
    dns_name_init(&name, nullptr);
    name.ndata = wire + start;
    name.length = DNS_NAME_MAXWIRE - start;
    name.labels = labels;
    name.attributes = DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_READONLY;
    return callback(node, &name, arg);
}

// A chain for one find's private use: no need to clear all the levels.
inline void quickinit(dns_rbtnodechain_t *chain) {
    chain->magic = DNS_RBTNODECHAIN_MAGIC;
    chain->mctx = nullptr;
    chain->end = nullptr;
    chain->level_count = 0;
    chain->level_matches = 0;
}

void printtree(dns_rbtnode_t *root, dns_rbtnode_t *parent, int depth);

}  // namespace

// ---- The hash, for the library's other files ----

omu_uint32_t dns__rbt_hashname(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    labelmap map(name);
    map.hashall();
    return map.sh[0];
}

// ---- Creation and destruction ----

void dns__rbt_reserve(dns_rbt_t *rbt, omu_uint64_t buckets) {
    REQUIRE(DNS_RBT_VALID(rbt));
    while (rbt->hashsize < buckets && rbt->hashsize <= UINT_MAX / HASH_GROWTH) {
        unsigned int before = rbt->hashsize;
        growhash(rbt);
        if (rbt->hashsize == before) break;  // no memory: the table stays
    }
    if (buckets >= BULK_MINBUCKETS) rbt->bulk = true;
}

void dns__rbt_setgrowthload(dns_rbt_t *rbt, unsigned int perbucket) {
    REQUIRE(DNS_RBT_VALID(rbt));
    REQUIRE(perbucket >= 1);
    rbt->growth_load = perbucket;
    while (rbt->nodecount >= omu_uint64_t(perbucket) * rbt->hashsize &&
           rbt->hashsize <= UINT_MAX / HASH_GROWTH) {
        unsigned int before = rbt->hashsize;
        growhash(rbt);
        if (rbt->hashsize == before) break;  // no memory: the table stays
    }
}

size_t dns__rbt_nodesize(dns_rbtnode_t *node) {
    return nodesize(node);
}

void dns__rbt_freenode(omu_mem_t *mctx, dns_rbtnode_t *node) {
    size_t size = nodesize(node);
    bool inblock = carved(node);
    node->~dns_rbtnode_t();
    // A carved node's bytes go with its block, when the tree goes.
    if (inblock)
        RBT_POISON(node, size);
    else
        omu_mem_put(mctx, node, size);
}

void dns__rbt_endbulk(dns_rbt_t *rbt) {
    REQUIRE(DNS_RBT_VALID(rbt));
    flushpending(rbt);
    rbt->bulk = false;
}

omu_result_t dns_rbt_create(omu_mem_t *mctx, dns_rbtdeleter_t deleter, void *deleter_arg,
                            dns_rbt_t **rbtp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(rbtp != nullptr && *rbtp == nullptr);
    REQUIRE(deleter != nullptr || deleter_arg == nullptr);

    void *p = omu_mem_get(mctx, sizeof(dns_rbt_t));
    if (p == nullptr) return OMU_R_NOMEMORY;
    dns_rbt_t *rbt = new (p) dns_rbt_t;
    rbt->magic = 0;
    rbt->mctx = mctx;
    rbt->root = nullptr;
    rbt->data_deleter = deleter;
    rbt->deleter_arg = deleter_arg;
    rbt->node_retire = nullptr;
    rbt->retire_arg = nullptr;
    rbt->hint = nullptr;
    rbt->hintlen = 0;
    rbt->hintlabels = 0;
    for (dns_rbtnode_t *&r : rbt->recent) r = nullptr;
    rbt->recentnext = 0;
    for (auto &l : rbt->lastof) l.up = l.node = nullptr;
    rbt->lastnext = 0;
    rbt->bulk = false;
    rbt->carve = nullptr;
    rbt->carveleft = 0;
    rbt->blocks = nullptr;
    for (dns_rbtnode_t *&n : rbt->pending) n = nullptr;
    rbt->pendnext = 0;
    rbt->npending = 0;
    for (dns_rbtnode_t *&n : rbt->loosenodes) n = nullptr;
    rbt->looselost = false;
    rbt->deadcarved = 0;
    rbt->scan = nullptr;
    rbt->nodecount = 0;
    rbt->hashsize = HASH_MINSIZE;
    rbt->growth_load = HASH_GROWTH;
    rbt->hashmod = dns__rbt_hashmod(HASH_MINSIZE);
    rbt->hashtable =
        static_cast<dns_rbtnode_t **>(omu_mem_get(mctx, HASH_MINSIZE * sizeof(dns_rbtnode_t *)));
    if (rbt->hashtable == nullptr) {
        omu_mem_put(mctx, rbt, sizeof(dns_rbt_t));
        return OMU_R_NOMEMORY;
    }
    for (unsigned int i = 0; i < HASH_MINSIZE; i++) rbt->hashtable[i] = nullptr;
    rbt->magic = DNS_RBT_MAGIC;
    *rbtp = rbt;
    return OMU_R_SUCCESS;
}

void dns_rbt_destroy(dns_rbt_t **rbtp) {
    RUNTIME_CHECK(dns_rbt_destroy2(rbtp, 0) == OMU_R_SUCCESS);
}

omu_result_t dns_rbt_destroy2(dns_rbt_t **rbtp, unsigned int quantum) {
    REQUIRE(rbtp != nullptr && DNS_RBT_VALID(*rbtp));
    dns_rbt_t *rbt = *rbtp;

    if (rbt->blocks != nullptr && !rbt->looselost && rbt->deadcarved == 0) {
        omu_result_t result = destroyblocks(rbt, quantum);
        if (result != OMU_R_SUCCESS) return result;
    }

    // Without recursion: go left, else down, as far as possible; free the
    // node found, hanging its right child in its place, and climb back
    // through the parent pointers, which stay intact above the point
    // reached, so that a later call can resume from there.
    unsigned int freed = 0;
    dns_rbtnode_t *node = rbt->root;
    while (node != nullptr) {
        if (node->left != nullptr) {
            node = node->left;
            continue;
        }
        if (node->down != nullptr) {
            node = node->down;
            continue;
        }
        dns_rbtnode_t *parent = node->parent;
        dns_rbtnode_t *right = node->right;
        dropdata(rbt, node);
        if (parent != nullptr) {
            if (parent->left == node) {
                parent->left = right;
            } else {
                INSIST(parent->down == node);
                parent->down = right;
            }
        }
        if (right != nullptr) right->parent = parent;
        freenode(rbt, node);
        rbt->nodecount--;
        node = parent != nullptr ? parent : right;
        if (quantum != 0 && ++freed == quantum && node != nullptr) {
            rbt->root = node;
            return OMU_R_QUOTA;
        }
    }
    rbt->root = nullptr;
    INSIST(rbt->nodecount == 0);
    while (rbt->blocks != nullptr) {
        dns__rbtblock *block = rbt->blocks;
        rbt->blocks = block->next;
        size_t size = block->size;
        RBT_UNPOISON(block, size);
        omu_mem_put(rbt->mctx, block, size);
    }
    omu_mem_put(rbt->mctx, rbt->hashtable, rbt->hashsize * sizeof(dns_rbtnode_t *));
    rbt->magic = 0;
    omu_mem_put(rbt->mctx, rbt, sizeof(dns_rbt_t));
    *rbtp = nullptr;
    return OMU_R_SUCCESS;
}

unsigned int dns_rbt_nodecount(dns_rbt_t *rbt) {
    REQUIRE(DNS_RBT_VALID(rbt));
    return rbt->nodecount;
}

// ---- Adding ----

namespace {

omu_result_t addsearch(dns_rbt_t *rbt, const dns_name_t *name, labelmap &map,
                       dns_rbtnode_t **nodep);

// Two labels (length byte first) in the tree's order: case-insensitive
// octets, a label that is a prefix of the other first.
int comparelabel(const unsigned char *a, const unsigned char *b) {
    unsigned int la = a[0], lb = b[0];
    unsigned int n = la < lb ? la : lb;
    for (unsigned int i = 1; i <= n; i++) {
        // Labels of one level mostly share their first letters: equal
        // octets are passed without folding them.
        if (a[i] == b[i]) continue;
        int ca = dns__name_maptolower[a[i]], cb = dns__name_maptolower[b[i]];
        if (ca != cb) return ca - cb;
    }
    return static_cast<int>(la) - static_cast<int>(lb);
}

// Remembers node, just added or met under name, as the place the next
// name in order is likely to go.
// A node of several labels is no such place: the hint stays as it was
// (still in the tree, it still tells where its neighbours go).
void sethint(dns_rbt_t *rbt, dns_rbtnode_t *node, const dns_name_t *name) {
    if (node->offsetlen != 1 || name->labels < 2) return;
    rbt->hint = node;
    rbt->hintlen = name->length;
    rbt->hintlabels = name->labels;
    memcpy(rbt->hintname, name->ndata, name->length);
    for (dns_rbtnode_t *r : rbt->recent)
        if (r == node) return;
    rbt->recent[rbt->recentnext] = node;
    rbt->recentnext = (rbt->recentnext + 1) % 4;
}

// Forgets every remembered place (a node left the tree).
void clearhints(dns_rbt_t *rbt) {
    rbt->hint = nullptr;
    for (dns_rbtnode_t *&r : rbt->recent) r = nullptr;
    for (auto &l : rbt->lastof) l.up = l.node = nullptr;
}

// The remembered last node of the level below up, or null when unknown.
inline dns_rbtnode_t *knownlast(const dns_rbt_t *rbt, const dns_rbtnode_t *up) {
    for (const auto &l : rbt->lastof)
        if (l.node != nullptr && l.up == up) return l.node;
    return nullptr;
}

// Remembers node as the last of the level below up.
void notelast(dns_rbt_t *rbt, dns_rbtnode_t *up, dns_rbtnode_t *node) {
    for (auto &l : rbt->lastof)
        if (l.node != nullptr && l.up == up) {
            l.node = node;
            return;
        }
    rbt->lastof[rbt->lastnext].up = up;
    rbt->lastof[rbt->lastnext].node = node;
    rbt->lastnext = (rbt->lastnext + 1) % 4;
}

// Keeps the remembered last node of the level below up right when node is
// about to be hung below parent on the side order gives (an empty level:
// as its only node). Only a node greater than the last one reaches the
// last one's free right side.
void lastonadd(dns_rbt_t *rbt, dns_rbtnode_t *up, dns_rbtnode_t **rootp, dns_rbtnode_t *parent,
               int order, dns_rbtnode_t *node) {
    if (*rootp == nullptr) {
        notelast(rbt, up, node);
        return;
    }
    if (order > 0 && parent != nullptr && knownlast(rbt, up) == parent) notelast(rbt, up, node);
}

// Splits `current`, whose last `common` labels (fewer than all its own)
// the name being added shares: a new node of those labels, hashed under
// hashval, takes current's place on its level (whose root pointer is
// rootp), and current keeps its leading labels, in place, as the single
// node of the new level below it.
omu_result_t splitnode(dns_rbt_t *rbt, dns_rbtnode_t *current, unsigned int common,
                       dns_rbtnode_t **rootp, omu_uint32_t hashval, dns_rbtnode_t **newp) {
    unsigned char *curdata = dns__rbtnode_name(current);
    unsigned char *curoffsets = dns__rbtnode_offsets(current);
    unsigned int keep = current->offsetlen - common;
    unsigned int cut = curoffsets[keep];
    dns_rbtnode_t *newnode = nullptr;
    omu_result_t result =
        createnode(rbt, curdata + cut, current->namelen - cut, common,
                   (current->attributes & DNS_NAMEATTR_ABSOLUTE) != 0, &newnode);
    if (result != OMU_R_SUCCESS) return result;

    newnode->is_root = current->is_root;
    newnode->parent = current->parent;
    newnode->left = current->left;
    newnode->right = current->right;
    newnode->color = current->color;
    newnode->uppernode = current->uppernode;
    newnode->nsec = current->nsec == DNS_RBT_NSEC_HASNSEC ? DNS_RBT_NSEC_PLAIN : current->nsec;
    if (knownlast(rbt, current->uppernode) == current) notelast(rbt, current->uppernode, newnode);
    if (current->is_root)
        *rootp = newnode;
    else
        linkto(current->parent, current) = newnode;
    if (newnode->left != nullptr) newnode->left->parent = newnode;
    if (newnode->right != nullptr) newnode->right->parent = newnode;

    if (current->offsetlen > 1 && (current->attributes & DNS_NAMEATTR_ABSOLUTE) == 0) {
        INSIST(rbt->multibelow > 0);
        rbt->multibelow--;
    }
    if (keep > 1) rbt->multibelow++;
    current->namelen = cut;
    current->offsetlen = keep;
    current->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
    current->is_root = 1;
    current->color = DNS_RBT_BLACK;
    current->parent = newnode;
    current->left = current->right = nullptr;
    current->uppernode = newnode;
    newnode->down = current;

    hashnode(rbt, newnode, hashval);
    *newp = newnode;
    return OMU_R_SUCCESS;
}

// A new node of the first `labels` labels of name, on the level below
// `up` (null: the top level), hung below `parent` on the side `order`
// tells (an empty level: as its root).
omu_result_t addone(dns_rbt_t *rbt, const dns_name_t *name, const labelmap &map, dns_rbtnode_t *up,
                    dns_rbtnode_t *parent, int order, dns_rbtnode_t **rootp, dns_rbtnode_t **nodep,
                    unsigned int labels = 1) {
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = createnode(rbt, name->ndata, map.bytes(0, labels), labels, false, &node);
    if (result != OMU_R_SUCCESS) return result;
    node->uppernode = up;
    lastonadd(rbt, up, rootp, parent, order, node);
    addonlevel(node, parent, order, rootp);
    hashnode(rbt, node, map.sh[0]);
    sethint(rbt, node, name);
    *nodep = node;
    return OMU_R_SUCCESS;
}

// The last of node's own labels: the one its level orders it by (below
// the top level, no two nodes of a level share it).
inline const unsigned char *lastlabel(dns_rbtnode_t *node) {
    return dns__rbtnode_name(node) + dns__rbtnode_offsets(node)[node->offsetlen - 1];
}

// Where a single label goes on a level below the top: order 0 when `node`
// is the level's node whose last label it is, else the node to hang a new
// node below and the side.
struct spot {
    dns_rbtnode_t *node = nullptr;
    int order = 0;
};

// The label's spot when it is the last label of node or of its successor,
// or falls between the two; false when it lies elsewhere.
bool besides(dns_rbt_t *rbt, const unsigned char *label, dns_rbtnode_t *node, spot *s) {
    int order = comparelabel(label, lastlabel(node));
    if (order == 0) {
        s->node = node;
        s->order = 0;
        return true;
    }
    if (order < 0) return false;
    dns_rbtnode_t *succ = nullptr;
    if (knownlast(rbt, node->uppernode) != node) {
        succ = levelsuccessor(node);
        if (succ == nullptr) notelast(rbt, node->uppernode, node);
    }
    if (succ != nullptr) {
        int next = comparelabel(label, lastlabel(succ));
        if (next > 0) return false;
        if (next == 0) {
            s->node = succ;
            s->order = 0;
            return true;
        }
    }
    // Below node on the right when that side is free, else below the
    // successor (the leftmost node of node's right subtree) on the left.
    if (node->right == nullptr) {
        s->node = node;
        s->order = 1;
    } else {
        s->node = succ;
        s->order = -1;
    }
    return true;
}

// The spot of a single label on the level of `near` (a node of one label
// below the top level, whose level root pointer is rootp): next to it or
// to one of the last nodes added on the level, else by a search of the
// level alone.
void levelspot(dns_rbt_t *rbt, const unsigned char *label, dns_rbtnode_t *near,
               dns_rbtnode_t **rootp, spot *s) {
    if (besides(rbt, label, near, s)) return;
    for (dns_rbtnode_t *r : rbt->recent)
        if (r != nullptr && r != near && r->uppernode == near->uppernode && besides(rbt, label, r, s))
            return;
    dns_rbtnode_t *parent = nullptr;
    int order = 0;
    for (dns_rbtnode_t *current = *rootp; current != nullptr;) {
        order = comparelabel(label, lastlabel(current));
        if (order == 0) {
            s->node = current;
            s->order = 0;
            return;
        }
        parent = current;
        current = order < 0 ? current->left : current->right;
    }
    s->node = parent;
    s->order = order;
}

// The in-order fast path. A bulk load in order mostly adds a name that
// is a child of the name added before (a name below a delegation after
// it), or a sibling of it or of one of the names above it, or a child of
// such a sibling (glue, which a zone file's reader hands over before its
// delegation). Such a name is found or added on the hint's level, with
// the result a search from the top would give. Returns false when the
// name is none of these (the full search then decides).
bool addnext(dns_rbt_t *rbt, const dns_name_t *name, const labelmap &map, dns_rbtnode_t **nodep,
             omu_result_t *resultp) {
    dns_rbtnode_t *hint = rbt->hint;
    if (hint == nullptr) return false;
    const unsigned char *hname = rbt->hintname;
    unsigned int hlen = rbt->hintlen, hlabels = rbt->hintlabels;
    const unsigned int first = name->ndata[0] + 1u;
    const unsigned int suffix = name->length - first;

    if (name->labels == hlabels + 1) {
        if (suffix == hlen && samesuffix(name->ndata + first, hname, hlen)) {
            // The first name below the hint.
            if (hint->down != nullptr) return false;
            *resultp = addone(rbt, name, map, hint, hint, 0, &hint->down, nodep);
            return true;
        }
        // Below a sibling of the hint, or below a name that is not there
        // yet: its second label is placed on the hint's level.
        unsigned int hfirst = hname[0] + 1u, second = name->ndata[first] + 1u;
        if (hlabels < 2 || suffix - second != hlen - hfirst ||
            !samesuffix(name->ndata + first + second, hname + hfirst, hlen - hfirst))
            return false;
        dns_rbtnode_t **rootp = levelroot(rbt, hint);
        spot s;
        levelspot(rbt, name->ndata + first, hint, rootp, &s);
        if (s.order != 0) {
            // A node of both labels, as the search from the top makes it.
            *resultp = addone(rbt, name, map, hint->uppernode, s.node, s.order, rootp, nodep, 2);
            return true;
        }
        dns_rbtnode_t *sibling = s.node;
        if (sibling->offsetlen != 1 || sibling->down != nullptr) return false;
        *resultp = addone(rbt, name, map, sibling, sibling, 0, &sibling->down, nodep);
        return true;
    }

    // The hint's own level, or the level of a node above it: up through
    // nodes of one label each, whose names are the hint's less as many
    // leading labels.
    for (unsigned int up = 0; up < 4; up++) {
        if (hint == nullptr || hint->offsetlen != 1 || hlabels < 2) return false;
        if (name->labels > hlabels) return false;
        if (name->labels == hlabels) break;
        unsigned int skip = hname[0] + 1u;
        hname += skip;
        hlen -= skip;
        hlabels--;
        hint = hint->uppernode;
    }
    if (hint == nullptr || hint->offsetlen != 1 || name->labels != hlabels) return false;
    unsigned int hfirst = hname[0] + 1u;
    if (suffix != hlen - hfirst || !samesuffix(name->ndata + first, hname + hfirst, suffix))
        return false;
    dns_rbtnode_t **rootp = levelroot(rbt, hint);
    spot s;
    levelspot(rbt, name->ndata, hint, rootp, &s);
    if (s.order != 0) {
        *resultp = addone(rbt, name, map, hint->uppernode, s.node, s.order, rootp, nodep);
        return true;
    }
    dns_rbtnode_t *found = s.node;
    if (found->offsetlen == 1) {
        sethint(rbt, found, name);
        *nodep = found;
        *resultp = OMU_R_EXISTS;
        return true;
    }
    // A node of several labels ending with the name's (glue added before
    // its delegation): the name's label is split off as its node.
    dns_rbtnode_t *newnode = nullptr;
    *resultp = splitnode(rbt, found, 1, rootp, map.sh[0], &newnode);
    if (*resultp == OMU_R_SUCCESS) {
        sethint(rbt, newnode, name);
        *nodep = newnode;
    }
    return true;
}

}  // namespace

namespace {

// The hash of the name less its first label, when that is the whole name
// of the hint's node above it or of one further up (a sibling of the hint,
// or of one of the nodes above it): a node holds the hash of its whole
// name. Those names are the hint's name less its leading labels, so only
// their lengths are compared until one is as long as wanted; its bytes
// must then be the same (a name that differs only in the case of its
// letters hashes alike too, but is simply not taken here).
bool hashabove(const dns_rbt_t *rbt, const dns_name_t *name, omu_uint32_t *hashp) {
    const dns_rbtnode_t *n = rbt->hint;
    if (n == nullptr || name->labels < 2) return false;
    const unsigned char *hname = rbt->hintname;
    const unsigned int hlen = rbt->hintlen;
    const unsigned int first = name->ndata[0] + 1u;
    const unsigned int want = name->length - first;
    unsigned int off = 0;
    for (unsigned int up = 0; up < 4; up++) {
        for (unsigned int k = 0; k < n->offsetlen && off < hlen; k++) off += hname[off] + 1u;
        n = n->uppernode;
        if (n == nullptr || off >= hlen || hlen - off < want) return false;
        if (hlen - off == want) {
            if (memcmp(hname + off, name->ndata + first, want) != 0) return false;
            *hashp = n->hashval;
            return true;
        }
    }
    return false;
}

}  // namespace

omu_result_t dns_rbt_addnode(dns_rbt_t *rbt, const dns_name_t *name, dns_rbtnode_t **nodep) {
    REQUIRE(DNS_RBT_VALID(rbt));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    REQUIRE(nodep != nullptr && *nodep == nullptr);

    labelmap map(name);
    // The in-order adds need the hash of the whole name only: from that of
    // the node above when it is at hand, the first label alone is hashed.
    // The full search needs every suffix's.
    omu_uint32_t above = 0;
    const bool partial = hashabove(rbt, name, &above);
    if (partial)
        map.hashbelow(1, above);
    else
        map.hashall();
    // The bucket the new node goes to is far away in a large table: start
    // fetching it while the place in the tree is found.
    __builtin_prefetch(&rbt->hashtable[dns__rbt_bucket(rbt, map.sh[0])], 1);

    omu_result_t fast;
    if (addnext(rbt, name, map, nodep, &fast)) return fast;
    if (partial) map.hashall();
    omu_result_t result = addsearch(rbt, name, map, nodep);
    if (result == OMU_R_SUCCESS || result == OMU_R_EXISTS)
        sethint(rbt, *nodep, name);
    else
        clearhints(rbt);
    return result;
}

namespace {

// The full search from the top of the tree.
omu_result_t addsearch(dns_rbt_t *rbt, const dns_name_t *name, labelmap &map,
                       dns_rbtnode_t **nodep) {
    const unsigned int nlabels = map.labels;

    if (rbt->root == nullptr) {
        dns_rbtnode_t *node = nullptr;
        omu_result_t result =
            createnode(rbt, name->ndata, name->length, nlabels, true, &node);
        if (result != OMU_R_SUCCESS) return result;
        node->is_root = 1;
        rbt->root = node;
        hashnode(rbt, node, map.sh[0]);
        *nodep = node;
        return OMU_R_SUCCESS;
    }

    // add_name is labels [0, rem) of name; the labels after them have been
    // consumed by the levels passed.
    unsigned int rem = nlabels;
    unsigned int levels = 0;
    dns_rbtnode_t **rootp = &rbt->root;
    dns_rbtnode_t *up = nullptr;
    dns_rbtnode_t *parent = nullptr;
    dns_rbtnode_t *current = rbt->root;
    int order = 0;
    dns_name_t addname, curname;
    dns_name_init(&addname, nullptr);
    dns_name_init(&curname, nullptr);

    for (;;) {
        if (current == nullptr) break;  // place add_name below parent
        map.view(0, rem, &addname);
        nodename(current, &curname);
        unsigned int common = 0;
        dns_namereln_t rel = dns_name_fullcompare(&addname, &curname, &order, &common);

        if (rel == dns_namereln_equal) {
            *nodep = current;
            return OMU_R_EXISTS;
        }
        if (rel == dns_namereln_none) {
            parent = current;
            current = order < 0 ? current->left : current->right;
            continue;
        }
        if (rel == dns_namereln_subdomain) {
            rem -= common;
            levels++;
            up = current;
            parent = current;
            rootp = &current->down;
            current = current->down;
            INSIST(current == nullptr || (current->is_root && current->parent == up));
            continue;
        }

        // contains or common ancestor: split current at the common labels.
        if (levels >= DNS_RBT_LEVELBLOCK) return OMU_R_NOSPACE;
        dns_rbtnode_t *newnode = nullptr;
        omu_result_t result = splitnode(rbt, current, common, rootp, map.sh[rem - common], &newnode);
        if (result != OMU_R_SUCCESS) return result;

        if (rem == common) {
            *nodep = newnode;
            return OMU_R_SUCCESS;
        }
        rem -= common;
        levels++;
        up = newnode;
        rootp = &newnode->down;
        parent = current;
        // order still holds: the labels that differ come before the common
        // ones, so cutting those off does not change it.
        break;
    }

    dns_rbtnode_t *node = nullptr;
    omu_result_t result =
        createnode(rbt, name->ndata, map.bytes(0, rem), rem, rem == nlabels, &node);
    if (result != OMU_R_SUCCESS) return result;
    node->uppernode = up;
    lastonadd(rbt, up, rootp, parent, order, node);
    addonlevel(node, parent, order, rootp);
    hashnode(rbt, node, map.sh[0]);
    *nodep = node;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_rbt_addname(dns_rbt_t *rbt, const dns_name_t *name, void *data) {
    REQUIRE(data != nullptr);
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = dns_rbt_addnode(rbt, name, &node);
    if (result == OMU_R_SUCCESS ||
        (result == OMU_R_EXISTS && node->data.load(std::memory_order_relaxed) == nullptr)) {
        node->data.store(data, std::memory_order_release);
        result = OMU_R_SUCCESS;
    }
    return result;
}

// ---- Finding ----

omu_result_t dns_rbt_findnode(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname,
                              dns_rbtnode_t **node, dns_rbtnodechain_t *chain, unsigned int options,
                              dns_rbtfindcallback_t callback, void *callback_arg) {
    return dns__rbt_findnodebelow(rbt, name, foundname, node, chain, options, callback,
                                  callback_arg, nullptr);
}

namespace {

// The search of dns__rbt_findnodebelow, from the top or, given `start`,
// from a node on the way down (compiled into each of the two, so that the
// search from the top keeps its own code).
[[gnu::always_inline]] inline omu_result_t findbelow(
    dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname, dns_rbtnode_t **node,
    dns_rbtnodechain_t *chain, unsigned int options, dns_rbtfindcallback_t callback,
    void *callback_arg, bool *nothingbelow, const dns__rbtstart *start) {
    if (nothingbelow != nullptr) *nothingbelow = false;
    REQUIRE(DNS_RBT_VALID(rbt));
    REQUIRE(DNS_NAME_VALID(name) && (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
    REQUIRE(node != nullptr && *node == nullptr);
    REQUIRE((options & (DNS_RBTFIND_SKIPEXACT | DNS_RBTFIND_SKIPPREDECESSOR)) !=
            (DNS_RBTFIND_SKIPEXACT | DNS_RBTFIND_SKIPPREDECESSOR));
    REQUIRE(foundname == nullptr || foundname->buffer != nullptr);

    dns_rbtnodechain_t localchain;
    if (chain == nullptr) {
        options |= DNS_RBTFIND_SKIPPREDECESSOR;
        chain = &localchain;
        quickinit(chain);
    } else {
        dns_rbtnodechain_reset(chain);
    }
    if (rbt->root == nullptr) return OMU_R_NOTFOUND;
    const bool allowempty = (options & DNS_RBTFIND_ALLOWEMPTY) != 0;

    // A name spelt as the tree's only top-level node (a zone's own name,
    // asked for the SOA of every negative answer) is that node, as the
    // walk below would find it on its first level: no suffix hashed, no
    // level searched. The walk calls no callback for the node it ends on.
    dns_rbtnode_t *top = rbt->root;
    if (start == nullptr && top->left == nullptr && top->right == nullptr &&
        top->namelen == name->length && !rbt->generalsearch &&
        dns__name_sameletters(dns__rbtnode_name(top), name->ndata, name->length)) {
        chain->end = top;
        if ((options & DNS_RBTFIND_SKIPEXACT) != 0 ||
            (top->data.load(std::memory_order_relaxed) == nullptr && !allowempty))
            return OMU_R_NOTFOUND;
        chain->level_matches = chain->level_count;
        if (foundname != nullptr) {
            omu_result_t result = topname(top, foundname);
            if (result != OMU_R_SUCCESS) return result;
        }
        *node = top;
        return OMU_R_SUCCESS;
    }

    // The suffixes' hashes are needed from the first level of more than
    // one node on, which is probed by them; the levels of one node above it
    // (a zone's own name) are settled by their letters. Each node holds the
    // hash of its whole name, which is that of the suffix the walk has
    // matched down to it, so the hashes start from the last node matched
    // and the labels above it are never hashed. The general search hashes
    // every suffix first, as the tests' reference.
    labelmap map = start != nullptr && start->offsets != nullptr ? labelmap(name, start->offsets)
                                                                 : labelmap(name);
    bool hashed = false;
    // Whether every level passed so far matched the name byte for byte (not
    // only letter for letter): then the found name is a suffix of the name,
    // copied whole rather than built from the nodes. The general search
    // builds it from the nodes, as the tests' reference.
    bool samebytes = !rbt->generalsearch && (start == nullptr || start->samebytes);
    auto sameletters = [&samebytes](const unsigned char *a, const unsigned char *b,
                                    unsigned int n) {
        if (dns__name_samebytes(a, b, n)) return true;
        if (!dns__name_sameletters(a, b, n)) return false;
        samebytes = false;
        return true;
    };
    auto hashfrom = [&](unsigned int from, omu_uint32_t h) {
        // One label below the last node matched (a name just below the
        // zone's) with eight of the name's bytes after it is hashed here in
        // place: the call, its frame and its loop were half the cost.
        if (from == 1 && map.off[1] + 8u <= name->length)
            map.sh[0] = hashstep(h, name->ndata, hashkey());
        else
            map.hashbelow(from, h);
        // Each level below is searched by probing the bucket of a suffix of
        // the name; those loads do not depend on each other, so start them
        // all now and let their cache misses overlap (a single probe, the
        // most common, follows at once and needs no hint).
        if (from > 1)
            for (unsigned int i = 0; i < from; i++)
                __builtin_prefetch(&rbt->hashtable[dns__rbt_bucket(rbt, map.sh[i])]);
        hashed = true;
    };
    if (rbt->generalsearch) hashfrom(map.labels, 0);

    unsigned int rem = map.labels;
    dns_rbtnode_t *current = rbt->root;  // root of the level searched
    dns_rbtnode_t *up = nullptr;         // the node above that level
    dns_rbtnode_t *lastcompared = nullptr;
    dns_rbtnode_t *found = nullptr;  // partial-match candidate
    unsigned int foundlevel = 0;
    dns_namereln_t rel = dns_namereln_none;
    int order = 0;

    if (start != nullptr) {
        // As the walk leaves the start node: its levels on the chain, the
        // deepest of them that holds data (or any, allowing empty names)
        // the partial match so far, and the level below it next.
        REQUIRE(start->depth > 0 && start->depth <= DNS_RBT_LEVELBLOCK &&
                start->labels < map.labels);
        for (unsigned int i = 0; i < start->depth; i++) chain->levels[i] = start->levels[i];
        chain->level_count = start->depth;
        for (unsigned int i = start->depth; i-- > 0;) {
            dns_rbtnode_t *n = start->levels[i];
            if (n->data.load(std::memory_order_relaxed) != nullptr || allowempty) {
                found = n;
                foundlevel = i;
                break;
            }
        }
        rem -= start->labels;
        up = start->levels[start->depth - 1];
        lastcompared = up;
        rel = dns_namereln_subdomain;
        current = up->down;
    }

    while (current != nullptr) {
        // The node of this level, if any, whose own name is a suffix of the
        // search name. A level of one node (the top level always is) is
        // settled by comparing with it. Otherwise probe the hash table for
        // each suffix length t rather than walk the level's tree: nodes of
        // one level share no trailing label, so at most one can match, and
        // whatever a comparison with the level's root would match the
        // probe finds too.
        dns_rbtnode_t *hit = nullptr;
        unsigned int t = 0;
        if (current->left != nullptr || current->right != nullptr) {
            if (!hashed) hashfrom(rem, up != nullptr ? up->hashval : 0);
            while (hit == nullptr && t < rem) {
                t++;
                omu_uint32_t h = map.sh[rem - t];
                unsigned int bytes = map.bytes(rem - t, t);
                const unsigned char *want = name->ndata + map.off[rem - t];
                auto matches = [&](dns_rbtnode_t *n) {
                    return n->hashval == h && n->uppernode == up && n->offsetlen == t &&
                           n->namelen == bytes && sameletters(dns__rbtnode_name(n), want, bytes);
                };
                for (dns_rbtnode_t *n = rbt->hashtable[dns__rbt_bucket(rbt, h)]; n != nullptr;
                     n = n->hashnext) {
                    if (matches(n)) {
                        hit = n;
                        break;
                    }
                }
                // Nodes of a bulk load not yet in their buckets.
                if (hit == nullptr && rbt->npending != 0)
                    for (dns_rbtnode_t *n : rbt->pending)
                        if (n != nullptr && matches(n)) {
                            hit = n;
                            break;
                        }
            }
        } else if (current->offsetlen <= rem) {
            // A level of one node (the zone's name on the top level): its
            // own name is the suffix of that many labels when the suffix's
            // length and letters agree (and its hash, once known), as a
            // probe would find it; cheaper than comparing label by label
            // from the root.
            unsigned int k = current->offsetlen;
            unsigned int bytes = map.bytes(rem - k, k);
            if (current->namelen == bytes && (!hashed || current->hashval == map.sh[rem - k]) &&
                sameletters(dns__rbtnode_name(current), name->ndata + map.off[rem - k], bytes)) {
                hit = current;
                t = k;
            }
        }

        unsigned int common;
        if (hit != nullptr) {
            current = hit;
            lastcompared = hit;
            common = t;
            rel = t == rem ? dns_namereln_equal : dns_namereln_subdomain;
        } else {
            // The level's only node, or nothing on the level matches: the
            // relation to the level's root also positions the chain on the
            // predecessor.
            rel = levelcompare(map, rem, current, &order, &common);
            lastcompared = current;
            // A node matched this way was compared letter by letter.
            if (rel == dns_namereln_subdomain || rel == dns_namereln_equal) samebytes = false;
        }

        if (rel != dns_namereln_subdomain) break;  // equal, contains, common ancestor, none

        rem -= common;
        if (current->data.load(std::memory_order_relaxed) != nullptr || allowempty) {
            found = current;
            foundlevel = chain->level_count;
        }
        addlevel(chain, current);

        if (callback != nullptr && current->find_callback) {
            omu_result_t called = (options & DNS__RBTFIND_NOCALLBACKNAME) != 0
                                      ? callback(current, nullptr, callback_arg)
                                      : callwithname(callback, callback_arg, chain, current);
            if (called != DNS_R_CONTINUE) {
                // Stop here as though nothing lay below.
                current = nullptr;
                break;
            }
        }
        up = current;
        current = current->down;
    }

    bool stoppedonnode = current != nullptr && rel == dns_namereln_equal;
    if (stoppedonnode && (options & DNS_RBTFIND_SKIPEXACT) == 0 &&
        (current->data.load(std::memory_order_relaxed) != nullptr || allowempty)) {
        chain->end = current;
        chain->level_matches = chain->level_count;
        if (foundname != nullptr) {
            omu_result_t result = samebytes ? suffixname(map, 0, foundname)
                                            : chainname(chain, foundname, true);
            if (result != OMU_R_SUCCESS) return result;
        }
        *node = current;
        return OMU_R_SUCCESS;
    }

    omu_result_t result;
    if (found != nullptr) {
        chain->level_matches = foundlevel;
        if (foundname != nullptr) {
            // Sets every field and the buffer, or resets the name itself.
            if (samebytes) {
                unsigned int labels = 0;
                for (unsigned int i = 0; i <= foundlevel; i++)
                    labels += chain->levels[i]->offsetlen;
                result = suffixname(map, map.labels - labels, foundname);
            } else {
                result = levelsname(chain, nullptr, foundlevel + 1, foundname);
            }
            if (result != OMU_R_SUCCESS) return result;
        }
        *node = found;
        result = DNS_R_PARTIALMATCH;
    } else {
        result = OMU_R_NOTFOUND;
    }

    // Position the chain on the greatest name ordering before the name.
    if (stoppedonnode) {
        chain->end = current;
    } else if ((options & DNS_RBTFIND_SKIPPREDECESSOR) != 0) {
        chain->end = nullptr;
    } else if (rel == dns_namereln_subdomain) {
        // Below a node whose level is empty or was cut off by the callback.
        INSIST(chain->level_count > 0);
        chain->end = chain->levels[--chain->level_count];
    } else {
        dns_rbtnode_t *x = lastcompared;
        if (rel == dns_namereln_none) {
            if (rbt->multibelow == 0 && (options & DNS__RBTFIND_NOPOSITIONIFNOTHINGBELOW) != 0 &&
                x->uppernode != nullptr && nothingbelow != nullptr && !rbt->generalsearch) {
                // Below the top level (x is a node of the level searched)
                // every node's own name is one label, so one sharing the
                // name's last remaining label would be that label, and the
                // probe (or, on a level of one node, the comparison) would
                // have found it: nothing lies below the name, and the
                // caller needs no position.
                *nothingbelow = true;
                chain->end = nullptr;
                return result;
            }
            // The hash probe skipped the ordinary search of the level; do
            // it now to find the neighbour of the name. Nearly every node
            // passed differs from the name in the first letter of its last
            // label, which alone then orders it as the full comparison
            // would (the labels compare from the last, letter by letter):
            // that letter of the name's last remaining label is folded
            // once, and a node is compared in full only when it agrees.
            // Absolute names end in the root label, which has no letter.
            const unsigned char *last = name->ndata + map.off[rem - 1];
            const bool byletter = last[0] != 0 && !rbt->generalsearch;
            const int letter = dns__name_maptolower[last[byletter ? 1 : 0]];
            for (;;) {
                dns_rbtnode_t *child = order < 0 ? x->left : x->right;
                if (child == nullptr) break;
                x = child;
                if (byletter) {
                    const unsigned char *nl =
                        dns__rbtnode_name(x) + dns__rbtnode_offsets(x)[x->offsetlen - 1];
                    if (nl[0] != 0) {
                        int d = letter - static_cast<int>(dns__name_maptolower[nl[1]]);
                        if (d != 0) {
                            order = d;
                            continue;
                        }
                    }
                }
                unsigned int common = 0;
                rel = levelcompare(map, rem, x, &order, &common);
                if (rel != dns_namereln_none) break;
            }
            // Nodes of one level share no last label, so the one that
            // shares the name's (the only place a name below it could
            // hang) orders right after the name and lies on the search's
            // path. None met: no name of the tree lies below the name.
            if (rel == dns_namereln_none && nothingbelow != nullptr && !rbt->generalsearch)
                *nothingbelow = true;
        }
        if (order > 0) {
            if (x->down != nullptr) {
                addlevel(chain, x);
                movetolast(chain, x->down);
            } else {
                chain->end = x;
            }
        } else {
            chain->end = x;
            omu_result_t r = dns_rbtnodechain_prev(chain, nullptr, nullptr);
            if (r == OMU_R_NOMORE) dns_rbtnodechain_reset(chain);
        }
    }
    return result;
}

}  // namespace

omu_result_t dns__rbt_findnodebelow(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname,
                                    dns_rbtnode_t **node, dns_rbtnodechain_t *chain,
                                    unsigned int options, dns_rbtfindcallback_t callback,
                                    void *callback_arg, bool *nothingbelow) {
    return findbelow(rbt, name, foundname, node, chain, options, callback, callback_arg,
                     nothingbelow, nullptr);
}

omu_result_t dns__rbt_findnodefrom(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname,
                                   dns_rbtnode_t **node, dns_rbtnodechain_t *chain,
                                   unsigned int options, dns_rbtfindcallback_t callback,
                                   void *callback_arg, bool *nothingbelow,
                                   const dns__rbtstart &start) {
    REQUIRE(chain != nullptr);
    return findbelow(rbt, name, foundname, node, chain, options, callback, callback_arg,
                     nothingbelow, &start);
}

omu_result_t dns_rbt_findname(dns_rbt_t *rbt, const dns_name_t *name, unsigned int options,
                              dns_name_t *foundname, void **data) {
    REQUIRE(data != nullptr && *data == nullptr);
    dns_rbtnode_t *node = nullptr;
    omu_result_t result =
        dns_rbt_findnode(rbt, name, foundname, &node, nullptr, options, nullptr, nullptr);
    void *d = node != nullptr ? node->data.load(std::memory_order_acquire) : nullptr;
    if (node != nullptr && (d != nullptr || (options & DNS_RBTFIND_ALLOWEMPTY) != 0))
        *data = d;
    else
        result = OMU_R_NOTFOUND;
    return result;
}

// ---- Deleting ----

omu_result_t dns_rbt_deletename(dns_rbt_t *rbt, const dns_name_t *name, omu_boolean_t recurse) {
    REQUIRE(DNS_RBT_VALID(rbt));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = dns_rbt_findnode(rbt, name, nullptr, &node, nullptr, 0, nullptr, nullptr);
    if (result == OMU_R_SUCCESS) {
        if (node->data.load(std::memory_order_relaxed) != nullptr)
            result = dns_rbt_deletenode(rbt, node, recurse);
        else
            result = OMU_R_NOTFOUND;
    } else if (result == DNS_R_PARTIALMATCH) {
        result = OMU_R_NOTFOUND;
    }
    return result;
}

omu_result_t dns_rbt_deletenode(dns_rbt_t *rbt, dns_rbtnode_t *node, omu_boolean_t recurse) {
    REQUIRE(DNS_RBT_VALID(rbt));
    REQUIRE(node != nullptr);

    // Whatever deletes is no bulk load: nodes added later are its own.
    flushpending(rbt);
    rbt->bulk = false;
    if (node->down != nullptr) {
        if (!recurse) {
            dropdata(rbt, node);
            return OMU_R_SUCCESS;
        }
        deletetree(rbt, node->down);
        node->down = nullptr;
    }
    clearhints(rbt);
    deletefromlevel(node, levelroot(rbt, node));
    dropdata(rbt, node);
    unhashnode(rbt, node);
    INSIST(node->references.load(std::memory_order_relaxed) == 0);
    takenout(rbt, node);
    if (rbt->node_retire != nullptr)
        rbt->node_retire(node, rbt->retire_arg);
    else
        freenode(rbt, node);
    rbt->nodecount--;
    return OMU_R_SUCCESS;
}

// ---- Names of nodes ----

void dns_rbt_namefromnode(dns_rbtnode_t *node, dns_name_t *name) {
    REQUIRE(node != nullptr);
    REQUIRE(DNS_NAME_VALID(name) && name->offsets == nullptr);
    nodename(node, name);
}

omu_result_t dns_rbt_fullnamefromnode(dns_rbtnode_t *node, dns_name_t *name) {
    REQUIRE(node != nullptr);
    REQUIRE(DNS_NAME_VALID(name) && name->buffer != nullptr);
    dns_name_reset(name);
    dns_name_t part;
    dns_name_init(&part, nullptr);
    do {
        INSIST(node != nullptr);
        nodename(node, &part);
        omu_result_t result = dns_name_concatenate(name, &part, name, nullptr);
        if (result != OMU_R_SUCCESS) return result;
        node = node->uppernode;
    } while (!dns_name_isabsolute(name));
    return OMU_R_SUCCESS;
}

char *dns_rbt_formatnodename(dns_rbtnode_t *node, char *printname, unsigned int size) {
    REQUIRE(node != nullptr && printname != nullptr && size > 0);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    omu_result_t result = dns_rbt_fullnamefromnode(node, name);
    if (result == OMU_R_SUCCESS)
        dns_name_format(name, printname, size);
    else
        snprintf(printname, size, "<error building name: %s>", dns_result_totext(result));
    return printname;
}

// ---- Printing ----

namespace {

void printownname(dns_rbtnode_t *node) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_t name;
    dns_name_init(&name, nullptr);
    nodename(node, &name);
    dns_name_format(&name, buf, sizeof(buf));
    printf("%s", buf);
}

void indent(int depth) {
    for (int i = 0; i < depth; i++) putchar('\t');
}

void printtree(dns_rbtnode_t *root, dns_rbtnode_t *parent, int depth) {
    indent(depth);
    if (root == nullptr) {
        printf("NULL\n");
        return;
    }
    printownname(root);
    printf(" (%s", root->color == DNS_RBT_RED ? "RED" : "black");
    if (parent != nullptr) {
        printf(" from ");
        printownname(parent);
    }
    bool bad =
        (!root->is_root && root->parent != parent) ||
        (root->is_root && depth > 0 && root->parent != nullptr && root->parent->down != root);
    if (bad) {
        printf(" (BAD parent pointer! -> ");
        if (root->parent != nullptr)
            printownname(root->parent);
        else
            printf("NULL");
        printf(")");
    }
    printf(")\n");
    depth++;
    if (root->down != nullptr) {
        indent(depth);
        printf("++ BEG down from ");
        printownname(root);
        printf("\n");
        printtree(root->down, nullptr, depth);
        indent(depth);
        printf("-- END down from ");
        printownname(root);
        printf("\n");
    }
    if (isred(root) && isred(root->left)) printf("** Red/Red color violation on left\n");
    printtree(root->left, root, depth);
    if (isred(root) && isred(root->right)) printf("** Red/Red color violation on right\n");
    printtree(root->right, root, depth);
}

}  // namespace

void dns_rbt_printall(dns_rbt_t *rbt) {
    REQUIRE(DNS_RBT_VALID(rbt));
    printtree(rbt->root, nullptr, 0);
}

// ---- Node chains ----

void dns_rbtnodechain_init(dns_rbtnodechain_t *chain, omu_mem_t *mctx) {
    REQUIRE(chain != nullptr);
    chain->mctx = mctx;
    chain->end = nullptr;
    chain->level_count = 0;
    chain->level_matches = 0;
    // `levels` is read only below `level_count`: it needs no clearing, and
    // every lookup starts a chain.
    chain->magic = DNS_RBTNODECHAIN_MAGIC;
}

void dns_rbtnodechain_reset(dns_rbtnodechain_t *chain) {
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain));
    chain->end = nullptr;
    chain->level_count = 0;
    chain->level_matches = 0;
}

void dns_rbtnodechain_invalidate(dns_rbtnodechain_t *chain) {
    dns_rbtnodechain_reset(chain);
    chain->magic = 0;
}

omu_result_t dns_rbtnodechain_current(dns_rbtnodechain_t *chain, dns_name_t *name,
                                      dns_name_t *origin, dns_rbtnode_t **node) {
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain));
    if (node != nullptr) *node = chain->end;
    if (chain->end == nullptr) return OMU_R_NOTFOUND;

    omu_result_t result = OMU_R_SUCCESS;
    if (name != nullptr) {
        dns_name_t view;
        dns_name_init(&view, nullptr);
        nodename(chain->end, &view);
        if (chain->level_count == 0) {
            // A top-level name comes relative to the root.
            INSIST((view.attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
            view.labels--;
            view.length--;
            view.attributes &= ~DNS_NAMEATTR_ABSOLUTE;
        }
        result = givename(&view, name);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (origin != nullptr) {
        if (chain->level_count > 0)
            result = chainname(chain, origin, false);
        else
            result = dns_name_copy(dns_rootname, origin, nullptr);
    }
    return result;
}

omu_result_t dns_rbtnodechain_first(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, dns_name_t *name,
                                    dns_name_t *origin) {
    REQUIRE(DNS_RBT_VALID(rbt));
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain));
    dns_rbtnodechain_reset(chain);
    if (rbt->root == nullptr) return OMU_R_NOTFOUND;
    chain->end = rbt->root;
    omu_result_t result = dns_rbtnodechain_current(chain, name, origin, nullptr);
    return result == OMU_R_SUCCESS ? DNS_R_NEWORIGIN : result;
}

omu_result_t dns_rbtnodechain_last(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, dns_name_t *name,
                                   dns_name_t *origin) {
    REQUIRE(DNS_RBT_VALID(rbt));
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain));
    dns_rbtnodechain_reset(chain);
    if (rbt->root == nullptr) return OMU_R_NOTFOUND;
    movetolast(chain, rbt->root);
    omu_result_t result = dns_rbtnodechain_current(chain, name, origin, nullptr);
    return result == OMU_R_SUCCESS ? DNS_R_NEWORIGIN : result;
}

omu_result_t dns_rbtnodechain_next(dns_rbtnodechain_t *chain, dns_name_t *name,
                                   dns_name_t *origin) {
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain) && chain->end != nullptr);

    dns_rbtnode_t *current = chain->end;
    dns_rbtnode_t *successor = nullptr;
    bool neworigin = false;

    if (current->down != nullptr) {
        // Going below the root name keeps the origin ".".
        if (chain->level_count > 0 || current->offsetlen > 1) neworigin = true;
        addlevel(chain, current);
        successor = leftmost(current->down);
    } else if (current->right != nullptr) {
        successor = leftmost(current->right);
    } else {
        for (;;) {
            while (!current->is_root) {
                dns_rbtnode_t *previous = current;
                current = current->parent;
                if (current->left == previous) {
                    successor = current;
                    break;
                }
            }
            if (successor != nullptr || chain->level_count == 0) break;
            // Done with this level: back to the node above it, whose own
            // successor comes next.
            current = chain->levels[--chain->level_count];
            neworigin = true;
            if (current->right != nullptr) {
                successor = leftmost(current->right);
                break;
            }
        }
    }
    if (successor == nullptr) return OMU_R_NOMORE;

    chain->end = successor;
    if (name != nullptr) {
        omu_result_t result = giveownname(successor, name);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (!neworigin) return OMU_R_SUCCESS;
    if (origin != nullptr) {
        omu_result_t result = chainname(chain, origin, false);
        if (result != OMU_R_SUCCESS) return result;
    }
    return DNS_R_NEWORIGIN;
}

omu_result_t dns_rbtnodechain_prev(dns_rbtnodechain_t *chain, dns_name_t *name,
                                   dns_name_t *origin) {
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain) && chain->end != nullptr);

    dns_rbtnode_t *current = chain->end;
    dns_rbtnode_t *predecessor = nullptr;
    bool neworigin = false;

    if (current->left != nullptr) {
        predecessor = rightmost(current->left);
    } else {
        while (!current->is_root) {
            dns_rbtnode_t *previous = current;
            current = current->parent;
            if (current->right == previous) {
                predecessor = current;
                break;
            }
        }
    }

    if (predecessor != nullptr) {
        // A name with names below it precedes them all: the predecessor is
        // the last name under it.
        if (predecessor->down != nullptr) {
            if (origin != nullptr) neworigin = true;
            while (predecessor->down != nullptr) {
                addlevel(chain, predecessor);
                predecessor = rightmost(predecessor->down);
            }
        }
    } else {
        if (chain->level_count == 0) return OMU_R_NOMORE;
        predecessor = chain->levels[--chain->level_count];
        if (origin != nullptr && (chain->level_count > 0 || predecessor->offsetlen > 1))
            neworigin = true;
    }

    chain->end = predecessor;
    if (neworigin) {
        omu_result_t result = dns_rbtnodechain_current(chain, name, origin, nullptr);
        return result == OMU_R_SUCCESS ? DNS_R_NEWORIGIN : result;
    }
    return dns_rbtnodechain_current(chain, name, nullptr, nullptr);
}

omu_result_t dns_rbtnodechain_down(dns_rbtnodechain_t *chain, dns_name_t *name,
                                   dns_name_t *origin) {
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain) && chain->end != nullptr);
    dns_rbtnode_t *current = chain->end;
    if (current->down == nullptr) return OMU_R_NOMORE;

    bool neworigin = chain->level_count > 0 || current->offsetlen > 1;
    addlevel(chain, current);
    chain->end = leftmost(current->down);
    if (name != nullptr) {
        omu_result_t result = giveownname(chain->end, name);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (!neworigin) return OMU_R_SUCCESS;
    if (origin != nullptr) {
        omu_result_t result = chainname(chain, origin, false);
        if (result != OMU_R_SUCCESS) return result;
    }
    return DNS_R_NEWORIGIN;
}

omu_result_t dns_rbtnodechain_nextflat(dns_rbtnodechain_t *chain, dns_name_t *name) {
    REQUIRE(DNS_RBTNODECHAIN_VALID(chain) && chain->end != nullptr);
    dns_rbtnode_t *successor = levelsuccessor(chain->end);
    if (successor == nullptr) return OMU_R_NOMORE;
    chain->end = successor;
    if (name != nullptr) return giveownname(successor, name);
    return OMU_R_SUCCESS;
}
