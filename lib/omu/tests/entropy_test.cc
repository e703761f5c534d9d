// The entropy pool and its sources: mixing and accounting, timing samples,
// extraction with and without the good-only flag, how much the polling asks
// for, file, callback and entropy-daemon sources (the daemon is a test
// thread speaking the protocol), the keyboard terminal over a
// pseudo-terminal, and the cheap generator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omu/entropy.h>
#include <omu/keyboard.h>
#include <omu/mem.h>
#include <omu/random.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "entropy_p.h"

namespace {

class EntropyTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_entropy_create(mctx, &ent), OMU_R_SUCCESS);
        char tmpl[] = "/tmp/omu-entropy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (ent != nullptr) {
            omu_entropy_detach(&ent);
        }
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);  // the object and its sources are gone
        omu_mem_detach(&mctx);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // A file of `n` bytes of non-zero data; returns its path.
    std::string datafile(const char *name, size_t n) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        for (size_t i = 0; i < n; i++) {
            fputc(int(i * 131 + 7) & 0xff, f);
        }
        fclose(f);
        return path;
    }

    omu_entropysource_t *last_source() { return OMU_LIST_TAIL(ent->sources); }

    omu_mem_t *mctx = nullptr;
    omu_entropy_t *ent = nullptr;
    std::string dir;
};

TEST_F(EntropyTest, PutdataCreditsUpToThePoolSize) {
    EXPECT_EQ(omu_entropy_status(ent), 0u);
    unsigned char data[16] = {1, 2, 3};
    omu_entropy_putdata(ent, data, sizeof(data), 100);
    EXPECT_EQ(omu_entropy_status(ent), 100u);
    EXPECT_EQ(ent->initialized, 80u);
    omu_entropy_putdata(ent, data, sizeof(data), 5000);
    EXPECT_EQ(omu_entropy_status(ent), 4096u);
}

TEST_F(EntropyTest, MixingWordsCursorAndRotation) {
    // 01 02 03 04 05: the first word lands in word 127 (the cursor starts
    // there) and ends a pass at once; the fifth byte alone forms the second
    // word, which lands in word 0 rotated by 7.
    unsigned char five[5] = {1, 2, 3, 4, 5};
    omu_entropy_putdata(ent, five, 5, 0);
    EXPECT_EQ(ent->pool.pool[127], 0x01020304u);
    EXPECT_EQ(ent->pool.pool[0], 0x05u << 7);
    EXPECT_EQ(ent->pool.cursor, 1u);
    EXPECT_EQ(ent->pool.rotate, 7u);

    // Each pass over the 128 words adds 7 to the rotation, modulo 32: the
    // first word ends pass 1, word 513 pass 5 (35 modulo 32).
    struct {
        unsigned int words;
        uint32_t rotate;
    } cases[] = {{1, 7}, {129, 14}, {385, 28}, {513, 3}, {641, 10}};
    for (auto c : cases) {
        omu_entropy_t *e = nullptr;
        ASSERT_EQ(omu_entropy_create(mctx, &e), OMU_R_SUCCESS);
        std::vector<unsigned char> bytes(c.words * 4, 0xab);
        omu_entropy_putdata(e, bytes.data(), unsigned(bytes.size()), 0);
        EXPECT_EQ(e->pool.rotate, c.rotate) << c.words;
        omu_entropy_detach(&e);
    }
}

