// NSAP-PTR (type 23, class IN): the name under which an NSAP address is
// published. Never compressed, no name checks, no additional data.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

namespace {
using in_nsap_ptr_ops =
    dns__singlename::ops<dns_rdata_in_nsap_ptr_t, &dns_rdata_in_nsap_ptr_t::owner,
                         dns__singlename::traits{dns_rdatatype_nsap_ptr, false, namecheck::none,
                                                 targetcheck::none}>;
constexpr auto fromtext_in_nsap_ptr = in_nsap_ptr_ops::fromtext;
constexpr auto totext_in_nsap_ptr = in_nsap_ptr_ops::totext;
constexpr auto fromwire_in_nsap_ptr = in_nsap_ptr_ops::fromwire;
constexpr auto towire_in_nsap_ptr = in_nsap_ptr_ops::towire;
constexpr auto compare_in_nsap_ptr = in_nsap_ptr_ops::compare;
constexpr auto fromstruct_in_nsap_ptr = in_nsap_ptr_ops::fromstruct;
constexpr auto tostruct_in_nsap_ptr = in_nsap_ptr_ops::tostruct;
constexpr auto freestruct_in_nsap_ptr = in_nsap_ptr_ops::freestruct;
constexpr auto additionaldata_in_nsap_ptr = in_nsap_ptr_ops::additionaldata;
constexpr auto digest_in_nsap_ptr = in_nsap_ptr_ops::digest;
constexpr auto checkowner_in_nsap_ptr = in_nsap_ptr_ops::checkowner;
constexpr auto checknames_in_nsap_ptr = in_nsap_ptr_ops::checknames;
constexpr auto casecompare_in_nsap_ptr = in_nsap_ptr_ops::casecompare;
}  // namespace

DNS__RDATA_IMPL(in_nsap_ptr, 23, 1);
