// Radix tree of address prefixes: a path-compressed binary trie over the
// address bits, with per-family node numbers that make the earliest added
// entry win. No recursion: walks use explicit stacks bounded by the depth.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/radix.h>
#include <omu/util.h>

#include <cstring>

namespace {
constexpr unsigned int RADIX_MAGIC = OMU_MAGIC('R', 'd', 'x', 'T');
static_assert(RADIX_MAGIC == 0x52647854);

// Bit numbers strictly increase along a path and run from 0 to 128, so no
// path holds more than 129 nodes.
constexpr int STACK_SIZE = OMU_RADIX_MAXBITS + 1;

const unsigned char *addr_of(const omu_prefix_t *prefix) {
    return reinterpret_cast<const unsigned char *>(&prefix->add);
}

// Bit number `bit` of addr, bit 0 being the top bit of the first byte.
bool bit_set(const unsigned char *addr, uint32_t bit) {
    return (addr[bit >> 3] & (0x80u >> (bit & 7))) != 0;
}

// The prefix must be one a tree can hold; anything else is a caller's bug.
bool prefix_consistent(const omu_prefix_t *prefix) {
    return (prefix->family == AF_INET && prefix->bitlen <= 32) ||
           (prefix->family == AF_INET6 && prefix->bitlen <= 128) ||
           (prefix->family == AF_UNSPEC && prefix->bitlen == 0);
}

omu_result_t new_prefix(omu_mem_t *mctx, omu_prefix_t **target, unsigned int family,
                        const void *dest, unsigned int bitlen) {
    auto *prefix = static_cast<omu_prefix_t *>(omu_mem_get(mctx, sizeof(omu_prefix_t)));
    if (prefix == nullptr) return OMU_R_NOMEMORY;
    // The whole address is zeroed first: descents across a tree that holds
    // both families may test bits past the end of an IPv4 address.
    memset(&prefix->add, 0, sizeof(prefix->add));
    memcpy(&prefix->add, dest, family == AF_INET6 ? 16 : 4);
    prefix->family = family;
    prefix->bitlen = bitlen;
    omu_result_t result = omu_refcount_init(&prefix->refcount, 1);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, prefix, sizeof(*prefix));
        return result;
    }
    // The prefix remembers its own context: merged trees share prefixes,
    // and the last holder may be a tree on another context.
    prefix->mctx = nullptr;
    omu_mem_attach(mctx, &prefix->mctx);
    *target = prefix;
    return OMU_R_SUCCESS;
}

omu_result_t ref_prefix(omu_mem_t *mctx, omu_prefix_t **target, omu_prefix_t *prefix) {
    INSIST(prefix_consistent(prefix));
    REQUIRE(target != nullptr && *target == nullptr);
    // A count of 0 marks a prefix its builder owns outright; it stays 0 for
    // its whole life, so reading it needs no lock. Any other count is at
    // least 1 while the caller's tree holds it.
    if (__atomic_load_n(&prefix->refcount.refs, __ATOMIC_RELAXED) == 0)
        return new_prefix(mctx, target, prefix->family, &prefix->add, prefix->bitlen);
    omu_refcount_increment(&prefix->refcount, nullptr);
    *target = prefix;
    return OMU_R_SUCCESS;
}

void deref_prefix(omu_prefix_t *prefix) {
    if (prefix == nullptr) return;
    unsigned int left;
    omu_refcount_decrement(&prefix->refcount, &left);
    if (left != 0) return;
    omu_refcount_destroy(&prefix->refcount);
    omu_mem_putanddetach(&prefix->mctx, prefix, sizeof(*prefix));
}

bool comp_with_mask(const unsigned char *addr, const unsigned char *dest, unsigned int mask) {
    if (mask == 0) return true;
    unsigned int n = mask / 8;
    if (memcmp(addr, dest, n) != 0) return false;
    if (mask % 8 == 0) return true;
    unsigned int m = (0xffu << (8 - mask % 8)) & 0xffu;
    return (addr[n] & m) == (dest[n] & m);
}

omu_radix_node_t *new_node(omu_mem_t *mctx) {
    auto *node = static_cast<omu_radix_node_t *>(omu_mem_get(mctx, sizeof(omu_radix_node_t)));
    if (node == nullptr) return nullptr;
    node->bit = 0;
    node->prefix = nullptr;
    node->l = node->r = node->parent = nullptr;
    node->data[0] = node->data[1] = nullptr;
    node->node_num[0] = node->node_num[1] = -1;
    return node;
}

