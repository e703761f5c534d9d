// Text to address: strict IPv4/IPv6 (omu_net_pton), the classic lenient
// IPv4 forms (omu_net_aton) and IPv6 zones by name or number.
#pragma once

#include <netinet/in.h>

#include <omu/result.h>

// 1 and the address in dst, 0 for text that is no address (dst untouched),
// -1 with errno EAFNOSUPPORT for another family.
int omu_net_pton(int af, const char *src, void *dst);
// 1 and the address in network order in *addr (when given), or 0.
int omu_net_aton(const char *cp, struct in_addr *addr);
// The zone of IPv6 address addr from an interface name (link-local only)
// or a decimal number: "success" or "failure".
[[nodiscard]] omu_result_t omu_netscope_pton(int af, const char *scopename, void *addr,
                                             uint32_t *zoneid);

// Capability probes, run once per process. "success", "not found" (the
// system lacks it), "unexpected error" or "disabled" (switched off).
omu_result_t omu_net_probeipv4(void);
omu_result_t omu_net_probeipv6(void);
omu_result_t omu_net_probeunix(void);
omu_result_t omu_net_probe_ipv6only(void);
omu_result_t omu_net_probe_ipv6pktinfo(void);
// Turn a probed "success" into "disabled" and back; for start-up only.
void omu_net_disableipv4(void);
void omu_net_disableipv6(void);
void omu_net_enableipv4(void);
void omu_net_enableipv6(void);
// The usable UDP source ports: always 1024 to 65535.
omu_result_t omu_net_getudpportrange(int af, in_port_t *low, in_port_t *high);
