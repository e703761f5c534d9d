// The key-ring commands on a small hand-made server: "tsig-list" lists
// static and negotiated keys of every view in tree order, "tsig-delete"
// removes only negotiated keys of the exact name (in the named view or in
// all), and both report a lack of answer space.
#include <gtest/gtest.h>

#include <dns/name.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/task.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>

#include <cstring>
#include <functional>
#include <string>

#include "server_fixture.h"

namespace {

// Drives ns_server_tsiglist and ns_server_tsigdelete directly and compares their result codes and
// exact answer text. SetUp fills server_ by hand with a task and two views, each with its own key
// rings, and sets none of the ns_g_ globals. A test puts keys into a ring with addkey, then passes
// a command string to run, which executes it on the server task while the test thread waits. Keys
// changed by one command stay changed for the next, so the order of the run calls within a test
// matters.
class TsigCommandTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(omu_entropy_create(mctx_, &entropy_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, entropy_, 0), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx_, 2, 0, &taskmgr_), OMU_R_SUCCESS);
        server_.magic = NS_SERVER_MAGIC;
        server_.mctx = mctx_;
        ASSERT_EQ(omu_task_create(taskmgr_, 0, &server_.task), OMU_R_SUCCESS);
        OMU_LIST_INIT(server_.viewlist);
        addview("one");
        addview("two");
    }

    // Takes down in the reverse order of use: the memory context goes last because everything
    // above was allocated from it.
    void TearDown() override {
        while (!OMU_LIST_EMPTY(server_.viewlist)) {
            dns_view_t *view = OMU_LIST_HEAD(server_.viewlist);
            // The unlink reads the link inside the view, so it has to come before the detach,
            // which may free the view.
            OMU_LIST_UNLINK(server_.viewlist, view, link);
            dns_view_detach(&view);
        }
        omu_task_detach(&server_.task);
        omu_taskmgr_destroy(&taskmgr_);
        dst_lib_destroy();
        omu_entropy_detach(&entropy_);
        omu_mem_destroy(&mctx_);
    }

    // Makes the static ring only; the tests use dynamickeys as dns_view_create leaves it.
    void addview(const char *name) {
        dns_view_t *view = nullptr;
        ASSERT_EQ(dns_view_create(mctx_, 1, name, &view), OMU_R_SUCCESS);
        dns_tsig_keyring_t *ring = nullptr;
        ASSERT_EQ(dns_tsigkeyring_create(mctx_, &ring), OMU_R_SUCCESS);
        dns_view_setkeyring(view, ring);
        // The list keeps the reference from dns_view_create until TearDown. Appending puts "one"
        // before "two", the order the expected listings rely on.
        OMU_LIST_APPEND(server_.viewlist, view, link);
    }

    // Gives a borrowed pointer, or null for a name SetUp did not add; the tests dereference it
    // unchecked.
    dns_view_t *view(const char *name) {
        for (dns_view_t *v = OMU_LIST_HEAD(server_.viewlist); v != nullptr;
             v = OMU_LIST_NEXT(v, link))
            if (strcmp(v->name, name) == 0) return v;
        return nullptr;
    }

    static omu_result_t fromtext(dns_name_t *name, const char *text) {
        omu_buffer_t b;
        unsigned int len = static_cast<unsigned int>(strlen(text));
        omu_buffer_init(&b, const_cast<char *>(text), len);
        // A freshly initialised buffer counts as empty, so the text must be marked as used before
        // the parser can read it.
        omu_buffer_add(&b, len);
        return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
    }

    // A creator marks the key as negotiated, null as static. The ring is chosen separately, so the
    // caller must pass the one that matches.
    void addkey(dns_tsig_keyring_t *ring, const char *keyname, const char *creator) {
        dns_fixedname_t fk, fc;
        dns_name_t *k = dns_fixedname_initname(&fk), *c = dns_fixedname_initname(&fc);
        ASSERT_EQ(fromtext(k, keyname), OMU_R_SUCCESS);
        if (creator != nullptr) {
            ASSERT_EQ(fromtext(c, creator), OMU_R_SUCCESS);
        }
        unsigned char secret[16] = {1, 2, 3};
        dns_tsigkey_t *key = nullptr;
        ASSERT_EQ(dns_tsigkey_create(k, dns_tsig_hmacmd5_name, secret, sizeof(secret),
                                     creator != nullptr, creator != nullptr ? c : nullptr, 0, 0,
                                     mctx_, ring, &key),
                  OMU_R_SUCCESS);
        // Drops only this reference; the ring still holds the key.
        dns_tsigkey_detach(&key);
    }

    // Runs fn as an event of the server task (exclusive mode is entered
    // from there) and waits for it.
    void on_task(std::function<void()> fn) { run_on_task(mctx_, server_.task, std::move(fn)); }

    // Runs a command with an answer buffer of `space` bytes: (result, text).
    std::pair<omu_result_t, std::string> run(const std::string &command, unsigned int space = 1024) {
        // The extra byte stays zero even when the answer fills the buffer: with space 30, index 30
        // still ends the text.
        std::string mem(space + 1, '\0');
        omu_buffer_t text;
        omu_buffer_init(&text, mem.data(), space);
        // The delete command takes a writable string, so it gets a copy.
        std::string args = command;
        omu_result_t result = OMU_R_UNEXPECTED;
        // Anything but exactly "tsig-list" goes to the delete, command word included.
        on_task([&] {
            if (command == "tsig-list")
                result = ns_server_tsiglist(&server_, &text);
            else
                result = ns_server_tsigdelete(&server_, args.data(), &text);
        });
        return {result, std::string(mem.c_str())};
    }

    omu_mem_t *mctx_ = nullptr;
    omu_entropy_t *entropy_ = nullptr;
    omu_taskmgr_t *taskmgr_ = nullptr;
    // The braces zero the fields SetUp leaves alone.
    ns_server_t server_{};
};

