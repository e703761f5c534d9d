// One record's data as a descriptor over uncompressed wire bytes it does not
// own, and the record-data operations that dispatch to each type's code:
// text, wire and structure forms, canonical comparison, digests, checks.
#pragma once

#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/region.h>

#include <dns/types.h>

// A record's data. The initialised state is data null, length 0, class 0,
// type 0, flags 0 and the link unlinked.
struct dns_rdata {
    unsigned char *data;       // first byte of the uncompressed wire data; not owned
    unsigned int length;       // number of data bytes (below 65536)
    dns_rdataclass_t rdclass;  // record class
    dns_rdatatype_t type;      // record type
    unsigned int flags;        // DNS_RDATAFLAG_* bits only
    OMU_LINK(dns_rdata_t) link;  // for rdatalists and difference tuples
};

// An update meta record without data: written as nothing in text and wire.
#define DNS_RDATAFLAG_UPDATE 0x0001
// A signature made with a key held offline (carried through slabs).
#define DNS_RDATAFLAG_OFFLINE 0x0002

// Text flags of the text context.
#define DNS_RDATATEXT_MULTILINE 0x01  // parentheses and line breaks per type
#define DNS_RDATATEXT_COMMENT 0x02    // comments after values (with MULTILINE)

// Text-to-wire option bits of every fromtext.
#define DNS_RDATAOPT_DOWNCASE 0x01        // lower-case every name read
#define DNS_RDATAOPT_NAMECHECK 0x02       // check host-name and mailbox fields, warn
#define DNS_RDATAOPT_NAMECHECKFATAL 0x04  // a failed check fails the record
#define DNS_RDATAOPT_REVERSEOWNER 0x08    // owner lies in a reverse-mapping tree
#define DNS_RDATAOPT_MXCHECK 0x10         // warn when an MX target reads as an address
#define DNS_RDATAOPT_MXCHECKFATAL 0x20    // such an MX target fails the record

// The context the text writers hand to a type's totext.
struct dns_rdata_textctx {
    const dns_name_t *origin;  // names below it are written relative; may be null
    unsigned int flags;        // DNS_RDATATEXT_* bits
    unsigned int width;        // line width for wrapped data (60 by default)
    const char *linebreak;     // written at each possible line break (" " by default)
};

// The header of every per-type record structure.
struct dns_rdatacommon {
    dns_rdataclass_t rdclass;  // class of the record
    dns_rdatatype_t rdtype;    // type of the record
    OMU_LINK(struct dns_rdatacommon) link;  // for the application; unlinked by the operations
};

// Called for each embedded name whose data belongs in the additional section.
typedef omu_result_t (*dns_additionaldatafunc_t)(void *arg, dns_name_t *name,
                                                 dns_rdatatype_t type);
// Called with successive pieces of a record's canonical form.
typedef omu_result_t (*dns_digestfunc_t)(void *arg, omu_region_t *data);
