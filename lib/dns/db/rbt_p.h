// The insides of the tree of names that only the library's own files see:
// the tree object, the storage laid out after each node, and the name hash
// the hash table is keyed by.
#pragma once

#include <dns/rbt.h>

struct dns_rbt {
    unsigned int magic;             // DNS_RBT_MAGIC while valid
    omu_mem_t *mctx;                // context of the nodes and the table (not attached)
    dns_rbtnode_t *root;            // root of the top level, or null when empty
    dns_rbtdeleter_t data_deleter;  // called with each data the tree drops, or null
    void *deleter_arg;              // its second argument
    unsigned int nodecount;         // nodes in the tree
    unsigned int hashsize;          // buckets: 64, times 3 at each growth
    unsigned int growth_load;       // names per bucket that make the table grow (3 by default)
    dns_rbtnode_t **hashtable;      // bucket heads, chained through hashnext
    omu_uint64_t hashmod;           // reciprocal of hashsize for dns__rbt_bucket
    // When set, a node taken out by dns_rbt_deletenode is handed to this
    // function instead of being freed: the owner frees it later with
    // dns__rbt_freenode, once no reader that found it can still use it.
    void (*node_retire)(dns_rbtnode_t *node, void *arg);
    void *retire_arg;  // its second argument
    // The node added or met last by dns_rbt_addnode when it holds a single
    // label of its own, with its absolute name; null after any deletion. A
    // bulk load in order adds most names right after it on its level,
    // which is checked and done without a search from the top.
    dns_rbtnode_t *hint;
    unsigned int hintlen;     // bytes of hintname
    unsigned int hintlabels;  // labels of hintname
    unsigned char hintname[DNS_NAME_MAXWIRE];
    // The last few such nodes: a zone file that interleaves several
    // sequences of names on one level (h1, m1, h2, m2 ...) adds each next
    // to one of them. Null entries are unused; all cleared with the hint.
    dns_rbtnode_t *recent[4];
    unsigned int recentnext;  // entry the next node goes to
    // The last node (in order) of a few levels, keyed by the node above
    // the level (null: the top level); an entry with a null node is
    // unused. A load in order appends at the end of a level, where finding
    // that no successor exists would otherwise climb the level's whole
    // right spine. Kept right by every add; all cleared with the hint.
    struct {
        dns_rbtnode_t *up;
        dns_rbtnode_t *node;
    } lastof[4];
    unsigned int lastnext;  // entry the next level goes to
    // During a bulk load nodes are carved, one after the other, from large
    // blocks instead of being allocated one by one: a load touches fewer
    // pages and destroying the tree frees blocks rather than every node.
    // A carved node taken out later is left where it is until the tree
    // goes (the blocks stay counted in the memory context), so only the
    // nodes of a load are carved, never those of later updates.
    bool bulk;                        // nodes added now are carved
    unsigned char *carve;             // free space of the newest block
    size_t carveleft;                 // bytes left there
    struct dns__rbtblock *blocks;     // every block, newest first
    // While no carved node was taken out and the nodes not carved (made
    // before the load, as a database's origin is) are few and remembered,
    // destroying the tree goes through the blocks in the order they were
    // filled rather than walking the tree, and then the few.
    dns_rbtnode_t *loosenodes[8];     // the first of them still in the tree, or null
    bool looselost;                   // more were made than loosenodes holds
    unsigned int deadcarved;          // carved nodes taken out of it
    struct dns__rbtblock *scan;       // block the destruction is in, or null
    // During a bulk load a new node enters its hash bucket only some adds
    // later: the bucket, far away in a large table, is fetched meanwhile
    // instead of stalling each add. Finds look here too; any other use of
    // the table, a deletion and the end of the bulk load empty it first.
    dns_rbtnode_t *pending[16];  // nodes not yet in their buckets, or null
    unsigned int pendnext;       // entry the next node goes to
    unsigned int npending;       // non-null entries
    // Set (by tests) to search every name by the level walk, without the
    // short cut for the name of the lone top-level node.
    bool generalsearch = false;
    // Nodes below the top level whose own names have more than one label
    // (never fewer than there are: a node made and freed without entering
    // the tree may leave it too high). While there are none, a node of a
    // level shares the last label of a searched name only when it is that
    // label, which the hash probe finds; so a miss the probe and the
    // level's root settle has nothing below it, without the walk through
    // the level that would otherwise tell it. Changed under the tree's
    // write lock, read under its read lock, as the tree's shape is.
    unsigned int multibelow = 0;
};

// A block nodes are carved from; the nodes follow the header.
struct dns__rbtblock {
    dns__rbtblock *next;  // the block before it
    size_t size;          // bytes of the whole block
    size_t used;          // bytes up to the end of its last node, once full
    size_t scanned;       // bytes up to the next node a destruction drops
};

// Grows the name table, before a bulk load, to at least `buckets` buckets
// (in the steps growth takes); never shrinks it. A load large enough
// carves its nodes from blocks until dns__rbt_endbulk.
void dns__rbt_reserve(dns_rbt_t *rbt, omu_uint64_t buckets);
// Makes the name table grow once it holds `perbucket` (at least 1) names
// per bucket instead of 3, growing it now if it already does: shorter
// chains for a tree that is searched far more often than it is added to
// (a cache), at a pointer or two more per name.
void dns__rbt_setgrowthload(dns_rbt_t *rbt, unsigned int perbucket);
// Ends a bulk load begun by dns__rbt_reserve: nodes added from now on are
// allocated one by one again. Harmless on any tree.
void dns__rbt_endbulk(dns_rbt_t *rbt);