// Numbers (and, in a merge, data) for a node that has just received its
// prefix: both slots are still -1.
void number_new(omu_radix_tree_t *radix, omu_radix_node_t *node, omu_radix_node_t *source,
                unsigned int family) {
    if (source != nullptr) {
        for (int i = 0; i < 2; i++)
            if (source->node_num[i] != -1)
                node->node_num[i] = radix->num_added_node + source->node_num[i];
        node->data[0] = source->data[0];
        node->data[1] = source->data[1];
    } else if (family == AF_UNSPEC) {
        node->node_num[0] = node->node_num[1] = ++radix->num_added_node;
    } else {
        node->node_num[omu_radix_slot(family)] = ++radix->num_added_node;
    }
}

// Numbers for a node that already holds a prefix: only empty slots are
// filled, so an entry added earlier keeps its precedence.
void number_existing(omu_radix_tree_t *radix, omu_radix_node_t *node, omu_radix_node_t *source,
                     unsigned int family) {
    if (source != nullptr) {
        for (int i = 0; i < 2; i++)
            if (node->node_num[i] == -1 && source->node_num[i] != -1) {
                node->node_num[i] = radix->num_added_node + source->node_num[i];
                node->data[i] = source->data[i];
            }
    } else if (family == AF_UNSPEC) {
        int next = radix->num_added_node + 1;
        bool used = false;
        for (int i = 0; i < 2; i++)
            if (node->node_num[i] == -1) {
                node->node_num[i] = next;
                used = true;
            }
        if (used) radix->num_added_node = next;
    } else {
        int i = omu_radix_slot(family);
        if (node->node_num[i] == -1) node->node_num[i] = ++radix->num_added_node;
    }
}

// Puts `repl` where `node` hangs: under node's parent, or as the head.
void replace_child(omu_radix_tree_t *radix, omu_radix_node_t *node, omu_radix_node_t *repl) {
    omu_radix_node_t *parent = node->parent;
    if (parent == nullptr) {
        INSIST(radix->head == node);
        radix->head = repl;
    } else if (parent->r == node) {
        parent->r = repl;
    } else {
        INSIST(parent->l == node);
        parent->l = repl;
    }
    if (repl != nullptr) repl->parent = parent;
}

// Pre-order walk (node, left subtree, right subtree) with an explicit
// stack; `visit` may free the node, its children are read first.
template <typename F>
void walk(omu_radix_node_t *head, F visit) {
    omu_radix_node_t *stack[STACK_SIZE];
    int sp = 0;
    omu_radix_node_t *node = head;
    while (node != nullptr) {
        omu_radix_node_t *l = node->l, *r = node->r;
        visit(node);
        if (l != nullptr) {
            if (r != nullptr) {
                INSIST(sp < STACK_SIZE);
                stack[sp++] = r;
            }
            node = l;
        } else if (r != nullptr) {
            node = r;
        } else if (sp > 0) {
            node = stack[--sp];
        } else {
            node = nullptr;
        }
    }
}
}  // namespace

#define VALID_RADIX(r) OMU_MAGIC_VALID(r, RADIX_MAGIC)

omu_result_t omu_radix_create(omu_mem_t *mctx, omu_radix_tree_t **target, int maxbits) {
    REQUIRE(mctx != nullptr);
    REQUIRE(target != nullptr && *target == nullptr);
    RUNTIME_CHECK(maxbits >= 0 && maxbits <= OMU_RADIX_MAXBITS);

    auto *radix = static_cast<omu_radix_tree_t *>(omu_mem_get(mctx, sizeof(omu_radix_tree_t)));
    if (radix == nullptr) return OMU_R_NOMEMORY;
    radix->mctx = nullptr;
    omu_mem_attach(mctx, &radix->mctx);
    radix->head = nullptr;
    radix->maxbits = uint32_t(maxbits);
    radix->num_active_node = 0;
    radix->num_added_node = 0;
    radix->magic = RADIX_MAGIC;
    *target = radix;
    return OMU_R_SUCCESS;
}

void omu_radix_destroy(omu_radix_tree_t *radix, omu_radix_destroyfunc_t func) {
    REQUIRE(VALID_RADIX(radix));
    walk(radix->head, [&](omu_radix_node_t *node) {
        if (node->prefix != nullptr) {
            deref_prefix(node->prefix);
            if (func != nullptr && (node->data[0] != nullptr || node->data[1] != nullptr))
                func(node->data);
        } else {
            INSIST(node->data[0] == nullptr && node->data[1] == nullptr);
        }
        omu_mem_put(radix->mctx, node, sizeof(*node));
        radix->num_active_node--;
    });
    RUNTIME_CHECK(radix->num_active_node == 0);
    radix->head = nullptr;
    radix->magic = 0;
    omu_mem_putanddetach(&radix->mctx, radix, sizeof(*radix));
}