TEST_F(EntropyTest, SampleQueueAndCrunch) {
    omu_entropysource_t *src = nullptr;
    ASSERT_EQ(omu_entropy_createsamplesource(ent, &src), OMU_R_SUCCESS);
    sample_queue_t *sq = &src->sources.sample.samplequeue;

    // Five samples are too few to estimate: nothing happens.
    for (uint32_t i = 0; i < 5; i++) {
        ASSERT_EQ(omu__entropy_addsample(sq, i * i * 37, i), OMU_R_SUCCESS);
    }
    EXPECT_EQ(omu__entropy_crunchsamples(ent, sq), 0u);
    EXPECT_EQ(sq->nsamples, 5u);

    // Constant spacing: every second difference is 0, so no bits; the full
    // queue is crunched by the 32nd sample and keeps its last four.
    sq->nsamples = 0;
    for (uint32_t i = 0; i < 31; i++) {
        ASSERT_EQ(omu_entropy_addsample(src, 1000 + i * 50, 0), OMU_R_SUCCESS);
    }
    EXPECT_EQ(omu_entropy_addsample(src, 1000 + 31 * 50, 0), OMU_R_QUEUEFULL);
    EXPECT_EQ(sq->nsamples, 4u);
    EXPECT_EQ(sq->samples[3], 1000u + 31 * 50);
    EXPECT_EQ(omu_entropy_status(ent), 0u);

    // Irregular timings are credited, at most a bit per sample.
    for (uint32_t i = 0; i < 28; i++) {
        (void)omu_entropy_addsample(src, 5000 + i * i * i * 13 + (i % 3) * 7, i);
    }
    EXPECT_GT(omu_entropy_status(ent), 0u);
    EXPECT_LE(omu_entropy_status(ent), 28u);

    // A queue holding 32 refuses more.
    sq->nsamples = 31;
    EXPECT_EQ(omu__entropy_addsample(sq, 1, 1), OMU_R_QUEUEFULL);
    EXPECT_EQ(omu__entropy_addsample(sq, 1, 1), OMU_R_NOMORE);
    omu_entropy_destroysource(&src);
    EXPECT_EQ(src, nullptr);
}

TEST_F(EntropyTest, GoodOnlyRunsOutAndGivesBack) {
    unsigned char seed[16] = {9};
    omu_entropy_putdata(ent, seed, sizeof(seed), 100);

    unsigned char out[25];
    std::memset(out, 0xee, sizeof(out));
    unsigned int returned = 99;
    EXPECT_EQ(omu_entropy_getdata(ent, out, 25, &returned, OMU_ENTROPY_GOODONLY), OMU_R_NOENTROPY);
    EXPECT_EQ(returned, 0u);
    for (unsigned char b : out) {
        ASSERT_EQ(b, 0);
    }
    EXPECT_EQ(omu_entropy_status(ent), 100u);  // the first chunk's 80 bits came back

    EXPECT_EQ(
        omu_entropy_getdata(ent, out, 25, &returned, OMU_ENTROPY_GOODONLY | OMU_ENTROPY_PARTIAL),
        OMU_R_SUCCESS);
    EXPECT_EQ(returned, 10u);
    EXPECT_EQ(omu_entropy_status(ent), 20u);
    EXPECT_EQ(ent->pool.pseudo, 160u);  // output handed out is not given back
}

TEST_F(EntropyTest, WithoutGoodOnlyAlwaysProduces) {
    unsigned char a[25], b[25];
    unsigned int returned = 0;
    ASSERT_EQ(omu_entropy_getdata(ent, a, sizeof(a), &returned, 0), OMU_R_SUCCESS);
    EXPECT_EQ(returned, 25u);
    ASSERT_EQ(omu_entropy_getdata(ent, b, sizeof(b), nullptr, 0), OMU_R_SUCCESS);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(omu_entropy_status(ent), 0u);
    EXPECT_GT(ent->initcount, 0u);  // unseeded: each chunk reseeded
}

TEST_F(EntropyTest, FillpoolAsksForWhatThePoolNeeds) {
    // Bytes taken from a file source show how many bits were asked for.
    std::string path = datafile("big", 8192);
    struct {
        unsigned int desired;
        uint32_t entropy, pseudo, initialized;
        off_t bytes;
    } cases[] = {
        {10, 0, 0, 80, 10},       // raised to 80 bits
        {5000, 0, 0, 80, 512},    // cut to 4096
        {80, 4090, 0, 80, 1},     // only 6 fit
        {80, 4090, 0, 0, 10},     // unseeded: at least 80
        {0, 2000, 0, 80, 0},      // top-up not needed
        {0, 2000, 2000, 80, 40},  // top-up of 320 bits
    };
    for (auto c : cases) {
        omu_entropy_t *e = nullptr;
        ASSERT_EQ(omu_entropy_create(mctx, &e), OMU_R_SUCCESS);
        ASSERT_EQ(omu_entropy_createfilesource(e, path.c_str()), OMU_R_SUCCESS);
        e->pool.entropy = c.entropy;
        e->pool.pseudo = c.pseudo;
        e->initialized = c.initialized;
        LOCK(&e->lock);
        omu__entropy_fillpool(e, c.desired, OMU_FALSE);
        UNLOCK(&e->lock);
        int fd = OMU_LIST_HEAD(e->sources)->sources.file.handle;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.bytes) << "desired " << c.desired;
        omu_entropy_detach(&e);  // file sources do not keep it alive
    }
}