// An option of dns_rbt_findnode for the library's own callers whose
// callback reads no name: the callback is given a null name, and the name
// of each node it is called at (the levels' labels copied together) is
// not built. Outside the public options' bits.
inline constexpr unsigned int DNS__RBTFIND_NOCALLBACKNAME = 0x10000;

// An option of dns__rbtfindnodebelow for callers that use the chain's
// position only when something may lie below the name: when a miss is
// seen to have nothing below it without walking the level (see
// multibelow), the chain keeps its levels but is left on no node (end
// null), as with DNS_RBTFIND_SKIPPREDECESSOR.
inline constexpr unsigned int DNS__RBTFIND_NOPOSITIONIFNOTHINGBELOW = 0x20000;

// dns_rbt_findnode, telling too, on a miss that ends on a level none of
// whose nodes shares the last remaining label of the name, that no name of
// the tree lies below the one searched (*nothingbelow true; false when
// that is not known).
omu_result_t dns__rbt_findnodebelow(dns_rbt_t *rbt, const dns_name_t *name,
                                    dns_name_t *foundname, dns_rbtnode_t **node,
                                    dns_rbtnodechain_t *chain, unsigned int options,
                                    dns_rbtfindcallback_t callback, void *callback_arg,
                                    bool *nothingbelow);

// Where dns__rbt_findnodefrom takes up a search: the chain's levels from
// the top down to a node the caller already found on the way to the name
// (its callback already run there), and the labels of that node's full
// name.
struct dns__rbtstart {
    dns_rbtnode_t *const *levels;  // levels[depth - 1] is the node
    unsigned int depth;            // 1 .. DNS_RBT_LEVELBLOCK
    unsigned int labels;           // labels of the node's full name; fewer than the name's
    bool samebytes;                // the name's last `labels` labels are the levels' bytes
    // The name's label offsets and its length after them (labels + 1
    // entries) in a buffer of DNS__RBTSTART_OFFSETS bytes, as the caller
    // read them from the name's bytes while checking that it lies below
    // the node; nullptr to have the search read them itself.
    const unsigned char *offsets = nullptr;
};
// The size of dns__rbtstart's offsets buffer: room for every label, the
// length, and a last eight-byte word read or written whole.
constexpr unsigned int DNS__RBTSTART_OFFSETS = DNS_NAME_MAXLABELS + 1 + 8;

// dns__rbt_findnodebelow for a name below the node `start` names, as
// though the walk had come down to that node: same results, found name,
// node and chain. The caller vouches that the levels are the path to the
// node in the tree as it is now and that the name lies below it.
omu_result_t dns__rbt_findnodefrom(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname,
                                   dns_rbtnode_t **node, dns_rbtnodechain_t *chain,
                                   unsigned int options, dns_rbtfindcallback_t callback,
                                   void *callback_arg, bool *nothingbelow,
                                   const dns__rbtstart &start);

// Whether dns_rbt_findnode may answer a search for the name of the tree's
// top-level node by its short cut (the default) or must walk as for any
// other name, and whether a miss may tell that nothing lies below the
// name; the tests compare the two.
inline void dns__rbt_setgeneralsearch(dns_rbt_t *rbt, bool general) {
    rbt->generalsearch = general;
}

// Frees a node handed to a tree's node_retire function.
void dns__rbt_freenode(omu_mem_t *mctx, dns_rbtnode_t *node);
// The bytes a node's allocation takes.
size_t dns__rbt_nodesize(dns_rbtnode_t *node);

// value modulo size without a division, given mod = dns__rbt_hashmod(size)
// (exact for all 32-bit values: Lemire, Kaser and Kurz, "Faster remainder
// by direct computation").
inline unsigned int dns__rbt_fastmod(omu_uint64_t mod, omu_uint32_t value, unsigned int size) {
    omu_uint64_t low = mod * value;
    return static_cast<unsigned int>((static_cast<unsigned __int128>(low) * size) >> 64);
}
// hashval modulo hashsize.
inline unsigned int dns__rbt_bucket(const dns_rbt_t *rbt, omu_uint32_t hashval) {
    return dns__rbt_fastmod(rbt->hashmod, hashval, rbt->hashsize);
}
inline omu_uint64_t dns__rbt_hashmod(unsigned int size) {
    return ~omu_uint64_t(0) / size + 1;
}

// The name area, the label-count byte and the offsets that follow a node in
// its allocation. The byte holds the labels less one (at most 127): its
// high bit marks a node carved from a block.
inline constexpr unsigned char DNS__RBT_CARVED = 0x80;
inline unsigned char *dns__rbtnode_name(dns_rbtnode_t *node) {
    return reinterpret_cast<unsigned char *>(node + 1);
}
inline unsigned char *dns__rbtnode_offsets(dns_rbtnode_t *node) {
    return dns__rbtnode_name(node) + node->oldnamelen + 1;
}

// The hash of an absolute name that node hashvals hold: case-insensitive
// and built label by label from the root, so that the hash of every suffix
// of a name falls out of one pass over it.
omu_uint32_t dns__rbt_hashname(const dns_name_t *name);
