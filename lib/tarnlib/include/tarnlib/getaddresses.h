// Host texts from command lines and commands (an IPv4 literal, an IPv6
// literal with an optional scope, or a host name) turned into socket
// addresses with a given port.
#pragma once

#include <omu/result.h>
#include <omu/sockaddr.h>

// Stores up to addrsize (> 0) addresses of hostname with port in addrs and
// their number in *addrcount. Results: success; "address family not
// supported" (an IPv6 literal without IPv6); the scope conversion's failure
// ("failure"); "not found" (no such name, or no IPv4 or IPv6 address);
// "failure" (any other resolver error). A host name is resolved by the
// system resolver and blocks the calling thread.
[[nodiscard]] omu_result_t tarnlib_getaddresses(const char *hostname, in_port_t port,
                                                omu_sockaddr_t *addrs, int addrsize,
                                                int *addrcount);