TEST_F(TsigCommandTest, NoKeysAnywhere) {
    EXPECT_EQ(run("tsig-list"), std::make_pair(OMU_R_SUCCESS, std::string("no tsig keys found.\n")));
    // Matching no key is still a success; only a missing name is an error.
    EXPECT_EQ(run("tsig-delete x.example"),
              std::make_pair(OMU_R_SUCCESS, std::string("0 tsig keys deleted.\n")));
    EXPECT_EQ(run("tsig-delete").first, OMU_R_UNEXPECTEDEND);
}

TEST_F(TsigCommandTest, ListsAndDeletesOnlyNegotiatedKeysOfTheExactName) {
    addkey(view("one")->statickeys, "stat.example.", nullptr);
    addkey(view("one")->dynamickeys, "dyn.example.", "client.example.");
    addkey(view("one")->dynamickeys, "sub.dyn.example.", "client.example.");
    addkey(view("two")->dynamickeys, "dyn.example.", "other.example.");
    // A static key of that name is listed but never deleted.
    addkey(view("two")->statickeys, "dyn.example.", nullptr);

    auto listed = run("tsig-list");
    EXPECT_EQ(listed.first, OMU_R_SUCCESS);
    EXPECT_EQ(listed.second,
              "view \"one\"; type \"static\"; key \"stat.example\";\n"
              "view \"one\"; type \"dynamic\"; key \"dyn.example\"; creator \"client.example\";\n"
              "view \"one\"; type \"dynamic\"; key \"sub.dyn.example\"; creator "
              "\"client.example\";\n"
              "view \"two\"; type \"static\"; key \"dyn.example\";\n"
              "view \"two\"; type \"dynamic\"; key \"dyn.example\"; creator \"other.example\";\n");

    // The view name matches exactly; the key name without its final dot.
    EXPECT_EQ(run("tsig-delete dyn.example ONE").second, "0 tsig keys deleted.\n");
    EXPECT_EQ(run("tsig-delete dyn.example. one").second, "0 tsig keys deleted.\n");
    EXPECT_EQ(run("tsig-delete dyn.example one").second, "1 tsig keys deleted.\n");
    // With no view named, all are searched. The key in "one" is already gone, so the count is 1,
    // and a tab separates words too.
    EXPECT_EQ(run("tsig-delete\tdyn.example").second, "1 tsig keys deleted.\n");
    EXPECT_EQ(run("tsig-delete stat.example").second, "0 tsig keys deleted.\n");
    EXPECT_EQ(run("tsig-list").second,
              "view \"one\"; type \"static\"; key \"stat.example\";\n"
              "view \"one\"; type \"dynamic\"; key \"sub.dyn.example\"; creator "
              "\"client.example\";\n"
              "view \"two\"; type \"static\"; key \"dyn.example\";\n");
}

TEST_F(TsigCommandTest, ShortAnswerSpaceIsReported) {
    addkey(view("one")->statickeys, "a-rather-long-key-name.example.", nullptr);
    // The text before the key's name, from view to the word key, already takes 31 characters.
    EXPECT_EQ(run("tsig-list", 30).first, OMU_R_NOSPACE);
    // No key matches, but the 21-character count line cannot fit in 10 bytes.
    EXPECT_EQ(run("tsig-delete x", 10).first, OMU_R_NOSPACE);
}

}  // namespace
