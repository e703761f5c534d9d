// HIP (type 55) record data as a structure: a host identity tag, a public
// key with its algorithm and the rendezvous servers, with an iterator over
// the servers. Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

typedef struct dns_rdata_hip {
    dns_rdatacommon_t common;  // class, type HIP (55), link
    omu_mem_t *mctx;           // owner of the copied hit, key and servers, or null
    unsigned char *hit;        // the host identity tag, hit_len bytes
    unsigned char *key;        // the public key, key_len bytes
    unsigned char *servers;    // the server names in wire form, back to back; null when none
    omu_uint8_t algorithm;     // public-key algorithm
    omu_uint8_t hit_len;       // bytes of hit, at least 1
    omu_uint16_t key_len;      // bytes of key, at least 1
    omu_uint16_t servers_len;  // bytes of servers
    omu_uint16_t offset;       // iterator: offset of the current server; servers_len when done
} dns_rdata_hip_t;

// Puts the iterator on the first server. Results: "success"; "no more"
// when there is none.
[[nodiscard]] omu_result_t dns_rdata_hip_first(dns_rdata_hip_t *hip);

// Moves past the current server. Results: "success" when another follows,
// "no more" at the end (and when the iteration was already over).
[[nodiscard]] omu_result_t dns_rdata_hip_next(dns_rdata_hip_t *hip);

// Makes the initialised `name` describe the server at the iterator (it
// refers into servers unless it has a buffer of its own). Calling it when
// the iteration is over is a fatal assertion.
void dns_rdata_hip_current(dns_rdata_hip_t *hip, dns_name_t *name);
