// Zone lookup in the tree database: finding or creating a name's node, and
// the full lookup of a name and type in one version, which tells data,
// aliases, referrals, glue, wildcard expansions, empty non-terminals and
// nonexistent names apart and hands over the records that prove the case.
#include <dns/log.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/buffer.h>

#include <cstring>
#include <iterator>

#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "name/name_p.h"

namespace dns__rbtdb {

namespace {

// Marks a found name that is the result of wildcard expansion.
inline constexpr unsigned int NAMEATTR_WILDCARD = 0x2000;

struct search {
    rbtdb *db;
    version *rbtversion;
    serial_t serial;
    unsigned int options;
    dns_rbtnodechain_t chain;
    bool copy_name;
    // The cut's name when copy_name is set: as the nodes of the levels
    // down to the cut (cutdepth of them) while few enough, else copied
    // into zonecut_name (cutdepth 0). Most lookups past a cut find their
    // glue and never need the name, so it is built only when asked for.
    // cutpath is cutlevels, or the memo's levels when the lookup took up
    // the search at the noted cut: nothing later in that lookup notes a
    // cut (its callback returns at once when a cut is already set).
    dns_rbtnode_t *cutlevels[8];
    dns_rbtnode_t *const *cutpath;
    unsigned int cutdepth;
    bool wild;
    dns_rbtnode_t *zonecut;
    rdatasetheader *zonecut_rdataset;
    rdatasetheader *zonecut_sigrdataset;
    dns_fixedname_t zonecut_name;
    omu_stdtime_t now;
};

// The last zone cut a lookup of this thread met on its way down, and what
// the callback found there: a referral's lookups of the servers' addresses
// below the cut, and further questions below the same delegation, take up
// the search at the cut instead of coming down to it again. It holds for
// one database (by its unique number), one tree generation (no node added
// or taken out since) and one committed serial (whose records no longer
// change; a load, which writes its version in place, uses no memo): then
// every node above the cut, its callback and the cut's records are as
// they were. Thread-local, so that lookups write no shared line.
struct cutmemo {
    const rbtdb *db = nullptr;
    omu_uint64_t uid = 0;
    omu_uint64_t generation = 0;
    serial_t serial = 0;
    dns_rbtnode_t *levels[8];  // levels[depth - 1] is the cut
    unsigned int depth = 0;
    unsigned int labels = 0;          // labels of the cut's full name
    unsigned int length = 0;          // its bytes
    rdatasetheader *found = nullptr;  // as the callback set them at the cut
    rdatasetheader *foundsig = nullptr;
    unsigned char name[DNS_NAME_MAXWIRE];  // the cut's full name
    // Its label offsets and its length after them, zero past that: a name
    // below the cut has the same shifted by where the cut's labels start.
    unsigned char off[DNS__RBTSTART_OFFSETS];
    // Names below the cut whose tree search (taken up at the cut, glue
    // allowed) ended on a node, spelt as the tree spells them: the same
    // search, in the same tree, ends on the same node with the same found
    // name. Emptied whenever another cut or state is noted. Each keeps its
    // label offsets, so that asking it again reads nothing of the name but
    // its bytes, compared with these. Name and offsets share the room of
    // a name of the longest kind, so that the memo (and the other
    // per-thread data laid out after it) keeps its size: a name of more
    // labels or bytes than an entry holds is not kept and takes the search.
    // Each also keeps the answer of its last lookup that handed out a
    // set (type, options, the sets chosen and the result): in the same
    // committed version the node's sets visible to it are the same, so a
    // lookup asking the same again takes them without walking the node's
    // list. The room for these comes out of the name's.
    static constexpr unsigned int KEPT_LABELS = 16;
    static constexpr unsigned int KEPT_BYTES = DNS_NAME_MAXWIRE - KEPT_LABELS - 24;
    struct below {
        dns_rbtnode_t *node;
        rdatasetheader *found;  // null: no answer kept
        rdatasetheader *foundsig;
        unsigned int options;
        omu_result_t result;
        dns_rdatatype_t type;
        unsigned char length;
        unsigned char name[KEPT_BYTES];
        unsigned char off[KEPT_LABELS];
    };
    below glue[4];
    unsigned int nglue = 0;
    unsigned int nextglue = 0;  // the entry the next one replaces when full
};
thread_local cutmemo lastcut;

// Whether a lookup may use or note the memo: one of a committed version
// in the main tree, outside a load (and not the tests' reference search).
bool memousable(const rbtdb *db, const version *ver, unsigned int options) {
    return (options & DNS_DBFIND_NSEC3TREE) == 0 && !ver->writer &&
           !db->loading.load(std::memory_order_relaxed) && !db->tree->generalsearch;
}
bool memousable(const search *s) {
    return memousable(s->db, s->rbtversion, s->options);
}

// Notes a cut (the deepest of the chain's depth levels) in the memo.
void notecut(search *s, dns_rbtnode_t *const *levels, unsigned int depth, rdatasetheader *found,
             rdatasetheader *foundsig) {
    cutmemo &m = lastcut;
    rbtdb *db = s->db;
    const omu_uint64_t generation = db->tree_generation.load(std::memory_order_relaxed);
    if (m.db == db && m.uid == db->uid && m.generation == generation && m.serial == s->serial &&
        m.depth == depth && m.levels[depth - 1] == levels[depth - 1])
        return;
    unsigned int length = 0, labels = 0;
    for (unsigned int i = 0; i < depth; i++) {
        length += levels[i]->namelen;
        labels += levels[i]->offsetlen;
    }
    if (length > sizeof(m.name)) {
        m.db = nullptr;
        return;
    }
    unsigned int at = 0;
    for (unsigned int i = depth; i-- > 0;) {
        memcpy(m.name + at, dns__rbtnode_name(levels[i]), levels[i]->namelen);
        at += levels[i]->namelen;
    }
    memset(m.off, 0, sizeof(m.off));
    for (unsigned int i = 0, o = 0; i < labels; i++) {
        m.off[i] = static_cast<unsigned char>(o);
        o += m.name[o] + 1u;
    }
    m.off[labels] = static_cast<unsigned char>(length);
    memcpy(m.levels, levels, depth * sizeof(m.levels[0]));
    m.nglue = 0;
    m.nextglue = 0;
    m.depth = depth;
    m.labels = labels;
    m.length = length;
    m.found = found;
    m.foundsig = foundsig;
    m.db = db;
    m.uid = db->uid;
    m.generation = generation;
    m.serial = s->serial;
}

// Whether the memo (noted for this database) holds for this lookup.
bool memoholds(const rbtdb *db, const version *ver, unsigned int options) {
    const cutmemo &m = lastcut;
    return m.uid == db->uid && m.serial == ver->serial &&
           m.generation == db->tree_generation.load(std::memory_order_relaxed) &&
           memousable(db, ver, options);
}

// Whether `name` lies below the memo's cut, when the memo holds for this
// lookup (memoholds); *samebytes tells whether the name spells the
// cut's labels byte for byte as the tree holds them. When it does, off
// (DNS__RBTSTART_OFFSETS bytes) holds the name's label offsets and its
// length after them, for the tree search: the labels above the cut are
// read on the way to the cut's, and the cut's are the memo's shifted.
bool belowcut(const dns_name_t *name, bool *samebytes, unsigned char *off) {
    const cutmemo &m = lastcut;
    if (name->labels <= m.labels || name->length <= m.length) return false;
    // The name's last m.labels labels, found from its first byte.
    const unsigned int above = name->labels - m.labels;
    const unsigned int at = name->length - m.length;
    const unsigned char *nd = name->ndata;
    unsigned int o = 0;
    for (unsigned int i = 0; i < above; i++) {
        off[i] = static_cast<unsigned char>(o);
        o += nd[o] + 1u;
    }
    if (o != at) return false;
    *samebytes = dns__name_samebytes(nd + at, m.name, m.length);
    if (!*samebytes && !dns__name_sameletters(nd + at, m.name, m.length)) return false;
    // The same letters (a case difference never touches a length byte)
    // give the same labels. The memo's offsets, its length after them,
    // shifted eight at a time: each stays within the name's length, so no
    // byte carries into the next.
    const omu_uint64_t shift = at * 0x0101010101010101ull;
    unsigned int i = 0;
    do {
        omu_uint64_t w;
        memcpy(&w, m.off + i, 8);
        w += shift;
        memcpy(off + above + i, &w, 8);
    } while ((i += 8) <= m.labels);
    return true;
}

// Sets name to the memo's cut, into name's buffer: the found name the tree
// search gives a lookup it stops at the cut, which is the cut's name as
// the tree spells it (when the searched name spells it the same, byte for
// byte, its copy of those bytes is the same bytes).
omu_result_t cutname(const cutmemo &m, dns_name_t *name) {
    omu_buffer_t *b = name->buffer;
    if (m.length > b->length) {
        dns_name_reset(name);
        return OMU_R_NOSPACE;
    }
    omu__buffer_clear(b);
    unsigned char *dst = omu_buffer_base(b);
    memcpy(dst, m.name, m.length);
    if (name->offsets != nullptr) memcpy(name->offsets, m.off, m.labels);
    name->ndata = dst;
    name->length = m.length;
    name->labels = m.labels;
    name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    b->used = m.length;
    return OMU_R_SUCCESS;
}

// Eight bytes of a name, as one word.
inline omu_uint64_t word(const unsigned char *p) {
    omu_uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

// The memo's entry for `name` below its cut, when the memo (holding for
// this lookup: memoholds) keeps the name spelt byte for byte as it was
// noted, else null. Such a name lies below the cut and spells
// the cut's labels as the tree does (it was noted only so), so nothing of
// the cut's check is needed: the bytes are compared a word at a time, the
// last word drawn back to end at the name's end so that no load leaves
// either name. Glue names are a few words long; the library's comparison
// cost the lookup its call and the registers it saved around it.
cutmemo::below *keptglue(const dns_name_t *name) {
    cutmemo &m = lastcut;
    const unsigned int length = name->length;
    const unsigned char *nd = name->ndata;
    for (unsigned int i = 0; i < m.nglue; i++) {
        cutmemo::below &e = m.glue[i];
        if (e.length != length) continue;
        if (length < 8) {
            if (memcmp(e.name, nd, length) == 0) return &e;
            continue;
        }
        // Whole words up to the last, which ends at the name's end.
        const unsigned char *a = nd, *b = e.name;
        const unsigned char *const last = nd + length - 8;
        for (; a < last; a += 8, b += 8)
            if (word(a) != word(b)) goto next;
        if (word(last) == word(e.name + length - 8)) return &e;
    next:;
    }
    return nullptr;
}

// Notes that the search taken up at the memo's cut ended on `node` for
// `name`, whose found name was the name itself; off holds its label
// offsets, read from its bytes. Gives the entry, or null when the name is
// too long to keep.
cutmemo::below *noteglue(cutmemo &m, const dns_name_t *name, const unsigned char *off,
                         dns_rbtnode_t *node) {
    if (name->labels > cutmemo::KEPT_LABELS || name->length > cutmemo::KEPT_BYTES) return nullptr;
    cutmemo::below *e;
    if (m.nglue < std::size(m.glue)) {
        e = &m.glue[m.nglue++];
    } else {
        e = &m.glue[m.nextglue];
        m.nextglue = (m.nextglue + 1) % std::size(m.glue);
    }
    e->node = node;
    e->found = nullptr;
    e->length = static_cast<unsigned char>(name->length);
    memcpy(e->name, name->ndata, name->length);
    memcpy(e->off, off, name->labels);
    return e;
}

// Keeps in a kept name's entry the sets and result of its lookup for type
// and options. Out of line: the other lookups' code stays as it was laid
// out, with only the test added.
[[gnu::noinline]] void keepanswer(cutmemo::below *e, dns_rdatatype_t type, unsigned int options,
                                  rdatasetheader *found, rdatasetheader *foundsig,
                                  omu_result_t result) {
    e->found = found;
    e->foundsig = foundsig;
    e->options = options;
    e->type = type;
    e->result = result;
}

// Sets found to a copy of name, whose label offsets and length after them
// are off (read from its bytes), into found's buffer: the found name of a
// search that matched every level byte for byte.
omu_result_t samename(const dns_name_t *name, const unsigned char *off, dns_name_t *found) {
    omu_buffer_t *b = found->buffer;
    if (name->length > b->length) {
        dns_name_reset(found);
        return OMU_R_NOSPACE;
    }
    omu__buffer_clear(b);
    unsigned char *dst = omu_buffer_base(b);
    memmove(dst, name->ndata, name->length);
    if (found->offsets != nullptr) memcpy(found->offsets, off, name->labels);
    found->ndata = dst;
    found->length = name->length;
    found->labels = name->labels;
    found->attributes |= DNS_NAMEATTR_ABSOLUTE;
    b->used = name->length;
    return OMU_R_SUCCESS;
}

inline unsigned int get16(const unsigned char *p) {
    return (p[0] << 8) | p[1];
}

// The short activity test of the wildcard and empty-name walks: one top
// header visible to the serial and neither ignored nor a deletion marker.
bool active_short(rbtdb *db, dns_rbtnode_t *node, serial_t serial) {
    bool active = false;
    rdlock_node(db, node);
    for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next) {
        if (h->serial <= serial &&
            (h->attributes & (HEADER_ATTR_IGNORE | HEADER_ATTR_NONEXISTENT)) == 0) {
            active = true;
            break;
        }
    }
    rdunlock_node(db, node);
    return active;
}

// The absolute name of the node a chain stands on.
omu_result_t chain_fullname(dns_rbtnodechain_t *chain, dns_name_t *target) {
    dns_fixedname_t fname, forigin;
    dns_name_t *name = dns_fixedname_initname(&fname);
    dns_name_t *origin = dns_fixedname_initname(&forigin);
    omu_result_t result = dns_rbtnodechain_current(chain, name, origin, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    return dns_name_concatenate(name, origin, target, nullptr);
}

inline bool moved(omu_result_t r) {
    return r == OMU_R_SUCCESS || r == DNS_R_NEWORIGIN;
}

// Called without a name (the lookup asks for none to be built): the cut's
// name, when it must be copied, is taken from the node itself.
omu_result_t zone_zonecut_callback(dns_rbtnode_t *node, dns_name_t *name, void *arg) {
    OMU_UNUSED(name);
    search *s = static_cast<search *>(arg);
    if (s->zonecut != nullptr) return DNS_R_CONTINUE;
    rbtdb *db = s->db;
    omu_result_t result = DNS_R_CONTINUE;
    rdlock_node(db, node);
    rdatasetheader *ns = nullptr, *dname = nullptr, *sigdname = nullptr;
    for (rdatasetheader *top = node_data(node); top != nullptr; top = top->next) {
        if (top->type != KEY_NS && top->type != KEY_DNAME && top->type != KEY_SIGDNAME) continue;
        rdatasetheader *h = visible_existing(top, s->serial);
        if (h == nullptr) continue;
        if (top->type == KEY_DNAME)
            dname = h;
        else if (top->type == KEY_SIGDNAME)
            sigdname = h;
        else if (node != db->origin_node || is_stub(db))
            ns = h;
    }
    rdatasetheader *found = dname != nullptr ? dname : ns;
    if (found != nullptr) {
        // No node reference: the lookup holds the tree lock until it ends,
        // so the node stays in the tree and the version it reads stays
        // open; a reference is taken only if the node is handed out.
        s->zonecut = node;
        s->zonecut_rdataset = found;
        s->zonecut_sigrdataset = dname != nullptr ? sigdname : nullptr;
        s->wild = false;
        {
            // The tree hands the callback the chain down to the node.
            unsigned int depth = s->chain.level_count;
            if (depth > 0 && depth <= std::size(lastcut.levels) &&
                s->chain.levels[depth - 1] == node && memousable(s))
                notecut(s, s->chain.levels, depth, found, s->zonecut_sigrdataset);
        }
        if ((s->options & DNS_DBFIND_ALLOWGLUE) == 0) {
            result = DNS_R_PARTIALMATCH;
        } else {
            // The tree hands the callback the chain down to the node.
            unsigned int depth = s->chain.level_count;
            if (depth > 0 && depth <= std::size(s->cutlevels) &&
                s->chain.levels[depth - 1] == node) {
                memcpy(s->cutlevels, s->chain.levels, depth * sizeof(s->cutlevels[0]));
                s->cutpath = s->cutlevels;
                s->cutdepth = depth;
            } else {
                // Set up here, the one place it is filled, rather than for
                // every lookup.
                dns_fixedname_init(&s->zonecut_name);
                RUNTIME_CHECK(dns_rbt_fullnamefromnode(
                                  node, dns_fixedname_name(&s->zonecut_name)) == OMU_R_SUCCESS);
                s->cutdepth = 0;
            }
            s->copy_name = true;
        }
    } else if (node->wild.load() && (s->options & DNS_DBFIND_NOWILDCARD) == 0) {
        s->wild = true;
    }
    rdunlock_node(db, node);
    return result;
}

// Under the node's lock: a reference to the node for the caller (when it
// asks for one), and the chosen set and its signature (when there is a
// set) for the caller's rdatasets (each when given).
inline void handout(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *found,
                    rdatasetheader *foundsig, omu_stdtime_t now, dns_dbnode_t **nodep,
                    dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    if (nodep != nullptr) {
        new_reference(db, node);
        *nodep = node;
    }
    if (found != nullptr) {
        associate_rdataset(db, node, found, now, rdataset);
        if (foundsig != nullptr) associate_rdataset(db, node, foundsig, now, sigrdataset);
    }
}

// Hands out a cut's node and its NS or DNAME set (with its signature) as
// a referral or a DNAME gives them, once the found name is set.
inline omu_result_t handoutcut(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *found,
                               rdatasetheader *foundsig, omu_stdtime_t now, rdatatype_t type,
                               dns_dbnode_t **nodep, dns_rdataset_t *rdataset,
                               dns_rdataset_t *sigrdataset) {
    if (nodep != nullptr || rdataset != nullptr) {
        rdlock_node(db, node);
        handout(db, node, found, foundsig, now, nodep, rdataset, sigrdataset);
        rdunlock_node(db, node);
    }
    return type == KEY_DNAME ? DNS_R_DNAME : DNS_R_DELEGATION;
}

omu_result_t setup_delegation(search *s, dns_dbnode_t **nodep, dns_name_t *foundname,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    dns_rbtnode_t *node = s->zonecut;
    rdatatype_t type = s->zonecut_rdataset->type;
    if (foundname != nullptr && s->copy_name) {
        omu_result_t result = OMU_R_SUCCESS;
        if (s->cutdepth == 0) {
            result = dns_name_copy(dns_fixedname_name(&s->zonecut_name), foundname, nullptr);
        } else {
            // The deepest level's labels first, then each level above.
            dns_name_reset(foundname);
            for (unsigned int i = s->cutdepth; result == OMU_R_SUCCESS && i-- > 0;) {
                dns_name_t part;
                dns_name_init(&part, nullptr);
                dns_rbt_namefromnode(s->cutpath[i], &part);
                result = dns_name_concatenate(foundname, &part, foundname, nullptr);
            }
        }
        if (result != OMU_R_SUCCESS) return result;
    }
    return handoutcut(s->db, node, s->zonecut_rdataset, s->zonecut_sigrdataset, s->now, type,
                      nodep, rdataset, sigrdataset);
}

bool valid_glue(search *s, dns_name_t *name, dns_rdatatype_t type, dns_rbtnode_t *node) {
    if (type == KEY_NS) {
        if (node != s->zonecut) return false;
    } else if (type != 1 && type != 28 && type != 38) {
        return false;
    }
    unsigned char *raw = header_slab(s->zonecut_rdataset);
    unsigned int count = get16(raw);
    raw += 2 + 4 * count;
    while (count-- > 0) {
        unsigned int length = get16(raw);
        omu_region_t r;
        r.base = raw + 4;
        r.length = length;
        raw += 4 + length;
        dns_name_t target;
        dns_name_init(&target, nullptr);
        dns_name_fromregion(&target, &r);
        if (dns_name_compare(&target, name) == 0) return true;
    }
    return false;
}

// Whether the name of the node a chain stands on is `name` or below it,
// read level by level from the chain without building that name: from the
// top, each level's labels must be the next labels of `name` until `name`
// runs out inside a level, whose last labels must then begin `name`.
bool chain_isbelow(dns_rbtnodechain_t *chain, const dns_name_t *name) {
    dns_rbtnode_t *end = chain->end;
    if (end == nullptr) return false;
    // The byte offset of each of the name's labels, off[labels] its length.
    unsigned char off[DNS_NAME_MAXLABELS + 1];
    unsigned int rem = name->labels;
    for (unsigned int l = 0, o = 0; l < rem; l++) {
        off[l] = static_cast<unsigned char>(o);
        o += name->ndata[o] + 1u;
    }
    off[rem] = static_cast<unsigned char>(name->length);
    // Label lengths fold to themselves, so equal folded bytes of two label
    // ranges are equal labels.
    auto same = [](const unsigned char *a, const unsigned char *b, unsigned int n) {
        for (unsigned int i = 0; i < n; i++)
            if (a[i] != b[i] && dns__name_maptolower[a[i]] != dns__name_maptolower[b[i]])
                return false;
        return true;
    };
    for (unsigned int i = 0; i <= chain->level_count; i++) {
        dns_name_t part;
        dns_name_init(&part, nullptr);
        dns_rbt_namefromnode(i < chain->level_count ? chain->levels[i] : end, &part);
        unsigned int k = part.labels;
        if (k >= rem) {
            unsigned int start = k == rem ? 0 : part.offsets[k - rem];
            unsigned int len = part.length - start;
            return len == off[rem] && same(part.ndata + start, name->ndata, len);
        }
        unsigned int len = off[rem] - off[rem - k];
        if (len != part.length || !same(part.ndata, name->ndata + off[rem - k], len)) return false;
        rem -= k;
    }
    return false;
}

bool activeempty(search *s, dns_rbtnodechain_t *chain, const dns_name_t *name) {
    omu_result_t result = dns_rbtnodechain_next(chain, nullptr, nullptr);
    while (moved(result)) {
        dns_rbtnode_t *node = nullptr;
        result = dns_rbtnodechain_current(chain, nullptr, nullptr, &node);
        if (result != OMU_R_SUCCESS) return false;
        if (active_short(s->db, node, s->serial)) break;
        result = dns_rbtnodechain_next(chain, nullptr, nullptr);
    }
    if (!moved(result)) return false;
    return chain_isbelow(chain, name);
}

// Does a name between the query name and the wildcard's parent exist, so
// that the wildcard must not be used? Out of line: its chain copy and
// four names would otherwise sit in the frame of every lookup.
[[gnu::noinline]] bool activeemtpynode(search *s, const dns_name_t *qname,
                                       const dns_name_t *wname) {
    dns_rbtnodechain_t chain = s->chain;
    dns_fixedname_t fprev, fnext, fname, frname;
    dns_name_t *prev = dns_fixedname_initname(&fprev);
    dns_name_t *next = dns_fixedname_initname(&fnext);
    bool check_prev = false, check_next = false;

    dns_rbtnode_t *node = nullptr;
    omu_result_t result = dns_rbtnodechain_current(&chain, nullptr, nullptr, &node);
    while (result == OMU_R_SUCCESS) {
        if (active_short(s->db, node, s->serial)) break;
        result = dns_rbtnodechain_prev(&chain, nullptr, nullptr);
        if (!moved(result)) break;
        node = nullptr;
        result = dns_rbtnodechain_current(&chain, nullptr, nullptr, &node);
    }
    if (result == OMU_R_SUCCESS && chain_fullname(&chain, prev) == OMU_R_SUCCESS) check_prev = true;
    if (!check_prev) chain = s->chain;

    result = dns_rbtnodechain_next(&chain, nullptr, nullptr);
    while (moved(result)) {
        node = nullptr;
        result = dns_rbtnodechain_current(&chain, nullptr, nullptr, &node);
        if (result != OMU_R_SUCCESS) break;
        if (active_short(s->db, node, s->serial)) break;
        result = dns_rbtnodechain_next(&chain, nullptr, nullptr);
    }
    if (result == OMU_R_SUCCESS && chain_fullname(&chain, next) == OMU_R_SUCCESS) check_next = true;

    dns_name_t *name = dns_fixedname_initname(&fname);
    if (dns_name_copy(qname, name, nullptr) != OMU_R_SUCCESS) return false;
    dns_name_t *rname = dns_fixedname_initname(&frname);
    unsigned int n = dns_name_countlabels(wname);
    dns_name_getlabelsequence(wname, 1, n - 1, rname);
    for (;;) {
        if ((check_prev && dns_name_issubdomain(prev, name)) ||
            (check_next && dns_name_issubdomain(next, name)))
            return true;
        unsigned int labels = dns_name_countlabels(name);
        if (labels <= 1) return false;
        dns_name_t shorter;
        dns_offsets_t offs;
        dns_name_init(&shorter, offs);
        dns_name_getlabelsequence(name, 1, labels - 1, &shorter);
        if (dns_name_copy(&shorter, name, nullptr) != OMU_R_SUCCESS) return false;
        if (dns_name_equal(name, rname)) return false;
    }
}

omu_result_t find_wildcard(search *s, dns_rbtnode_t **nodep, const dns_name_t *qname) {
    rbtdb *db = s->db;
    unsigned int i = s->chain.level_matches;
    dns_rbtnode_t *node = *nodep;
    for (;;) {
        bool active = active_short(db, node, s->serial);
        bool wild = node->wild.load();
        if (wild) {
            dns_fixedname_t fwname;
            dns_name_t *wname = dns_fixedname_initname(&fwname);
            omu_result_t result = dns_name_concatenate(dns_wildcardname, nullptr, wname, nullptr);
            dns_name_t part;
            dns_name_init(&part, nullptr);
            if (result == OMU_R_SUCCESS) {
                dns_rbt_namefromnode(node, &part);
                result = dns_name_concatenate(wname, &part, wname, nullptr);
            }
            for (unsigned int j = i; result == OMU_R_SUCCESS && j > 0; j--) {
                dns_name_init(&part, nullptr);
                dns_rbt_namefromnode(s->chain.levels[j - 1], &part);
                result = dns_name_concatenate(wname, &part, wname, nullptr);
            }
            if (result != OMU_R_SUCCESS) return result;
            dns_rbtnode_t *wnode = nullptr;
            dns_rbtnodechain_t wchain;
            dns_rbtnodechain_init(&wchain, db->common.mctx);
            result = dns_rbt_findnode(db->tree, wname, nullptr, &wnode, &wchain,
                                      DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
            if (result == OMU_R_SUCCESS) {
                bool wactive = active_short(db, wnode, s->serial);
                if (wactive || activeempty(s, &wchain, wname)) {
                    dns_rbtnodechain_invalidate(&wchain);
                    if (activeemtpynode(s, qname, wname)) return OMU_R_NOTFOUND;
                    *nodep = wnode;
                    return OMU_R_SUCCESS;
                }
            } else if (result != OMU_R_NOTFOUND && result != DNS_R_PARTIALMATCH) {
                dns_rbtnodechain_invalidate(&wchain);
                return result;
            }
            dns_rbtnodechain_invalidate(&wchain);
        }
        if (active) return OMU_R_NOTFOUND;
        if (i == 0) return OMU_R_NOTFOUND;
        i--;
        node = s->chain.levels[i];
    }
}

// An NSEC3 header of the version's chain: same algorithm, iterations and
// salt (flags are not compared).
bool matchparams(rdatasetheader *h, search *s) {
    REQUIRE(h->type == KEY_NSEC3);
    version *v = s->rbtversion;
    unsigned char *raw = header_slab(h);
    unsigned int count = get16(raw);
    raw += 2 + 4 * count;
    while (count-- > 0) {
        unsigned int length = get16(raw);
        const unsigned char *d = raw + 4;
        raw += 4 + length;
        INSIST(length >= 5 && length >= 5u + d[4]);
        if (d[0] == v->hash && get16(d + 2) == v->iterations && d[4] == v->salt_length &&
            memcmp(d + 5, v->salt, v->salt_length) == 0)
            return true;
    }
    return false;
}

omu_result_t previous_closest_nsec(rdatatype_t type, search *s, dns_name_t *name,
                                   dns_name_t *origin, dns_rbtnode_t **nodep,
                                   dns_rbtnodechain_t *nsecchain, bool *firstp) {
    rbtdb *db = s->db;
    omu_result_t result;
    if (type == KEY_NSEC3) {
        result = dns_rbtnodechain_prev(&s->chain, nullptr, nullptr);
        if (!moved(result)) return result;
        *nodep = nullptr;
        return dns_rbtnodechain_current(&s->chain, name, origin, nodep);
    }
    dns_fixedname_t ftarget;
    dns_name_t *target = dns_fixedname_initname(&ftarget);
    for (;;) {
        if (*firstp) {
            *firstp = false;
            dns_rbtnodechain_init(nsecchain, db->common.mctx);
            result = dns_name_concatenate(name, origin, target, nullptr);
            if (result != OMU_R_SUCCESS) return result;
            dns_rbtnode_t *nsecnode = nullptr;
            result = dns_rbt_findnode(db->nsec, target, nullptr, &nsecnode, nsecchain, 0, nullptr,
                                      nullptr);
            if (result == OMU_R_SUCCESS) {
                result = dns_rbtnodechain_prev(nsecchain, name, origin);
                if (result == DNS_R_NEWORIGIN) result = OMU_R_SUCCESS;
            } else if (result == OMU_R_NOTFOUND || result == DNS_R_PARTIALMATCH) {
                result = dns_rbtnodechain_current(nsecchain, name, origin, nullptr);
                if (result == OMU_R_NOTFOUND) result = OMU_R_NOMORE;
            }
        } else {
            result = dns_rbtnodechain_prev(nsecchain, name, origin);
            if (result == DNS_R_NEWORIGIN) result = OMU_R_SUCCESS;
        }
        if (result != OMU_R_SUCCESS) return result;
        result = dns_name_concatenate(name, origin, target, nullptr);
        if (result != OMU_R_SUCCESS) return result;
        *nodep = nullptr;
        result = dns_rbt_findnode(db->tree, target, nullptr, nodep, &s->chain, 0, nullptr, nullptr);
        if (result == OMU_R_SUCCESS) return result;
        if (result == DNS_R_PARTIALMATCH || result == OMU_R_NOTFOUND) {
            // The NSEC tree still holds a name the main tree lost.
            continue;
        }
        if (omu_log_wouldlog(dns_lctx, OMU_LOG_ERROR))
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_CACHE, OMU_LOG_ERROR,
                          "previous_closest_nsec(): %s", omu_result_totext(result));
        return DNS_R_BADDB;
    }
}

omu_result_t find_closest_nsec(search *s, dns_dbnode_t **nodep, dns_name_t *foundname,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                               dns_rbt_t *tree, dns_db_secure_t secure) {
    rbtdb *db = s->db;
    dns_fixedname_t fname, forigin;
    dns_name_t *name = dns_fixedname_initname(&fname);
    dns_name_t *origin = dns_fixedname_initname(&forigin);
    rdatatype_t type, sigtype;
    bool wraps;
    if (tree == db->nsec3) {
        type = KEY_NSEC3;
        sigtype = KEY_SIGNSEC3;
        wraps = true;
    } else {
        type = KEY_NSEC;
        sigtype = KEY_SIGNSEC;
        wraps = false;
    }
    bool need_sig = secure == dns_db_secure;
    dns_rbtnodechain_t nsecchain;
    bool first = true;
    omu_result_t result;

    for (;;) {
        dns_rbtnode_t *node = nullptr;
        result = dns_rbtnodechain_current(&s->chain, name, origin, &node);
        if (result != OMU_R_SUCCESS) return result;
        bool empty_node;
        do {
            rdlock_node(db, node);
            rdatasetheader *found = nullptr, *foundsig = nullptr;
            empty_node = true;
            for (rdatasetheader *top = node_data(node); top != nullptr; top = top->next) {
                rdatasetheader *h = visible_existing(top, s->serial);
                if (h == nullptr) continue;
                empty_node = false;
                if (top->type == type)
                    found = h;
                else if (top->type == sigtype)
                    foundsig = h;
                if (found != nullptr && foundsig != nullptr) break;
            }
            if (!empty_node) {
                if (found != nullptr && type == KEY_NSEC3 && s->rbtversion->havensec3 &&
                    !matchparams(found, s)) {
                    empty_node = true;
                } else if (found != nullptr && (foundsig != nullptr || !need_sig)) {
                    result = dns_name_concatenate(name, origin, foundname, nullptr);
                    if (result == OMU_R_SUCCESS) {
                        if (nodep != nullptr) {
                            new_reference(db, node);
                            *nodep = node;
                        }
                        associate_rdataset(db, node, found, s->now, rdataset);
                        if (foundsig != nullptr)
                            associate_rdataset(db, node, foundsig, s->now, sigrdataset);
                    }
                } else if (found == nullptr && foundsig == nullptr) {
                    // Glue, or data hidden below a cut.
                    empty_node = true;
                } else {
                    result = DNS_R_BADDB;
                }
            }
            rdunlock_node(db, node);
            if (empty_node) {
                dns_rbtnode_t *prevnode = nullptr;
                result =
                    previous_closest_nsec(type, s, name, origin, &prevnode, &nsecchain, &first);
                node = prevnode;
            }
        } while (empty_node && result == OMU_R_SUCCESS);

        if (!first) {
            dns_rbtnodechain_invalidate(&nsecchain);
            first = true;
        }
        if (result == OMU_R_NOMORE && wraps) {
            result = dns_rbtnodechain_last(&s->chain, tree, name, origin);
            if (moved(result)) {
                wraps = false;
                continue;
            }
        }
        break;
    }
    if (result == OMU_R_NOMORE) result = DNS_R_BADDB;
    return result;
}

}  // namespace

// ---- Node lookup ----

omu_result_t findnode(dns_db_t *dbarg, const dns_name_t *name, omu_boolean_t create,
                      dns_dbnode_t **nodep) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    dns_rbtnode_t *node = nullptr;
    omu_rwlocktype_t locktype = omu_rwlocktype_read;
    db->tree_lock.rdlock();
    omu_result_t result = dns_rbt_findnode(db->tree, name, nullptr, &node, nullptr,
                                           DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
    if (result != OMU_R_SUCCESS) {
        db->tree_lock.rdunlock();
        if (!create) {
            if (result == DNS_R_PARTIALMATCH) result = OMU_R_NOTFOUND;
            return result;
        }
        // No upgrade in place: another writer may add the name meanwhile.
        db->tree_lock.wrlock();
        locktype = omu_rwlocktype_write;
        tree_changed(db);
        node = nullptr;
        result = dns_rbt_addnode(db->tree, name, &node);
        if (result == OMU_R_SUCCESS) {
            node->locknum = static_cast<omu_uint16_t>(node->hashval % db->node_lock_count);
            node->nsec = DNS_RBT_NSEC_PLAIN;
            (void)add_empty_wildcards(db, name);
            if (dns_name_iswildcard(name)) {
                result = add_wildcard_magic(db, name);
                if (result != OMU_R_SUCCESS) {
                    db->tree_lock.wrunlock();
                    return result;
                }
            }
        } else if (result != OMU_R_EXISTS) {
            db->tree_lock.wrunlock();
            return result;
        }
    }
    reactivate_node(db, node, locktype);
    db->tree_lock.unlock(locktype);
    *nodep = node;
    return OMU_R_SUCCESS;
}

omu_result_t findnsec3node(dns_db_t *dbarg, const dns_name_t *name, omu_boolean_t create,
                           dns_dbnode_t **nodep) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    dns_rbtnode_t *node = nullptr;
    omu_rwlocktype_t locktype = omu_rwlocktype_read;
    db->tree_lock.rdlock();
    omu_result_t result = dns_rbt_findnode(db->nsec3, name, nullptr, &node, nullptr,
                                           DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
    if (result != OMU_R_SUCCESS) {
        db->tree_lock.rdunlock();
        if (!create) {
            if (result == DNS_R_PARTIALMATCH) result = OMU_R_NOTFOUND;
            return result;
        }
        db->tree_lock.wrlock();
        locktype = omu_rwlocktype_write;
        tree_changed(db);
        node = nullptr;
        result = dns_rbt_addnode(db->nsec3, name, &node);
        if (result == OMU_R_SUCCESS) {
            node->locknum = static_cast<omu_uint16_t>(node->hashval % db->node_lock_count);
            node->nsec = DNS_RBT_NSEC_NSEC3;
        } else if (result != OMU_R_EXISTS) {
            db->tree_lock.wrunlock();
            return result;
        }
    } else {
        INSIST(node->nsec == DNS_RBT_NSEC_NSEC3);
    }
    lock_node(db, node);
    new_reference(db, node);
    unlock_node(db, node);
    db->tree_lock.unlock(locktype);
    *nodep = node;
    return OMU_R_SUCCESS;
}

// ---- The lookup ----

// Takes up the search at the memo's cut, as the tree walk's callback
// would have left it there: the cut's node and sets, and its levels as the
// path to it, the found name still to be copied from them.
static inline void takeupcut(search *s, const cutmemo &m) {
    s->zonecut = m.levels[m.depth - 1];
    s->zonecut_rdataset = m.found;
    s->zonecut_sigrdataset = m.foundsig;
    s->cutpath = m.levels;
    s->cutdepth = m.depth;
    s->copy_name = true;
}

omu_result_t zone_find(dns_db_t *dbarg, const dns_name_t *name, dns_dbversion_t *versionarg,
                       dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                       dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                       dns_rdataset_t *sigrdataset) {
    (void)now;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(foundname != nullptr);

    // Without a version the lookup reads the current one under the tree
    // lock and takes no reference: readers then write no shared counter.
    db->tree_lock.rdlock();
    version *ver = versionarg != nullptr ? as_version(versionarg)
                                         : db->current_version.load(std::memory_order_acquire);

    search s;
    s.db = db;
    s.rbtversion = ver;
    s.serial = ver->serial;
    s.options = options;
    s.copy_name = false;
    s.cutdepth = 0;
    s.wild = false;
    s.zonecut = nullptr;
    s.zonecut_rdataset = nullptr;
    s.zonecut_sigrdataset = nullptr;
    // zonecut_name is set up only when a cut's name is copied into it.
    // The lookup's own chain, set up as dns_rbtnodechain_init would (the
    // tree search empties it again); it goes with the lookup.
    s.chain.magic = DNS_RBTNODECHAIN_MAGIC;
    s.chain.mctx = db->common.mctx;
    s.chain.end = nullptr;
    s.chain.level_count = 0;
    s.chain.level_matches = 0;
    s.now = 0;

    bool cname_ok = true, maybe_zonecut = false, wild = false;
    bool nsec3tree = (options & DNS_DBFIND_NSEC3TREE) != 0;
    dns_rbt_t *tree = nsec3tree ? db->nsec3 : db->tree;
    rdatasetheader *found = nullptr, *foundsig = nullptr, *nsecheader = nullptr, *nsecsig = nullptr,
                   *cnamesig = nullptr;
    bool empty_node;
    rdatatype_t sigtype;
    dns_rbtnode_t *node = nullptr;
    omu_result_t result;

    // A miss that needs no NSEC record reads the chain's position only to
    // look for names below the query name, and the tree may tell there are
    // none without finding that position (a wildcard's checks need it and
    // search again).
    const bool needsnsec = (ver->secure == dns_db_secure && !ver->havensec3) ||
                           (options & DNS_DBFIND_WANTNSEC) != 0 || nsec3tree;
    const unsigned int findoptions = DNS_RBTFIND_ALLOWEMPTY | DNS__RBTFIND_NOCALLBACKNAME;
    bool nothingbelow = false;
    bool cutsamebytes = false;
    unsigned char offsets[DNS__RBTSTART_OFFSETS];
    cutmemo::below *kept = nullptr;
    const bool memo = lastcut.db == db && memoholds(db, ver, options);
    if (memo && (options & DNS_DBFIND_ALLOWGLUE) != 0 && (kept = keptglue(name)) != nullptr) {
        // A name this thread's search found below the memo's cut, in the
        // same tree and version: the search would end on the same node
        // with the name as its found name. What the callback did at the
        // cut is taken from the memo; its callbacks below the cut return
        // at once (a cut is set), and the lookup reads no chain past a
        // cut. The search's checks of its arguments are kept.
        const cutmemo &m = lastcut;
        REQUIRE(DNS_RBT_VALID(tree));
        REQUIRE(DNS_NAME_VALID(name) && (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
        REQUIRE(foundname->buffer != nullptr);
        result = samename(name, kept->off, foundname);
        if (result != OMU_R_SUCCESS) goto tree_exit;
        node = kept->node;
        if (kept->found != nullptr && kept->type == type && kept->options == options) {
            // Asked the same again: the sets and result its walk chose.
            rdlock_node(db, node);
            handout(db, node, kept->found, kept->foundsig, 0, nodep, rdataset, sigrdataset);
            result = kept->result;
            goto node_exit;
        }
        takeupcut(&s, m);
        goto found;
    } else if (memo && belowcut(name, &cutsamebytes, offsets)) {
        // Below the cut the walk would meet first: what its callback did
        // there is done here, and the tree search takes up from the cut
        // (or ends there, when the cut ends the lookup).
        const cutmemo &m = lastcut;
        const bool glue = (options & DNS_DBFIND_ALLOWGLUE) != 0;
        if (!glue) {
            // The cut ends the lookup. The tree search would stop at once
            // on the cut's levels and give the cut (a node with data) as
            // its partial match and found name; the referral or the DNAME
            // is set up from the memo without it, under the checks the
            // search makes of its arguments.
            REQUIRE(DNS_RBT_VALID(tree));
            REQUIRE(DNS_NAME_VALID(name) && (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
            REQUIRE(foundname->buffer != nullptr);
            result = cutname(m, foundname);
            if (result == OMU_R_SUCCESS)
                result = handoutcut(db, m.levels[m.depth - 1], m.found, m.foundsig, 0,
                                    m.found->type, nodep, rdataset, sigrdataset);
            goto tree_exit;
        }
        takeupcut(&s, m);
        // A name kept by the memo was answered above.
        dns__rbtstart start{m.levels, m.depth, m.labels, cutsamebytes, offsets};
        result = dns__rbt_findnodefrom(
            tree, name, foundname, &node, &s.chain,
            needsnsec ? findoptions : findoptions | DNS__RBTFIND_NOPOSITIONIFNOTHINGBELOW,
            zone_zonecut_callback, &s, &nothingbelow, start);
        if (result == OMU_R_SUCCESS && cutsamebytes && foundname->length == name->length &&
            memcmp(foundname->ndata, name->ndata, name->length) == 0)
            kept = noteglue(lastcut, name, offsets, node);
    } else {
        result = dns__rbt_findnodebelow(
            tree, name, foundname, &node, &s.chain,
            needsnsec ? findoptions : findoptions | DNS__RBTFIND_NOPOSITIONIFNOTHINGBELOW,
            zone_zonecut_callback, &s, &nothingbelow);
    }

    if (result == DNS_R_PARTIALMATCH) {
    partial_match:
        if (s.zonecut != nullptr) {
            result = setup_delegation(&s, nodep, foundname, rdataset, sigrdataset);
            goto tree_exit;
        }
        if (s.wild) {
            if (nothingbelow && s.chain.end == nullptr) {
                // The same search with the position (the tree has not
                // changed under the lock; no cut was met, so the callbacks
                // see what they saw).
                node = nullptr;
                result = dns__rbt_findnodebelow(tree, name, foundname, &node, &s.chain,
                                                findoptions, zone_zonecut_callback, &s,
                                                &nothingbelow);
                if (result != DNS_R_PARTIALMATCH || s.zonecut != nullptr) {
                    result = DNS_R_BADDB;
                    goto tree_exit;
                }
            }
            result = find_wildcard(&s, &node, name);
            if (result == OMU_R_SUCCESS) {
                result = dns_name_copy(name, foundname, nullptr);
                if (result != OMU_R_SUCCESS) goto tree_exit;
                wild = true;
                goto found;
            }
            if (result != OMU_R_NOTFOUND) goto tree_exit;
        }
        {
            // An empty name has names below it; when the tree search saw
            // that none lies there, the walk to the successor is spared.
            bool active = false;
            if (!nothingbelow) {
                // Only the levels in use are copied: the whole level table
                // is two kilobytes.
                dns_rbtnodechain_t chain;
                chain.magic = s.chain.magic;
                chain.mctx = s.chain.mctx;
                chain.end = s.chain.end;
                chain.level_count = s.chain.level_count;
                chain.level_matches = s.chain.level_matches;
                memcpy(chain.levels, s.chain.levels,
                       s.chain.level_count * sizeof(chain.levels[0]));
                active = activeempty(&s, &chain, name);
            }
            if ((ver->secure == dns_db_secure && !ver->havensec3) ||
                (options & DNS_DBFIND_WANTNSEC) != 0 || nsec3tree) {
                result = find_closest_nsec(&s, nodep, foundname, rdataset, sigrdataset, tree,
                                           ver->secure);
                if (result == OMU_R_SUCCESS) result = active ? DNS_R_EMPTYNAME : DNS_R_NXDOMAIN;
            } else {
                result = active ? DNS_R_EMPTYNAME : DNS_R_NXDOMAIN;
            }
        }
        goto tree_exit;
    } else if (result != OMU_R_SUCCESS) {
        goto tree_exit;
    }

found:
    if (s.zonecut != nullptr) {
        cname_ok = false;
    } else if (node->find_callback &&
               ((node != db->origin_node && !dns_rdatatype_atparent(type)) || is_stub(db))) {
        maybe_zonecut = true;
    }
    if (type == KEY_KEY || type == KEY_NSEC) cname_ok = false;

    rdlock_node(db, node);
    found = foundsig = nsecheader = nsecsig = cnamesig = nullptr;
    sigtype = sigkey(type);
    empty_node = true;
    for (rdatasetheader *top = node_data(node); top != nullptr; top = top->next) {
        rdatasetheader *h = visible_existing(top, s.serial);
        if (h == nullptr) continue;
        empty_node = false;
        if (maybe_zonecut && top->type == KEY_NS) {
            s.zonecut = node;
            s.zonecut_rdataset = h;
            s.zonecut_sigrdataset = nullptr;
            maybe_zonecut = false;
            if ((options & DNS_DBFIND_ALLOWGLUE) == 0 && type != KEY_NSEC && type != KEY_KEY) {
                found = nullptr;
                break;
            }
            if (found != nullptr && foundsig != nullptr) break;
        }
        if (top->type == KEY_NSEC3 && !matchparams(h, &s)) {
            rdunlock_node(db, node);
            goto partial_match;
        }
        if (top->type == type || type == KEY_ANY || (top->type == KEY_CNAME && cname_ok)) {
            found = h;
            if (top->type == KEY_CNAME && cname_ok) {
                if (cnamesig != nullptr)
                    foundsig = cnamesig;
                else
                    sigtype = KEY_SIGCNAME;
            }
            if (!maybe_zonecut && foundsig != nullptr) break;
        } else if (top->type == sigtype) {
            foundsig = h;
            if (!maybe_zonecut && found != nullptr) break;
        } else if (top->type == KEY_NSEC && !ver->havensec3) {
            nsecheader = h;
        } else if (top->type == KEY_SIGNSEC && !ver->havensec3) {
            nsecsig = h;
        } else if (cname_ok && top->type == KEY_SIGCNAME) {
            cnamesig = h;
        }
    }

    if (empty_node && !wild) {
        rdunlock_node(db, node);
        goto partial_match;
    }

    if (found == nullptr) {
        if (s.zonecut != nullptr) {
            rdunlock_node(db, node);
            result = setup_delegation(&s, nodep, foundname, rdataset, sigrdataset);
            goto tree_exit;
        }
        result = DNS_R_NXRRSET;
        if (ver->secure == dns_db_secure && !ver->havensec3 &&
            (nsecheader == nullptr || nsecsig == nullptr)) {
            if (!wild) {
                result = DNS_R_BADDB;
                goto node_exit;
            }
            rdunlock_node(db, node);
            result = find_closest_nsec(&s, nodep, foundname, rdataset, sigrdataset, db->tree,
                                       ver->secure);
            if (result == OMU_R_SUCCESS) result = DNS_R_EMPTYWILD;
            goto tree_exit;
        }
        if ((options & DNS_DBFIND_WANTNSEC) != 0 && nsecheader == nullptr) {
            result = DNS_R_BADDB;
            goto node_exit;
        }
        if (nodep != nullptr) {
            new_reference(db, node);
            *nodep = node;
        }
        if ((ver->secure == dns_db_secure && !ver->havensec3) ||
            (options & DNS_DBFIND_WANTNSEC) != 0) {
            associate_rdataset(db, node, nsecheader, 0, rdataset);
            if (nsecsig != nullptr) associate_rdataset(db, node, nsecsig, 0, sigrdataset);
        }
        if (wild) foundname->attributes |= NAMEATTR_WILDCARD;
        goto node_exit;
    }

    if (type != found->type && type != KEY_ANY && found->type == KEY_CNAME) {
        result = DNS_R_CNAME;
    } else if (s.zonecut != nullptr) {
        if (s.zonecut == node) {
            if (type == KEY_NSEC || type == KEY_NSEC3 || type == KEY_KEY)
                result = OMU_R_SUCCESS;
            else if (type == KEY_ANY)
                result = DNS_R_ZONECUT;
            else
                result = DNS_R_GLUE;
        } else {
            result = DNS_R_GLUE;
        }
        if (result == DNS_R_GLUE && (options & DNS_DBFIND_CHECKGLUE) != 0 &&
            !valid_glue(&s, foundname, type, node)) {
            rdunlock_node(db, node);
            result = setup_delegation(&s, nodep, foundname, rdataset, sigrdataset);
            goto tree_exit;
        }
        // A name the memo keeps below its cut: what a lookup asking the
        // same again hands out (the walk above is the same for it).
        if (kept != nullptr && type != KEY_ANY)
            keepanswer(kept, type, options, found, foundsig, result);
    } else {
        result = OMU_R_SUCCESS;
    }
    handout(db, node, type != KEY_ANY ? found : nullptr, foundsig, 0, nodep, rdataset,
            sigrdataset);
    if (wild) foundname->attributes |= NAMEATTR_WILDCARD;

node_exit:
    rdunlock_node(db, node);

tree_exit:
    db->tree_lock.rdunlock();
    return result;
}

const unsigned char *lastcut_name(const rbtdb *db, unsigned int *length) {
    const cutmemo &m = lastcut;
    if (m.db != db || m.uid != db->uid) return nullptr;
    *length = m.length;
    return m.name;
}

omu_result_t zone_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                              omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    (void)db;
    (void)name;
    (void)options;
    (void)now;
    (void)nodep;
    (void)foundname;
    (void)rdataset;
    (void)sigrdataset;
    omu_error_fatal(__FILE_NAME__, __LINE__, "zone_findzonecut() called!");
}

}  // namespace dns__rbtdb
