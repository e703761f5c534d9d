// Address text conversion of the lightweight-resolver library, so that it
// needs nothing beyond the C library: a permissive IPv4 reader, strict IPv4
// and IPv6 readers, and writers for both families.
#pragma once

#include <netinet/in.h>

#include <cstddef>

// 1 when cp is an IPv4 address in dotted, shortened, octal or hexadecimal
// form (parts that overflow 32 bits are refused), the address stored into
// addr when it is not null; 0 otherwise, addr untouched. Whitespace ends
// the address and the rest of the text is ignored.
int skiff_net_aton(const char *cp, struct in_addr *addr);

// af AF_INET: a strict dotted quad into 4 bytes; AF_INET6: IPv6 text into
// 16 bytes. 1 valid, 0 invalid (dst untouched); another af: -1 with errno
// EAFNOSUPPORT.
int skiff_net_pton(int af, const char *src, void *dst);

// Writes the text of a 4- or 16-byte address into dst (size bytes) and
// returns dst; null with errno ENOSPC when it does not fit, or EAFNOSUPPORT
// for another af. 46 bytes always suffice.
const char *skiff_net_ntop(int af, const void *src, char *dst, size_t size);
