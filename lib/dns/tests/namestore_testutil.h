// Names made from text for the suites that ask for many, each kept (and
// its pointer valid) while the store lives.
#pragma once

#include <dns/name.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <cstring>
#include <deque>
#include <memory>

class NameStore {
   public:
    // The absolute name `text` (a failure to parse is a test failure).
    dns_name_t *name(const char *text) {
        names_.emplace_back(new dns_fixedname_t);
        dns_name_t *n = dns_fixedname_initname(names_.back().get());
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        EXPECT_EQ(dns_name_fromtext(n, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS) << text;
        return n;
    }
    // Lets go of every name: pointers handed out before go stale.
    void clear() { names_.clear(); }

   private:
    std::deque<std::unique_ptr<dns_fixedname_t>> names_;
};