TEST_F(EntropyTest, FileSourceIsConsumedOnceThenDropped) {
    std::string path = datafile("small", 20);
    ASSERT_EQ(omu_entropy_createfilesource(ent, path.c_str()), OMU_R_SUCCESS);
    omu_entropysource_t *src = last_source();
    EXPECT_EQ(omu__entropy_getfromfilesource(src, 400), 160u);
    EXPECT_TRUE(src->bad);
    EXPECT_EQ(src->sources.file.handle, -1);
    EXPECT_EQ(omu_entropy_status(ent), 160u);
    EXPECT_EQ(omu__entropy_getfromfilesource(src, 400), 0u);

    // 9 bits are read as 2 bytes.
    std::string path2 = datafile("two", 100);
    ASSERT_EQ(omu_entropy_createfilesource(ent, path2.c_str()), OMU_R_SUCCESS);
    src = last_source();
    EXPECT_EQ(omu__entropy_getfromfilesource(src, 9), 16u);
    EXPECT_EQ(lseek(src->sources.file.handle, 0, SEEK_CUR), 2);

    EXPECT_EQ(omu_entropy_createfilesource(ent, (dir + "/missing").c_str()), OMU_R_FILENOTFOUND);
    EXPECT_EQ(ent->nsources, 2u);
}

// A callback source whose behaviour the test scripts.
struct Script {
    int starts = 0, gets = 0, stops = 0;
    omu_result_t start_result = OMU_R_SUCCESS;
    std::vector<omu_result_t> results;  // get results in turn; then "not blocking"
    uint32_t t = 1;
};

omu_result_t script_start(omu_entropysource_t *, void *arg, omu_boolean_t) {
    auto *s = static_cast<Script *>(arg);
    s->starts++;
    return s->start_result;
}

omu_result_t script_get(omu_entropysource_t *source, void *arg, omu_boolean_t) {
    auto *s = static_cast<Script *>(arg);
    if (size_t(s->gets) >= s->results.size()) {
        return OMU_R_NOTBLOCKING;
    }
    omu_result_t r = s->results[s->gets++];
    if (r == OMU_R_QUEUEFULL) {
        // Fill the queue with irregular timings.
        omu_result_t q;
        do {
            s->t = s->t * 2654435761u + 12345;
            q = omu_entropy_addcallbacksample(source, s->t, 0);
        } while (q == OMU_R_SUCCESS);
        EXPECT_EQ(q, OMU_R_QUEUEFULL);
    }
    return r;
}

void script_stop(omu_entropysource_t *, void *arg) {
    static_cast<Script *>(arg)->stops++;
}

