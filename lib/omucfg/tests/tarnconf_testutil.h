// Helpers of the grammar tests: one parse with its own parser and a log
// channel the test reads back, printing and documenting to a string, and a
// structural comparison of two trees.
#pragma once

#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/log.h>
#include <omucfg/tarnconf.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cfgtree_testutil.h"

namespace cfgtest {

inline void append(void *closure, const char *text, int textlen) {
    static_cast<std::string *>(closure)->append(text, static_cast<size_t>(textlen));
}

// The canonical text of an object.
inline std::string print(const cfg_obj_t *obj) {
    std::string s;
    cfg_print(obj, append, &s);
    return s;
}

// The grammar documentation of a type.
inline std::string doc(const cfg_type_t *type) {
    std::string s;
    cfg_print_grammar(type, append, &s);
    return s;
}

// The process's one log context: the static category and module tables
// are chained into the first context that registers them, so the tests
// share one context (never destroyed) whose channel writes bare messages
// (no time, level or category) to a temporary file.
struct SharedLog {
    omu_mem_t *mctx = nullptr;
    omu_log_t *lctx = nullptr;
    FILE *stream = nullptr;

    static SharedLog &get() {
        static SharedLog *log = [] {
            auto *l = new SharedLog;
            EXPECT_EQ(omu_mem_create(0, 0, &l->mctx), OMU_R_SUCCESS);
            omu_logconfig_t *lcfg = nullptr;
            EXPECT_EQ(omu_log_create(l->mctx, &l->lctx, &lcfg), OMU_R_SUCCESS);
            cfg_log_init(l->lctx);
            l->stream = tmpfile();
            EXPECT_NE(l->stream, nullptr);
            omu_logdestination_t dest{};
            dest.file.stream = l->stream;
            dest.file.versions = OMU_LOG_ROLLNEVER;
            EXPECT_EQ(omu_log_createchannel(lcfg, "t", OMU_LOG_TOFILEDESC, OMU_LOG_INFO, &dest, 0),
                      OMU_R_SUCCESS);
            EXPECT_EQ(omu_log_usechannel(lcfg, "t", nullptr, nullptr), OMU_R_SUCCESS);
            return l;
        }();
        return *log;
    }

    long end() {
        fflush(stream);
        fseek(stream, 0, SEEK_END);
        return ftell(stream);
    }
};

// One parse: its own memory context and parser, the tree it made, and what
// it logged. Everything is released in reverse order.
class Parse {
   public:
    omu_mem_t *mctx = nullptr;
    omu_log_t *lctx = nullptr;
    cfg_parser_t *pctx = nullptr;
    cfg_obj_t *tree = nullptr;
    omu_result_t result = OMU_R_FAILURE;

    Parse() {
        SharedLog &log = SharedLog::get();
        lctx = log.lctx;
        start_ = log.end();
        EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        EXPECT_EQ(cfg_parser_create(mctx, lctx, &pctx), OMU_R_SUCCESS);
    }
    ~Parse() {
        if (tree != nullptr) cfg_obj_destroy(pctx, &tree);
        if (pctx != nullptr) cfg_parser_destroy(&pctx);
        if (mctx != nullptr) omu_mem_destroy(&mctx);
    }
    Parse(const Parse &) = delete;
    Parse &operator=(const Parse &) = delete;

    // Parses `text` from a buffer; the objects carry the file name "none".
    omu_result_t buffer(const std::string &text, const cfg_type_t *type) {
        text_ = text;
        omu_buffer_t b;
        omu_buffer_init(&b, text_.data(), static_cast<unsigned int>(text_.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(text_.size()));
        result = cfg_parse_buffer(pctx, &b, type, &tree);
        return result;
    }

    omu_result_t file(const std::string &path, const cfg_type_t *type) {
        result = cfg_parse_file(pctx, path.c_str(), type, &tree);
        return result;
    }

    // Everything logged so far, one message a line.
    std::string log() {
        FILE *stream = SharedLog::get().stream;
        fflush(stream);
        fseek(stream, start_, SEEK_SET);
        std::string s;
        int c;
        while ((c = fgetc(stream)) != EOF) s += char(c);
        return s;
    }

    // The value of a clause of a map (null when absent).
    static const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
        const cfg_obj_t *obj = nullptr;
        if (cfg_map_get(map, name, &obj) != OMU_R_SUCCESS) return nullptr;
        return obj;
    }

   private:
    long start_ = 0;
    std::string text_;
};

// The tuple field count and the structural comparison of two trees.
using cfgtree::same_tree;
using cfgtree::tuple_fields;

}  // namespace cfgtest
