// Helpers of the digest and HMAC tests: repeated text, and bytes to and
// from lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace digest_peer {

// `s` written `n` times.
inline std::string rep(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++) {
        out.append(s);
    }
    return out;
}

inline std::string tohex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    }
    return out;
}

inline const unsigned char *u8(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

}  // namespace digest_peer