TEST_F(EntropyTest, CallbackSource) {
    Script s;
    omu_entropysource_t *src = nullptr;
    ASSERT_EQ(
        omu_entropy_createcallbacksource(ent, script_start, script_get, script_stop, &s, &src),
        OMU_R_SUCCESS);

    // A failing start gives nothing and is tried again next time.
    s.start_result = OMU_R_NOENTROPY;
    LOCK(&ent->lock);
    omu__entropy_fillpool(ent, 80, OMU_FALSE);
    UNLOCK(&ent->lock);
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(s.gets, 0);
    EXPECT_FALSE(src->bad);

    // Full queues are crunched and credited; "not blocking" ends the pass.
    s.start_result = OMU_R_SUCCESS;
    s.results = {OMU_R_SUCCESS, OMU_R_QUEUEFULL, OMU_R_QUEUEFULL};
    LOCK(&ent->lock);
    omu__entropy_fillpool(ent, 4096, OMU_FALSE);
    UNLOCK(&ent->lock);
    EXPECT_EQ(s.starts, 2);
    EXPECT_EQ(s.gets, 3);
    EXPECT_GT(omu_entropy_status(ent), 0u);
    EXPECT_FALSE(src->bad);

    omu_entropy_stopcallbacksources(ent);
    EXPECT_EQ(s.stops, 1);
    omu_entropy_stopcallbacksources(ent);  // not started again: no second stop
    EXPECT_EQ(s.stops, 1);

    // Any other result marks the source bad for good.
    s.results.push_back(OMU_R_IOERROR);
    LOCK(&ent->lock);
    omu__entropy_fillpool(ent, 4096, OMU_FALSE);
    UNLOCK(&ent->lock);
    EXPECT_TRUE(src->bad);
    int gets = s.gets;
    LOCK(&ent->lock);
    omu__entropy_fillpool(ent, 4096, OMU_FALSE);
    UNLOCK(&ent->lock);
    EXPECT_EQ(s.gets, gets);

    // The source keeps an unreferenced object alive until it is removed,
    // and its removal calls the owed stop.
    omu_entropy_t *e = ent;
    omu_entropy_detach(&ent);
    EXPECT_EQ(e->magic, ENTROPY_MAGIC);
    omu_entropy_destroysource(&src);  // frees the object: TearDown checks memory
    EXPECT_EQ(s.stops, 2);
}

TEST_F(EntropyTest, StatsLine) {
    std::string path = dir + "/stats";
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    omu_entropy_stats(ent, f);
    rewind(f);
    char line[512] = {0};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    fclose(f);
    char expect[512];
    snprintf(expect, sizeof(expect),
             "Entropy pool %p:  refcnt 1 cursor 127, rotate 0 entropy 0 pseudo 0 nsources 0 "
             "nextsource %p initialized 0 initcount 0\n",
             static_cast<void *>(ent), static_cast<void *>(nullptr));
    EXPECT_STREQ(line, expect);
}

TEST_F(EntropyTest, UseBestSource) {
    omu_entropysource_t *kbd = nullptr;
    std::string missing = dir + "/missing";
    // A file the user named that fails is returned at once, in modes 2 and 3.
    EXPECT_EQ(omu_entropy_usebestsource(ent, &kbd, missing.c_str(), OMU_ENTROPY_KEYBOARDMAYBE),
              OMU_R_FILENOTFOUND);
    EXPECT_EQ(omu_entropy_usebestsource(ent, &kbd, missing.c_str(), OMU_ENTROPY_KEYBOARDNO),
              OMU_R_FILENOTFOUND);
    EXPECT_EQ(kbd, nullptr);
    EXPECT_EQ(ent->nsources, 0u);

    // Mode 3 with a good file: the file only.
    std::string path = datafile("rnd", 64);
    EXPECT_EQ(omu_entropy_usebestsource(ent, &kbd, path.c_str(), OMU_ENTROPY_KEYBOARDMAYBE),
              OMU_R_SUCCESS);
    EXPECT_EQ(kbd, nullptr);
    EXPECT_EQ(ent->nsources, 1u);

    // Mode 1: the keyboard only, handed back, without the warning.
    EXPECT_EQ(omu_entropy_usebestsource(ent, &kbd, nullptr, OMU_ENTROPY_KEYBOARDYES),
              OMU_R_SUCCESS);
    ASSERT_NE(kbd, nullptr);
    EXPECT_EQ(kbd->type, ENTROPY_SOURCETYPE_CALLBACK);
    EXPECT_FALSE(kbd->warn_keyboard);
    EXPECT_EQ(ent->nsources, 2u);
    omu_entropy_destroysource(&kbd);  // never started: no terminal touched
}

// ---------------------------------------------------------------- daemon

