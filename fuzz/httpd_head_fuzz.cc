// Fuzz target of the HTTP server's request-head parser, checked against a
// simple model of the parse written here. The first byte picks how the
// bytes arrive (all at once, or in pieces of chosen sizes); the rest, up
// to what the receive buffer holds, is what the client sent. While the
// head is incomplete every piece must be answered "not found"; the first
// other answer must be the model's for the bytes received so far, and on
// success the method, path, query string, protocol, close and host flags
// and the body bytes still to come must be the model's too, with every
// pointer inside the receive buffer and nothing after the buffer touched.
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "../lib/omu/httpd_p.h"
#include "fuzz_common.h"

namespace {

struct Model {
    omu_result_t result = OMU_R_NOTFOUND;
    unsigned int method = HTTPD_METHODNONE;
    std::string url;
    std::optional<std::string> query;
    std::string protocol;
    int flags = 0;
    uint64_t bodyleft = 0;
};

bool iequal_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (size_t i = 0; i < name.size(); i++) {
        char a = line[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The parse of `text` (what the buffer holds) as the server defines it.
Model model(const std::string &text) {
    Model m;
    // The text as the string searches see it: up to the first NUL.
    std::string c(text.c_str());
    size_t crlf = c.find("\r\n\r\n");
    size_t lf = c.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return m;
    size_t headend =
        lf != std::string::npos && (crlf == std::string::npos || lf < crlf) ? lf + 2 : crlf + 4;

    size_t p;
    if (c.compare(0, 4, "GET ") == 0) {
        m.method = HTTPD_METHODGET;
        p = 4;
    } else if (c.compare(0, 5, "POST ") == 0) {
        m.method = HTTPD_METHODPOST;
        p = 5;
    } else {
        m.result = OMU_R_RANGE;
        return m;
    }
    size_t urlend = c.find_first_of(" \r\n", p);  // the head's empty line bounds it
    std::string url = c.substr(p, urlend - p);
    size_t protostart = urlend + 1;

    if (url.compare(0, 6, "http:/") == 0 || url.compare(0, 7, "https:/") == 0) {
        size_t s1 = url.find('/');
        size_t s2 = url.find('/', s1 + 1);
        if (s2 == std::string::npos) {
            m.result = OMU_R_RANGE;
            return m;
        }
        size_t path = url.find('/', s2 + 1);
        url = path == std::string::npos ? std::string("/") : url.substr(path);
    }
    size_t q = url.find('?');
    if (q != std::string::npos) {
        m.query = url.substr(q + 1);
        url.resize(q);
    }
    size_t protoend = c.find_first_of("\r\n", protostart);
    std::string protocol = c.substr(protostart, protoend - protostart);
    if (protocol.compare(0, 8, "HTTP/1.0") != 0 && protocol.compare(0, 8, "HTTP/1.1") != 0) {
        m.result = OMU_R_RANGE;
        return m;
    }
    // The flags come from everything after the request line up to the
    // first NUL, the body included.
    std::string rest = c.substr(protoend + 1);
    if (rest.find("Connection: close") != std::string::npos) m.flags |= HTTPD_CLOSE;
    if (rest.find("Host: ") != std::string::npos) m.flags |= HTTPD_FOUNDHOST;

    // Body framing from the header lines of the head only.
    bool seen = false;
    uint64_t length = 0;
    std::string_view lines(c.data() + protoend + 1, headend - (protoend + 1));
    while (!lines.empty()) {
        size_t nl = lines.find('\n');
        std::string_view line = lines.substr(0, nl);
        lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (iequal_prefix(line, "Transfer-Encoding:")) {
            m.flags |= HTTPD_CLOSE;
            continue;
        }
        if (!iequal_prefix(line, "Content-Length:")) continue;
        line.remove_prefix(15);
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t first = i;
        unsigned __int128 v = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            v = v * 10 + unsigned(line[i] - '0');
            if (v > UINT64_MAX) {
                m.result = OMU_R_RANGE;
                return m;
            }
            i++;
        }
        if (i == first) {
            m.result = OMU_R_RANGE;
            return m;
        }
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i != line.size() || (seen && uint64_t(v) != length)) {
            m.result = OMU_R_RANGE;
            return m;
        }
        seen = true;
        length = uint64_t(v);
    }
    uint64_t withhead = text.size() - headend;
    m.bodyleft = length > withhead ? length - withhead : 0;
    m.url = url;
    m.protocol = protocol;
    if (protocol == "HTTP/1.1" && (m.flags & HTTPD_FOUNDHOST) == 0) {
        m.result = OMU_R_RANGE;
        return m;
    }
    m.result = OMU_R_SUCCESS;
    return m;
}

bool inside(const omu_httpd_t &h, const char *p) {
    return p >= h.recvbuf && p < h.recvbuf + HTTPD_RECVLEN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in(data, size);
    uint8_t mode = in.byte();
    // Piece sizes: all at once, or steps of 1 to 16 bytes chosen per piece.
    std::string all = in.rest().substr(0, HTTPD_RECVMAX);
    std::string pieces = all;  // sizes are read from the text's own bytes

    omu_httpd_t *h = new omu_httpd_t{};
    h->magic = HTTPD_MAGIC;
    h->state = HTTPD_STATE_RECV;

    size_t fed = 0;
    size_t k = 0;
    omu_result_t result = OMU_R_NOTFOUND;
    while (fed < all.size()) {
        size_t n = all.size() - fed;
        if (mode != 0) {
            size_t step = 1 + (uint8_t(pieces[k++ % pieces.size()]) ^ mode) % 16;
            if (step < n) n = step;
        }
        memcpy(h->recvbuf + fed, all.data() + fed, n);
        h->recvlen = static_cast<uint32_t>(fed);
        fed += n;
        result = omu__httpd_processrequest(h, static_cast<unsigned int>(n));
        // The field after the buffer holds exactly the count: the parser
        // wrote nothing past the buffer.
        FUZZ_CHECK(h->recvlen == fed);
        Model m = model(all.substr(0, fed));
        FUZZ_CHECK(result == m.result);
        if (result != OMU_R_NOTFOUND) {
            if (result == OMU_R_SUCCESS) {
                FUZZ_CHECK(h->method == m.method);
                FUZZ_CHECK(inside(*h, h->url) && inside(*h, h->protocol));
                FUZZ_CHECK(h->url == m.url);
                FUZZ_CHECK(h->protocol == m.protocol);
                if (m.query.has_value()) {
                    FUZZ_CHECK(h->querystring != nullptr && inside(*h, h->querystring));
                    FUZZ_CHECK(h->querystring == *m.query);
                } else {
                    FUZZ_CHECK(h->querystring == nullptr);
                }
                FUZZ_CHECK(h->flags == m.flags);
                FUZZ_CHECK(h->bodyleft == m.bodyleft);
            }
            break;
        }
    }
    // The terminator the parser writes stays inside the buffer.
    FUZZ_CHECK(h->recvlen <= HTTPD_RECVMAX);
    delete h;
    return 0;
}