void omu_radix_process(omu_radix_tree_t *radix, omu_radix_processfunc_t func) {
    REQUIRE(func != nullptr);
    walk(radix->head, [&](omu_radix_node_t *node) {
        if (node->prefix != nullptr) func(node->prefix, node->data);
    });
}

omu_result_t omu_radix_insert(omu_radix_tree_t *radix, omu_radix_node_t **target,
                              omu_radix_node_t *source, omu_prefix_t *prefix) {
    REQUIRE(VALID_RADIX(radix));
    REQUIRE(target != nullptr && *target == nullptr);
    REQUIRE(prefix != nullptr || (source != nullptr && source->prefix != nullptr));
    RUNTIME_CHECK(prefix == nullptr || prefix->bitlen <= radix->maxbits);

    if (prefix == nullptr) prefix = source->prefix;
    const uint32_t bitlen = prefix->bitlen;
    const unsigned int family = prefix->family;
    const unsigned char *addr = addr_of(prefix);
    omu_result_t result;

    if (radix->head == nullptr) {
        omu_radix_node_t *node = new_node(radix->mctx);
        if (node == nullptr) return OMU_R_NOMEMORY;
        result = ref_prefix(radix->mctx, &node->prefix, prefix);
        if (result != OMU_R_SUCCESS) {
            omu_mem_put(radix->mctx, node, sizeof(*node));
            return result;
        }
        node->bit = bitlen;
        number_new(radix, node, source, family);
        radix->head = node;
        radix->num_active_node++;
        *target = node;
        return OMU_R_SUCCESS;
    }

    // Down to the leaf nearest the new prefix.
    omu_radix_node_t *node = radix->head;
    while (node->bit < bitlen || node->prefix == nullptr) {
        omu_radix_node_t *next =
            (node->bit < radix->maxbits && bit_set(addr, node->bit)) ? node->r : node->l;
        if (next == nullptr) break;
        node = next;
    }
    INSIST(node->prefix != nullptr);

    // The first bit at which the new prefix leaves that leaf's.
    const unsigned char *test_addr = addr_of(node->prefix);
    const uint32_t check_bit = node->bit < bitlen ? node->bit : bitlen;
    uint32_t differ_bit = 0;
    for (uint32_t i = 0; i * 8 < check_bit; i++) {
        unsigned int r = addr[i] ^ test_addr[i];
        if (r == 0) {
            differ_bit = (i + 1) * 8;
            continue;
        }
        uint32_t j = 0;
        while ((r & (0x80u >> j)) == 0) j++;
        differ_bit = i * 8 + j;
        break;
    }
    if (differ_bit > check_bit) differ_bit = check_bit;

    // Up to the highest node below the point of difference.
    while (node->parent != nullptr && node->parent->bit >= differ_bit) node = node->parent;

    if (differ_bit == bitlen && node->bit == bitlen) {
        if (node->prefix != nullptr) {
            // Already present: the stored prefix is kept.
            number_existing(radix, node, source, family);
            *target = node;
            return OMU_R_SUCCESS;
        }
        result = ref_prefix(radix->mctx, &node->prefix, prefix);
        if (result != OMU_R_SUCCESS) return result;
        INSIST(node->data[0] == nullptr && node->node_num[0] == -1 && node->data[1] == nullptr &&
               node->node_num[1] == -1);
        number_new(radix, node, source, family);
        *target = node;
        return OMU_R_SUCCESS;
    }

    // Everything that can fail comes before the tree is touched.
    omu_radix_node_t *added = new_node(radix->mctx);
    if (added == nullptr) return OMU_R_NOMEMORY;
    omu_radix_node_t *glue = nullptr;
    if (node->bit != differ_bit && bitlen != differ_bit) {
        glue = new_node(radix->mctx);
        if (glue == nullptr) {
            omu_mem_put(radix->mctx, added, sizeof(*added));
            return OMU_R_NOMEMORY;
        }
    }
    result = ref_prefix(radix->mctx, &added->prefix, prefix);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(radix->mctx, added, sizeof(*added));
        if (glue != nullptr) omu_mem_put(radix->mctx, glue, sizeof(*glue));
        return result;
    }
    added->bit = bitlen;
    number_new(radix, added, source, family);
    radix->num_active_node++;

    if (node->bit == differ_bit) {
        // The new prefix hangs below node.
        added->parent = node;
        if (node->bit < radix->maxbits && bit_set(addr, node->bit)) {
            INSIST(node->r == nullptr);
            node->r = added;
        } else {
            INSIST(node->l == nullptr);
            node->l = added;
        }
    } else if (bitlen == differ_bit) {
        // The new prefix contains node's subtree and takes its place.
        if (bitlen < radix->maxbits && bit_set(test_addr, bitlen))
            added->r = node;
        else
            added->l = node;
        replace_child(radix, node, added);
        node->parent = added;
    } else {
        // The two part at differ_bit: a glue node holds both.
        glue->bit = differ_bit;
        radix->num_active_node++;
        if (differ_bit < radix->maxbits && bit_set(addr, differ_bit)) {
            glue->r = added;
            glue->l = node;
        } else {
            glue->r = node;
            glue->l = added;
        }
        added->parent = glue;
        replace_child(radix, node, glue);
        node->parent = glue;
    }
    *target = added;
    return OMU_R_SUCCESS;
}