// One connection of an entropy daemon, served by a thread running `script`.
class Daemon {
   public:
    Daemon(const std::string &path, std::function<void(int)> script) : path_(path) {
        lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(lfd_, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(lfd_, 1), 0);
        thread_ = std::thread([this, script] {
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd >= 0) {
                script(fd);
                close(fd);
            }
        });
    }
    ~Daemon() {
        thread_.join();
        close(lfd_);
        unlink(path_.c_str());
    }

   private:
    std::string path_;
    int lfd_ = -1;
    std::thread thread_;
};

// Reads one request; returns N, or -1 when the stream is not a request.
int read_request(int fd) {
    unsigned char req[2];
    size_t got = 0;
    while (got < 2) {
        ssize_t n = read(fd, req + got, 2 - got);
        if (n <= 0) {
            return -1;
        }
        got += size_t(n);
    }
    return req[0] == 0x01 ? req[1] : -1;
}

void reply(int fd, int count, size_t data) {
    std::vector<unsigned char> buf;
    if (count >= 0) {
        buf.push_back((unsigned char)count);
    }
    for (size_t i = 0; i < data; i++) {
        buf.push_back((unsigned char)(0x40 + i));
    }
    ASSERT_EQ(write(fd, buf.data(), buf.size()), ssize_t(buf.size()));
}

void wait_readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
}

TEST_F(EntropyTest, DaemonShortReplyIsFollowedByANewRequest) {
    std::string path = dir + "/daemon";
    std::vector<int> requests;
    {
        Daemon d(path, [&](int fd) {
            requests.push_back(read_request(fd));
            reply(fd, 30, 30);
            requests.push_back(read_request(fd));
            reply(fd, 0, 0);  // nothing more now
        });
        ASSERT_EQ(omu_entropy_createfilesource(ent, path.c_str()), OMU_R_SUCCESS);
        omu_entropysource_t *src = last_source();
        ASSERT_EQ(src->type, ENTROPY_SOURCETYPE_USOCKET);
        EXPECT_EQ(omu__entropy_getfromusocketsource(src, 400), 240u);
        EXPECT_EQ(src->sources.usocket.status, omu_usocketsource_connected);
        EXPECT_FALSE(src->bad);
    }
    EXPECT_EQ(requests, (std::vector<int>{50, 20}));
    EXPECT_EQ(omu_entropy_status(ent), 240u);
}

TEST_F(EntropyTest, DaemonReplyInTwoParts) {
    std::string path = dir + "/daemon";
    std::binary_semaphore go(0);
    std::atomic<int> request{0};  // written by the daemon thread
    Daemon d(path, [&](int fd) {
        request = read_request(fd);
        reply(fd, 30, 10);
        go.acquire();
        reply(fd, -1, 20);
    });
    ASSERT_EQ(omu_entropy_createfilesource(ent, path.c_str()), OMU_R_SUCCESS);
    omu_entropysource_t *src = last_source();
    int fd = src->sources.usocket.handle;

    // The daemon answers at once; wait for the whole first part.
    EXPECT_EQ(omu__entropy_getfromusocketsource(src, 240), 80u);
    EXPECT_EQ(request, 30);
    EXPECT_EQ(src->sources.usocket.status, omu_usocketsource_reading);
    EXPECT_EQ(src->sources.usocket.sz_to_recv, 20u);

    go.release();
    wait_readable(fd);
    EXPECT_EQ(omu__entropy_getfromusocketsource(src, 160), 160u);
    EXPECT_EQ(src->sources.usocket.status, omu_usocketsource_connected);
}

