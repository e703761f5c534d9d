// Task pools (hash to task, creation against an exiting manager) and the
// task manager's XML report, checked with xmllint.
#include <gtest/gtest.h>
#include <libxml/xmlwriter.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/taskpool.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "poll_peer.h"
#include "task_p.h"

namespace {

// Checks a task pool's hash lookup, its refusal by an exiting manager, its assertion on zero
// tasks, and the manager's XML report. Each fixture test gets its own memory context and a manager
// with two workers and a default quantum of 5. TearDown ends the manager before it checks that the
// context has nothing in use, so a test must first give back the pools and task references it
// took. The death test stands outside the fixture, as it passes no manager.
class TaskpoolTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx, 2, 5, &manager), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // Null here when a test has already destroyed the manager itself.
        if (manager != nullptr) omu_taskmgr_destroy(&manager);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    // The report inside a <taskmgr> element, as a text.
    std::string report() {
        xmlBufferPtr buf = xmlBufferCreate();
        xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
        xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
        xmlTextWriterStartElement(w, reinterpret_cast<const xmlChar *>("taskmgr"));
        omu_taskmgr_renderxml(manager, w);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndDocument(w);
        xmlFreeTextWriter(w);
        // The content still belongs to buf, so it is copied before the buffer is freed.
        std::string text(reinterpret_cast<const char *>(xmlBufferContent(buf)));
        xmlBufferFree(buf);
        return text;
    }
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *manager = nullptr;
};

TEST_F(TaskpoolTest, HashPicksTaskByRemainder) {
    omu_taskpool_t *pool = nullptr;
    ASSERT_EQ(omu_taskpool_create(manager, mctx, 4, 0, &pool), OMU_R_SUCCESS);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->ntasks, 4u);

    omu_task_t *got[3] = {};
    // With four tasks, 1, 5 and 9 all leave remainder 1 and so share tasks[1].
    unsigned int hashes[] = {1, 5, 9};
    for (int i = 0; i < 3; i++) omu_taskpool_gettask(pool, hashes[i], &got[i]);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[1], got[2]);
    EXPECT_EQ(got[0], pool->tasks[1]);
    EXPECT_EQ(omu__task_impl(got[0])->references, 4u);  // the pool's and three
    EXPECT_STREQ(omu_task_getname(got[0]), "taskpool");
    for (auto &t : got) omu_task_detach(&t);

    std::set<omu_task_t *> distinct;
    for (unsigned int h = 0; h < 4; h++) {
        omu_task_t *t = nullptr;
        omu_taskpool_gettask(pool, h, &t);
        distinct.insert(t);
        omu_task_detach(&t);
    }
    EXPECT_EQ(distinct.size(), 4u);
    omu_task_t *top = nullptr;
    // 4294967295 is 4 * 1073741823 + 3, so the largest 32-bit hash lands on the last task.
    omu_taskpool_gettask(pool, 0xffffffffu, &top);
    EXPECT_EQ(top, pool->tasks[3]);
    omu_task_detach(&top);

    omu_taskpool_destroy(&pool);
    EXPECT_EQ(pool, nullptr);
}

TEST_F(TaskpoolTest, CreationAgainstExitingManagerLeavesNothing) {
    omu_task_t *held = nullptr;
    ASSERT_EQ(omu_task_create(manager, 0, &held), OMU_R_SUCCESS);
    // Destruction waits for the held task, so it needs a thread of its own while the test goes on.
    std::thread destroyer([this] { omu_taskmgr_destroy(&manager); });
    // Reached through the task, because the destroyer thread clears the fixture's manager pointer.
    auto *m = omu__task_impl(held)->manager;
    bool exiting = poll_peer::eventually([&] {
        LOCK(&m->lock);
        bool e = m->exiting;
        UNLOCK(&m->lock);
        return e;
    });
    ASSERT_TRUE(exiting) << "the manager never began to exit";
    // Measured once the exit has begun; the refused creation must bring usage back to exactly this
    // figure.
    size_t before = omu_mem_inuse(mctx);
    omu_taskpool_t *pool = nullptr;
    EXPECT_EQ(omu_taskpool_create(&m->common, mctx, 3, 0, &pool), OMU_R_SHUTTINGDOWN);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(omu_mem_inuse(mctx), before);
    // Must come before the join: this reference is what keeps the manager from ending.
    omu_task_detach(&held);
    destroyer.join();
}

TEST_F(TaskpoolTest, ReportIsValidXmlWithTheManagerAndItsTasks) {
    omu_task_t *plain = nullptr, *named = nullptr;
    ASSERT_EQ(omu_task_create(manager, 0, &plain), OMU_R_SUCCESS);
    ASSERT_EQ(omu_task_create(manager, 9, &named), OMU_R_SUCCESS);
    // The name holds characters that XML reserves, so the report has to escape them.
    omu_task_setname(named, "a<b>&c", nullptr);
    omu_task_t *extra = nullptr;
    // A second reference makes this task report 2 where the plain one reports 1.
    omu_task_attach(named, &extra);

    std::string xml = report();
    std::string want_head =
        "<taskmgr><thread-model><type>threaded</type><worker-threads>2</worker-threads>"
        "<default-quantum>5</default-quantum><tasks-running>0</tasks-running></thread-model>"
        "<tasks><task><references>1</references><id>";
    EXPECT_NE(xml.find(want_head), std::string::npos) << xml;
    // Ids differ from run to run, so they are captured, not spelled out. The unnamed task has no
    // name element, and its quantum of 0 shows as the default 5.
    std::regex tasks(
        "<tasks><task><references>1</references><id>(0x[0-9a-f]+)</id><state>idle</state>"
        "<quantum>5</quantum></task><task><name>a&lt;b&gt;&amp;c</name>"
        "<references>2</references><id>(0x[0-9a-f]+)</id><state>idle</state>"
        "<quantum>9</quantum></task></tasks></taskmgr>");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(xml, match, tasks)) << xml;
    EXPECT_NE(match[1].str(), match[2].str());

    // An independent parser agrees that the document is well formed.
    char path[] = "/tmp/taskreportXXXXXX";
    // mkstemp writes the real name into path, which the command and the unlink then use.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs(xml.c_str(), f);
    // Flushes the text to disk, and closes fd with it, before xmllint reads the file.
    fclose(f);
    std::string cmd = std::string("xmllint --noout ") + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char line[256];
    while (fgets(line, sizeof(line), p) != nullptr) out += line;
    // Waits for xmllint to finish, so the file can be removed afterwards.
    int status = pclose(p);
    unlink(path);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");

    omu_task_detach(&plain);
    omu_task_detach(&named);
    omu_task_detach(&extra);
}

TEST(TaskpoolDeathTest, EmptyPoolAsserts) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    omu_taskpool_t *pool = nullptr;
    // The statement runs in a child process, so the abort leaves this process's context intact to
    // be destroyed below.
    EXPECT_DEATH((void)omu_taskpool_create(nullptr, mctx, 0, 0, &pool),
                 "INSIST\\(ntasks > 0\\) failed");
    omu_mem_destroy(&mctx);
}

}  // namespace
