// A logging context whose one channel writes to a temporary file, for the
// suites that check what the library logs: made with the DNS categories
// and modules, read back from a remembered offset.
#pragma once

#include <dns/log.h>
#include <gtest/gtest.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdio>
#include <string>

class LogFile {
   public:
    omu_log_t *lctx = nullptr;  // the context, with the DNS categories
    FILE *stream = nullptr;     // what its channel writes to

    // Makes the context in `mctx` with the one channel "t" at `level`
    // printing `flags`. It uses fatal assertions: call it under
    // ASSERT_NO_FATAL_FAILURE. The library's context is not set here.
    void open(omu_mem_t *mctx, int level, unsigned int flags) {
        omu_logconfig_t *lcfg = nullptr;
        ASSERT_EQ(omu_log_create(mctx, &lctx, &lcfg), OMU_R_SUCCESS);
        dns_log_init(lctx);
        stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        omu_logdestination_t dest{};
        dest.file.stream = stream;
        dest.file.versions = OMU_LOG_ROLLNEVER;
        ASSERT_EQ(omu_log_createchannel(lcfg, "t", OMU_LOG_TOFILEDESC, level, &dest, flags),
                  OMU_R_SUCCESS);
        ASSERT_EQ(omu_log_usechannel(lcfg, "t", nullptr, nullptr), OMU_R_SUCCESS);
    }

    // Destroys what open() made.
    void close() {
        if (lctx != nullptr) omu_log_destroy(&lctx);
        if (stream != nullptr) fclose(stream);
        stream = nullptr;
    }

    // The end of what was written so far, for since().
    long end() {
        fseek(stream, 0, SEEK_END);
        return ftell(stream);
    }

    // What was written from offset `start` on.
    std::string since(long start) {
        fflush(stream);
        fseek(stream, start, SEEK_SET);
        std::string s;
        int c;
        while ((c = fgetc(stream)) != EOF) s += char(c);
        return s;
    }
};
