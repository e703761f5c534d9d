// The per-type record structures (dns_rdata_soa_t, dns_rdata_in_a_t ...)
// that the structure conversions fill and read. Each type's structure is
// declared in its own header under dns/rdata/, one include line per type,
// kept in type-number order.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdata/in_1/a_1.h>
#include <dns/rdata/ch_3/a_1.h>
#include <dns/rdata/hs_4/a_1.h>
#include <dns/rdata/generic/ns_2.h>
#include <dns/rdata/generic/md_3.h>
#include <dns/rdata/generic/mf_4.h>
#include <dns/rdata/generic/cname_5.h>
#include <dns/rdata/generic/soa_6.h>
#include <dns/rdata/generic/mb_7.h>
#include <dns/rdata/generic/mg_8.h>
#include <dns/rdata/generic/mr_9.h>
#include <dns/rdata/generic/null_10.h>
#include <dns/rdata/generic/ptr_12.h>
#include <dns/rdata/generic/hinfo_13.h>
#include <dns/rdata/generic/minfo_14.h>
#include <dns/rdata/generic/mx_15.h>
#include <dns/rdata/generic/txt_16.h>
#include <dns/rdata/generic/rp_17.h>
#include <dns/rdata/generic/afsdb_18.h>
#include <dns/rdata/generic/x25_19.h>
#include <dns/rdata/generic/isdn_20.h>
#include <dns/rdata/generic/rt_21.h>
#include <dns/rdata/in_1/px_26.h>
#include <dns/rdata/generic/gpos_27.h>
#include <dns/rdata/in_1/aaaa_28.h>
#include <dns/rdata/in_1/srv_33.h>
#include <dns/rdata/in_1/naptr_35.h>
#include <dns/rdata/in_1/kx_36.h>
#include <dns/rdata/generic/cert_37.h>
#include <dns/rdata/generic/dname_39.h>
#include <dns/rdata/generic/opt_41.h>
#include <dns/rdata/generic/sshfp_44.h>
#include <dns/rdata/in_1/dhcid_49.h>
#include <dns/rdata/generic/spf_99.h>
#include <dns/rdata/generic/unspec_103.h>
