// The DNS library's scalar types and the forward declarations of its object
// types, so that headers can name each other's objects without including
// each other. Each object is defined in the header of its own topic.
#pragma once

#include <omu/types.h>

// Wire-form scalars.
typedef omu_uint16_t dns_rdataclass_t;  // record class (IN 1, CH 3, HS 4, ANY 255 ...)
typedef omu_uint16_t dns_rdatatype_t;   // record type (A 1, NS 2 ...)
typedef omu_uint32_t dns_ttl_t;         // time to live in seconds
typedef omu_uint16_t dns_rcode_t;       // response code, 12 bits with EDNS
typedef omu_uint16_t dns_tsigerror_t;   // TSIG error field (BADSIG 16 ...)
typedef omu_uint16_t dns_opcode_t;      // message opcode (QUERY 0 ...)
typedef omu_uint16_t dns_messageid_t;   // message id
typedef omu_uint8_t dns_secalg_t;       // DNSSEC algorithm number
typedef omu_uint8_t dns_secproto_t;     // KEY protocol number
typedef omu_uint16_t dns_keyflags_t;    // KEY/DNSKEY flags
typedef omu_uint16_t dns_keytag_t;      // key tag
typedef omu_uint16_t dns_cert_t;        // CERT certificate type
typedef omu_uint8_t dns_dsdigest_t;     // DS digest type
typedef omu_uint16_t dns_iterations_t;  // NSEC3 iterations
typedef omu_uint16_t dns_trust_t;       // how far a cached rdataset is trusted
typedef int dns_section_t;              // message section number (question 0 ...)

// Objects, defined in their own headers.
typedef struct dns_name dns_name_t;
typedef struct dns_fixedname dns_fixedname_t;
typedef unsigned char dns_offsets_t[128];
typedef struct dns_compress dns_compress_t;
typedef struct dns_decompress dns_decompress_t;
typedef struct dns_rdata dns_rdata_t;
typedef struct dns_rdatalist dns_rdatalist_t;
typedef struct dns_rdataset dns_rdataset_t;
typedef struct dns_rdatasetiter dns_rdatasetiter_t;
typedef struct dns_rdatacallbacks dns_rdatacallbacks_t;
typedef struct dns_message dns_message_t;
typedef struct dns_db dns_db_t;
typedef void dns_dbnode_t;
typedef void dns_dbversion_t;
typedef struct dns_dbiterator dns_dbiterator_t;
typedef struct dns_view dns_view_t;
typedef struct dns_tsigkey dns_tsigkey_t;
typedef struct dns_stats dns_stats_t;
typedef struct dns_acache dns_acache_t;
typedef struct dns_acacheentry dns_acacheentry_t;
typedef struct dst_key dst_key_t;
typedef struct dst_context dst_context_t;

// The per-type record structures' shared header and the text-form context
// are defined in rdata.h.
typedef struct dns_rdatacommon dns_rdatacommon_t;
typedef struct dns_rdata_textctx dns_rdata_textctx_t;

// Called by record loaders for each rdataset loaded.
typedef omu_result_t (*dns_addrdatasetfunc_t)(void *arg, dns_name_t *name,
                                              dns_rdataset_t *rdataset);
