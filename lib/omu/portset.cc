// Port sets as a 65536-bit map with a running count of members.
#include <omu/assertions.h>
#include <omu/portset.h>

#include <cstring>

namespace {
// Together with word this locates a port: 53 is in word 1 (53 / 32) at bit 21 (53 % 32).
constexpr uint32_t bit(in_port_t port) {
    return uint32_t(1) << (port % 32);
}
uint32_t &word(omu_portset_t *portset, in_port_t port) {
    return portset->buf[port / 32];
}
}  // namespace

// The zeroed memory is already a valid empty set, with no bits and a count of 0. *portsetp must be
// null on entry and stays so if memory runs out.
omu_result_t omu_portset_create(omu_mem_t *mctx, omu_portset_t **portsetp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(portsetp != nullptr && *portsetp == nullptr);
    auto *portset = static_cast<omu_portset_t *>(omu_mem_get(mctx, sizeof(omu_portset_t)));
    if (portset == nullptr) return OMU_R_NOMEMORY;
    memset(portset, 0, sizeof(*portset));
    *portsetp = portset;
    return OMU_R_SUCCESS;
}

void omu_portset_destroy(omu_mem_t *mctx, omu_portset_t **portsetp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(portsetp != nullptr && *portsetp != nullptr);
    // The size must equal the one requested in omu_portset_create.
    omu_mem_put(mctx, *portsetp, sizeof(omu_portset_t));
    *portsetp = nullptr;
}

omu_boolean_t omu_portset_isset(omu_portset_t *portset, in_port_t port) {
    REQUIRE(portset != nullptr);
    return (word(portset, port) & bit(port)) != 0 ? OMU_TRUE : OMU_FALSE;
}

// Returns the running count without scanning the map. It is right only while every change to the
// bits goes through add and remove. A full set counts 65536, one more than in_port_t can hold.
unsigned int omu_portset_nports(omu_portset_t *portset) {
    REQUIRE(portset != nullptr);
    return portset->nports;
}

void omu_portset_add(omu_portset_t *portset, in_port_t port) {
    REQUIRE(portset != nullptr);
    uint32_t &w = word(portset, port);
    // Only a port not yet in the set raises the count, so adding a duplicate, or a range that
    // overlaps an earlier one, counts nothing twice.
    if ((w & bit(port)) == 0) {
        w |= bit(port);
        portset->nports++;
    }
}

void omu_portset_remove(omu_portset_t *portset, in_port_t port) {
    REQUIRE(portset != nullptr);
    uint32_t &w = word(portset, port);
    // Removing an absent port changes nothing, which keeps nports from dropping below zero.
    if ((w & bit(port)) != 0) {
        w &= ~bit(port);
        portset->nports--;
    }
}

// The loop tests for port_hi before incrementing, so a range ending at
// 65535 stops there instead of wrapping to 0 and running forever.
void omu_portset_addrange(omu_portset_t *portset, in_port_t port_lo, in_port_t port_hi) {
    REQUIRE(portset != nullptr);
    REQUIRE(port_lo <= port_hi);
    for (in_port_t p = port_lo;; p++) {
        omu_portset_add(portset, p);
        if (p == port_hi) break;
    }
}

// Both ends are included, and equal ends remove a single port. The end test stands before the
// increment for the same reason as in omu_portset_addrange.
void omu_portset_removerange(omu_portset_t *portset, in_port_t port_lo, in_port_t port_hi) {
    REQUIRE(portset != nullptr);
    REQUIRE(port_lo <= port_hi);
    for (in_port_t p = port_lo;; p++) {
        omu_portset_remove(portset, p);
        if (p == port_hi) break;
    }
}