omu_result_t omu_radix_search(omu_radix_tree_t *radix, omu_radix_node_t **target,
                              omu_prefix_t *prefix) {
    REQUIRE(VALID_RADIX(radix));
    REQUIRE(prefix != nullptr);
    REQUIRE(target != nullptr && *target == nullptr);
    RUNTIME_CHECK(prefix->bitlen <= radix->maxbits);

    omu_radix_node_t *node = radix->head;
    if (node == nullptr) return OMU_R_NOTFOUND;

    const unsigned char *addr = addr_of(prefix);
    const uint32_t bitlen = prefix->bitlen;
    omu_radix_node_t *stack[STACK_SIZE];
    int cnt = 0;
    while (node->bit < bitlen) {
        if (node->prefix != nullptr) {
            INSIST(cnt < STACK_SIZE);
            stack[cnt++] = node;
        }
        node = bit_set(addr, node->bit) ? node->r : node->l;
        if (node == nullptr) break;
    }
    if (node != nullptr && node->prefix != nullptr) {
        INSIST(cnt < STACK_SIZE);
        stack[cnt++] = node;
    }

    // Deepest first: of two entries with the same number the longer wins.
    const int slot = omu_radix_slot(prefix->family);
    omu_radix_node_t *best = nullptr;
    while (cnt-- > 0) {
        node = stack[cnt];
        if (node->node_num[slot] == -1) continue;
        if (!comp_with_mask(addr_of(node->prefix), addr, node->prefix->bitlen)) continue;
        if (best == nullptr || node->node_num[slot] < best->node_num[slot]) best = node;
    }
    if (best == nullptr) return OMU_R_NOTFOUND;
    *target = best;
    return OMU_R_SUCCESS;
}

void omu_radix_remove(omu_radix_tree_t *radix, omu_radix_node_t *node) {
    REQUIRE(VALID_RADIX(radix));
    REQUIRE(node != nullptr);

    if (node->r != nullptr && node->l != nullptr) {
        // Still needed to join its subtrees: it stays as a glue node.
        deref_prefix(node->prefix);
        node->prefix = nullptr;
        node->data[0] = node->data[1] = nullptr;
        node->node_num[0] = node->node_num[1] = -1;
        return;
    }

    if (node->r == nullptr && node->l == nullptr) {
        omu_radix_node_t *parent = node->parent;
        deref_prefix(node->prefix);
        omu_mem_put(radix->mctx, node, sizeof(*node));
        radix->num_active_node--;
        if (parent == nullptr) {
            INSIST(radix->head == node);
            radix->head = nullptr;
            return;
        }
        omu_radix_node_t *child;
        if (parent->r == node) {
            parent->r = nullptr;
            child = parent->l;
        } else {
            INSIST(parent->l == node);
            parent->l = nullptr;
            child = parent->r;
        }
        if (parent->prefix != nullptr) return;
        // A glue node with one child joins nothing: it goes too.
        replace_child(radix, parent, child);
        omu_mem_put(radix->mctx, parent, sizeof(*parent));
        radix->num_active_node--;
        return;
    }

    omu_radix_node_t *child = node->r != nullptr ? node->r : node->l;
    replace_child(radix, node, child);
    deref_prefix(node->prefix);
    omu_mem_put(radix->mctx, node, sizeof(*node));
    radix->num_active_node--;
}
