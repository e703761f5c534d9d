// Result codes of the lightweight-resolver library. The same numbers are
// function results and travel in the `result` field of response headers,
// so they are fixed: never renumber one.
#pragma once

#include <cstdint>

typedef uint32_t skiff_result_t;

inline constexpr skiff_result_t SKIFF_R_SUCCESS = 0;        // success
inline constexpr skiff_result_t SKIFF_R_NOMEMORY = 1;       // an allocation hook returned null
inline constexpr skiff_result_t SKIFF_R_TIMEOUT = 2;        // no reply within the time-out
inline constexpr skiff_result_t SKIFF_R_NOTFOUND = 3;       // file cannot be opened; name not found
inline constexpr skiff_result_t SKIFF_R_UNEXPECTEDEND = 4;  // fewer bytes than a field needs
inline constexpr skiff_result_t SKIFF_R_FAILURE = 5;        // a semantic check failed
inline constexpr skiff_result_t SKIFF_R_IOERROR = 6;        // socket, send, receive or wait failed
inline constexpr skiff_result_t SKIFF_R_TRAILINGDATA = 9;   // bytes after a complete record
inline constexpr skiff_result_t SKIFF_R_RETRY = 11;         // a datagram from another sender
inline constexpr skiff_result_t SKIFF_R_NOTYPE = 12;        // the name has no records of the type
inline constexpr skiff_result_t SKIFF_R_TOOLARGE = 13;      // a datagram filled the receive storage
