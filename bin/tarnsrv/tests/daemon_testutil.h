// Shared helpers of the daemon's unit tests: a logging context whose one
// channel writes to a temporary file (installed as ns_g_lctx), and a
// fixture that parses configuration texts with the built-in defaults
// loaded into ns_g_config / ns_g_defaults.
#pragma once

#include <dns/log.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omucfg/cfg.h>
#include <omucfg/log.h>
#include <omucfg/tarnconf.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <string>
#include <utility>

// A context with the daemon's, the DNS and the configuration categories;
// everything at `level` and above goes to a temporary file.
class LogCapture {
   public:
    omu_log_t *lctx = nullptr;
    FILE *stream = nullptr;

    void open(omu_mem_t *mctx, int level = OMU_LOG_DEBUG(10)) {
        omu_logconfig_t *lcfg = nullptr;
        ASSERT_EQ(omu_log_create(mctx, &lctx, &lcfg), OMU_R_SUCCESS);
        omu_log_registercategories(lctx, ns_g_categorytable);
        omu_log_registermodules(lctx, ns_g_moduletable);
        dns_log_init(lctx);
        cfg_log_init(lctx);
        omu_log_setdebuglevel(lctx, 10);
        stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        // Other threads log while a test reads: every write lands at the
        // end, and the reads below go through a descriptor of their own,
        // never moving the stream the log writes through.
        int fl = fcntl(fileno(stream), F_GETFL);
        ASSERT_EQ(fcntl(fileno(stream), F_SETFL, fl | O_APPEND), 0);
        omu_logdestination_t dest{};
        dest.file.stream = stream;
        dest.file.versions = OMU_LOG_ROLLNEVER;
        ASSERT_EQ(omu_log_createchannel(lcfg, "t", OMU_LOG_TOFILEDESC, level, &dest,
                                        OMU_LOG_PRINTLEVEL),
                  OMU_R_SUCCESS);
        ASSERT_EQ(omu_log_usechannel(lcfg, "t", nullptr, nullptr), OMU_R_SUCCESS);
    }
    void close() {
        if (lctx != nullptr) omu_log_destroy(&lctx);
        if (stream != nullptr) fclose(stream);
        stream = nullptr;
    }
    // Everything written so far; clear() forgets it.
    std::string text() {
        fflush(stream);
        std::string s;
        char buf[4096];
        for (off_t at = start_;;) {
            ssize_t n = pread(fileno(stream), buf, sizeof(buf), at);
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return s;
    }
    void clear() {
        fflush(stream);
        struct stat st;
        start_ = fstat(fileno(stream), &st) == 0 ? st.st_size : 0;
    }

   private:
    off_t start_ = 0;
};

// Parses texts of the daemon's grammar; the defaults are parsed first and
// set as ns_g_config / ns_g_defaults, the capture is ns_g_lctx.
class ConfigTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(log_.open(mctx_));
        ns_g_lctx = log_.lctx;
        ASSERT_EQ(cfg_parser_create(mctx_, log_.lctx, &pctx_), OMU_R_SUCCESS);
        ASSERT_EQ(ns_config_parsedefaults(pctx_, &defaults_), OMU_R_SUCCESS);
        ns_g_config = defaults_;
        ASSERT_EQ(cfg_map_get(defaults_, "options", &ns_g_defaults), OMU_R_SUCCESS);
    }
    void TearDown() override {
        for (auto &[parser, tree] : trees_) {
            if (tree != nullptr) cfg_obj_destroy(parser, &tree);
            cfg_parser_destroy(&parser);
        }
        if (defaults_ != nullptr) cfg_obj_destroy(pctx_, &defaults_);
        ns_g_config = nullptr;
        ns_g_defaults = nullptr;
        if (pctx_ != nullptr) cfg_parser_destroy(&pctx_);
        ns_g_lctx = nullptr;
        log_.close();
        if (mctx_ != nullptr) {
            EXPECT_EQ(omu_mem_inuse(mctx_), 0u) << "memory not given back";
            omu_mem_destroy(&mctx_);
        }
    }

    // Parses a whole configuration file text (named "none" in messages),
    // each text with a parser of its own.
    const cfg_obj_t *parse(const std::string &text, const cfg_type_t *type = &cfg_type_tarnsrvconf) {
        texts_.push_back(text);
        std::string &t = texts_.back();
        omu_buffer_t b;
        omu_buffer_init(&b, t.data(), static_cast<unsigned int>(t.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(t.size()));
        cfg_parser_t *parser = nullptr;
        EXPECT_EQ(cfg_parser_create(mctx_, log_.lctx, &parser), OMU_R_SUCCESS);
        if (parser == nullptr) return nullptr;
        cfg_obj_t *tree = nullptr;
        EXPECT_EQ(cfg_parse_buffer(parser, &b, type, &tree), OMU_R_SUCCESS) << text << "\n"
                                                                            << log_.text();
        fflush(stdout);
        trees_.emplace_back(parser, tree);
        return tree;
    }
    static const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
        const cfg_obj_t *obj = nullptr;
        return cfg_map_get(map, name, &obj) == OMU_R_SUCCESS ? obj : nullptr;
    }
    // The options map of a parsed configuration.
    static const cfg_obj_t *options(const cfg_obj_t *conf) { return get(conf, "options"); }

    omu_mem_t *mctx_ = nullptr;
    cfg_parser_t *pctx_ = nullptr;
    cfg_obj_t *defaults_ = nullptr;
    LogCapture log_;
    std::list<std::string> texts_;
    std::list<std::pair<cfg_parser_t *, cfg_obj_t *>> trees_;
};