TEST_F(EntropyTest, DaemonFailures) {
    struct {
        const char *what;
        std::function<void(int)> script;
    } cases[] = {
        {"oversized count",
         [](int fd) {
             (void)read_request(fd);
             reply(fd, 200, 0);
         }},
        {"closed before the count", [](int fd) { (void)read_request(fd); }},
        {"closed within the data",
         [](int fd) {
             (void)read_request(fd);
             reply(fd, 20, 5);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/daemon";
        omu_entropysource_t *src;
        {
            Daemon d(path, c.script);
            ASSERT_EQ(omu_entropy_createfilesource(ent, path.c_str()), OMU_R_SUCCESS);
            src = last_source();
            int fd = src->sources.usocket.handle;
            // Keep asking until the daemon's bytes and its close arrive.
            for (int i = 0; i < 50 && !src->bad; i++) {
                (void)omu__entropy_getfromusocketsource(src, 160);
                if (!src->bad) {
                    wait_readable(fd);
                }
            }
        }
        EXPECT_TRUE(src->bad);
        EXPECT_EQ(src->sources.usocket.handle, -1);
        EXPECT_EQ(src->sources.usocket.status, omu_usocketsource_disconnected);
        EXPECT_EQ(omu__entropy_getfromusocketsource(src, 160), 0u);
        omu_entropy_destroysource(&src);
    }
}

TEST_F(EntropyTest, SilentDaemonDoesNotHoldTheCallerForEver) {
    std::string path = dir + "/daemon";
    std::binary_semaphore go(0);
    Daemon d(path, [&](int fd) {
        (void)read_request(fd);
        go.acquire();  // answer only after the first poll gave up
        reply(fd, 5, 5);
    });
    ASSERT_EQ(omu_entropy_createfilesource(ent, path.c_str()), OMU_R_SUCCESS);
    omu_entropysource_t *src = last_source();

    EXPECT_EQ(omu__entropy_getfromusocketsource(src, 40), 0u);
    EXPECT_EQ(src->sources.usocket.status, omu_usocketsource_wrote);
    EXPECT_FALSE(src->bad);

    // The request stayed in flight: the next poll takes up the reply.
    go.release();
    wait_readable(src->sources.usocket.handle);
    EXPECT_EQ(omu__entropy_getfromusocketsource(src, 40), 40u);
    EXPECT_EQ(src->sources.usocket.status, omu_usocketsource_connected);
}

TEST_F(EntropyTest, SocketPathTooLongIsRefusedNotCut) {
    std::string path = dir + "/daemon";
    Daemon d(path, [](int) {});
    // The same socket under a name longer than the address's path field.
    std::string longname = dir + "/";
    while (longname.size() < sizeof(sockaddr_un::sun_path) + 10) {
        longname += "./";
    }
    longname += "daemon";
    EXPECT_EQ(omu_entropy_createfilesource(ent, longname.c_str()), OMU_R_NOSPACE);
    EXPECT_EQ(ent->nsources, 0u);
    // Let the daemon thread finish: connect once under the real name.
    ASSERT_EQ(omu_entropy_createfilesource(ent, path.c_str()), OMU_R_SUCCESS);
}

TEST_F(EntropyTest, BlockingFillWaitsForTheDaemon) {
    std::string path = dir + "/daemon";
    Daemon d(path, [](int fd) {
        int n = read_request(fd);
        // A slow daemon is the subject: the fill must wait for its answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply(fd, n, size_t(n));
    });
    ASSERT_EQ(omu_entropy_createfilesource(ent, path.c_str()), OMU_R_SUCCESS);
    unsigned char out[10];
    unsigned int returned = 0;
    ASSERT_EQ(omu_entropy_getdata(ent, out, sizeof(out), &returned,
                                  OMU_ENTROPY_GOODONLY | OMU_ENTROPY_BLOCKING),
              OMU_R_SUCCESS);
    EXPECT_EQ(returned, 10u);
}

// ---------------------------------------------------------------- keyboard

// Runs `child` with a pseudo-terminal as its controlling terminal (so that
// it opens as "/dev/tty") while `parent` drives the master side; returns
// the child's exit status.
int with_terminal(const std::function<int()> &child, const std::function<void(int &)> &parent) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        _exit(child());
    }
    if (pid < 0) {
        return -1;
    }
    parent(master);
    int status = 0;
    waitpid(pid, &status, 0);
    if (master >= 0) {
        close(master);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Keyboard, ReadsRawCharactersUntilInterrupt) {
    int rc = with_terminal(
        [] {
            omu_keyboard_t kbd;
            if (omu_keyboard_open(&kbd) != OMU_R_SUCCESS) {
                return 10;
            }
            if (write(1, "R", 1) != 1) {  // ready: raw mode is set
                return 11;
            }
            unsigned char c1 = 0, c2 = 0, c3 = 0;
            // Raw mode: no line buffering, carriage return passes as is.
            if (omu_keyboard_getchar(&kbd, &c1) != OMU_R_SUCCESS || c1 != 'a') return 12;
            if (omu_keyboard_getchar(&kbd, &c2) != OMU_R_SUCCESS || c2 != '\r') return 13;
            if (omu_keyboard_getchar(&kbd, &c3) != OMU_R_CANCELED) return 14;
            if (!omu_keyboard_canceled(&kbd) || c3 != 0) return 15;
            (void)omu_keyboard_close(&kbd, 3);  // cancelled: no sleep
            return kbd.fd == -1 ? 0 : 16;
        },
        [](int &master) {
            char r;
            ASSERT_EQ(read(master, &r, 1), 1);
            ASSERT_EQ(r, 'R');
            // 'a', carriage return, then the interrupt character (^C).
            ASSERT_EQ(write(master, "a\r\x03", 3), 3);
        });
    EXPECT_EQ(rc, 0);
}

TEST(Keyboard, HangUpIsAnError) {
    int rc = with_terminal(
        [] {
            signal(SIGHUP, SIG_IGN);  // the hang-up below must reach read()
            omu_keyboard_t kbd;
            if (omu_keyboard_open(&kbd) != OMU_R_SUCCESS) {
                return 10;
            }
            if (write(1, "R", 1) != 1) {
                return 11;
            }
            unsigned char c = 0x5a;
            omu_result_t r = omu_keyboard_getchar(&kbd, &c);
            return (r == OMU_R_IOERROR && c == 0x5a && !omu_keyboard_canceled(&kbd)) ? 0 : 12;
        },
        [](int &master) {
            char r;
            ASSERT_EQ(read(master, &r, 1), 1);
            close(master);  // hang up: the child's read fails
            master = -1;
        });
    EXPECT_EQ(rc, 0);
}

TEST(Keyboard, ZeroByteReadIsAnError) {
    // A descriptor at end of input: read() returns no byte, which must not
    // pass for a character.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    omu_keyboard_t kbd;
    std::memset(&kbd, 0, sizeof(kbd));
    kbd.fd = p[0];
    kbd.saved_mode.c_cc[VINTR] = 3;
    kbd.saved_mode.c_cc[VQUIT] = 28;
    unsigned char c = 0x5a;
    EXPECT_EQ(omu_keyboard_getchar(&kbd, &c), OMU_R_IOERROR);
    EXPECT_EQ(c, 0x5a);
    EXPECT_EQ(kbd.result, OMU_R_IOERROR);
    EXPECT_FALSE(omu_keyboard_canceled(&kbd));
    close(p[0]);
}

// ---------------------------------------------------------------- random

TEST(Random, JitterAndSeed) {
    EXPECT_EQ(omu_random_jitter(100, 0), 100u);
    EXPECT_EQ(omu_random_jitter(0, 0), 0u);
    for (int i = 0; i < 1000; i++) {
        uint32_t v = omu_random_jitter(100, 10);
        ASSERT_GE(v, 91u);
        ASSERT_LE(v, 100u);
    }

    std::vector<uint32_t> a(8), b(8);
    omu_random_seed(12345);
    for (auto &v : a) omu_random_get(&v);
    omu_random_seed(12345);
    for (auto &v : b) omu_random_get(&v);
    EXPECT_EQ(a, b);
    // All 32 bits are used.
    uint32_t any = 0;
    for (int i = 0; i < 64; i++) {
        uint32_t v;
        omu_random_get(&v);
        any |= v;
    }
    EXPECT_EQ(any, 0xffffffffu);
}

TEST(RandomDeathTest, JitterNotBelowMax) {
    EXPECT_DEATH((void)omu_random_jitter(10, 10), "REQUIRE");
}

}  // namespace
