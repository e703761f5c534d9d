// The transfer context without a connection, for the fuzz target and the
// tests: response messages are handed to it directly, as the receive step
// would after reading them from the primary.
#pragma once

#include <dns/xfrin.h>

// A context for the zone with `xfrtype` whose request has been rendered
// (id, serials and the request's TSIG set) but goes nowhere. Results as
// dns_xfrin_create2.
[[nodiscard]] omu_result_t dns__xfrin_createfeed(dns_zone_t *zone, dns_rdatatype_t xfrtype,
                                                 dns_tsigkey_t *tsigkey, omu_mem_t *mctx,
                                                 dns_xfrindone_t done, dns_xfrin_ctx_t **xfrp);
// One response message. *endedp becomes true once the transfer has ended
// (done was called); later messages are ignored. A restart for AXFR, or
// the follow-up AXFR request after an SOA query, is prepared in place.
void dns__xfrin_feed(dns_xfrin_ctx_t *xfr, const unsigned char *data, unsigned int length,
                     omu_boolean_t *endedp);
// The id the next response must carry.
dns_messageid_t dns__xfrin_id(dns_xfrin_ctx_t *xfr);
// The request as rendered (without its length prefix).
void dns__xfrin_request(dns_xfrin_ctx_t *xfr, omu_region_t *region);
