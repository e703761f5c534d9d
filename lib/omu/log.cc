// Logging contexts, categories, modules, configurations and channels, and
// the write path: routing, the line format, duplicate suppression, the
// system log and file channels with size limits and rolled versions.
#include <omu/assertions.h>
#include <omu/dir.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/msgcat.h>
#include <omu/stdio.h>
#include <omu/time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "log_p.h"
#include "unix/errno2result.h"
#include "unix/syslog_p.h"

// The code routes each message by category and module to the channels of one configuration, the
// one its context has in use, and formats the text once for all of them. A configuration is
// created with four standard channels, filled with further channels and assignments, then handed
// to omu_logconfig_use, which destroys the one it replaces. Every write entry point ends in
// log_doit, which holds the context lock from choosing the channels to the last output. Contexts
// share three things across the process: the level ceiling, the fallback channel and the numbering
// of categories and modules.
omu_logcategory_t omu_categories[] = {
    {"default", 0},
    {"general", 0},
    {nullptr, 0},
};

// The zero ids are placeholders that table_register overwrites, giving these five 0 to 4. The null
// name ends every walk over the table, so it has to stay last.
omu_logmodule_t omu_modules[] = {
    {"socket", 0}, {"time", 0}, {"interface", 0}, {"timer", 0}, {"file", 0}, {nullptr, 0},
};

// Set by omu_log_setcontext and cleared by omu_log_destroy when it names the context being
// destroyed. While it is null, a write through it does nothing, as log_doit returns at once on a
// null context.
omu_log_t *omu_lctx = nullptr;

// Starts one below critical and only rises: neither destroying a configuration nor lowering the
// debug level brings it down. It is therefore an upper bound, and omu__log_wouldlog gives the
// answer for one context.
std::atomic<int> omu__log_ceiling{OMU_LOG_CRITICAL - 1};

namespace {

// Lets messages of `level` past the inline test of omu_log_wouldlog from
// now on (for every context: the bound is the process's).
void raise_ceiling(int level) {
    // A failed exchange reloads seen, so the loop ends as soon as another thread has gone as high.
    // With level 3 and seen 1, a rival that stores 5 makes seen 5, and the ceiling is not pulled
    // back to 3.
    int seen = omu__log_ceiling.load(std::memory_order_relaxed);
    while (seen < level &&
           !omu__log_ceiling.compare_exchange_weak(seen, level, std::memory_order_relaxed)) {
    }
}

// Catalogue set and number of the prefix for levels below critical. log_doit uses the text found
// there as a format with one int, so a translation must keep exactly one %d.
constexpr int kMsgsetLog = 10;
constexpr int kMsgLevel = 802;
constexpr size_t kTimeSize = 64;
constexpr size_t kLevelSize = 24;
// The buffers in roll_log are one byte larger, so a versioned name of up to 1024 characters fits;
// a longer one makes version_name fail.
constexpr size_t kPathMax = 1024;
constexpr int kSyslogErr = 3;  // error priority of the system log

// Indexed by the negated level, so the order is fixed: level -1 is "info" and level -5 is
// "critical".
constexpr const char *log_level_strings[] = {"debug",   "info",  "notice",
                                             "warning", "error", "critical"};
// System-log priority by negated level.
constexpr int syslog_map[] = {7, 6, 5, 4, 3, 2};

// The last fallback of the write path: any module, to "default_stderr".
omu_logchannellist_t default_channel = {nullptr, nullptr, {nullptr, nullptr}};
// The configuration that default_channel's channel belongs to. The write
// path re-points default_channel when it does not belong to the
// configuration in use, and destroying a configuration forgets it, so the
// fallback never reaches a channel that has been freed.
omu_logconfig_t *default_channel_config = nullptr;

// Channel and owner change together. A null channel also clears the owner, so the next write that
// needs the fallback sees a mismatch and searches its own configuration again.
void set_default_channel(omu_logconfig_t *lcfg, omu_logchannel_t *channel) {
    default_channel.channel = channel;
    default_channel_config = channel != nullptr ? lcfg : nullptr;
}

// The newest "default_stderr" channel of a configuration, or null.
omu_logchannel_t *find_default_stderr(omu_logconfig_t *lcfg) {
    // Channels are prepended on creation, so the first match from the head is the newest.
    for (omu_logchannel_t *c = OMU_LIST_HEAD(lcfg->channels); c != nullptr;
         c = OMU_LIST_NEXT(c, link)) {
        if (strcmp(c->name, "default_stderr") == 0) return c;
    }
    return nullptr;
}

// Grows the per-category lists to the context's category count.
omu_result_t sync_channellist(omu_logconfig_t *lcfg) {
    REQUIRE(VALID_CONFIG(lcfg));
    omu_log_t *lctx = lcfg->lctx;
    REQUIRE(lctx->category_count != 0);

    // The counts differ only when categories were registered after the last call. A context's
    // count never shrinks while it lives, so the array only has to grow.
    if (lcfg->channellist_count == lctx->category_count) return OMU_R_SUCCESS;

    unsigned int count = lctx->category_count;
    auto *lists = static_cast<omu_logchannellistlist_t *>(
        omu_mem_get(lctx->mctx, count * sizeof(omu_logchannellistlist_t)));
    // The old array is still in place here, so a failure leaves the configuration usable with its
    // former lists.
    if (lists == nullptr) return OMU_R_NOMEMORY;
    // All lists start empty, because the copy below fills only the first channellist_count of
    // them.
    for (unsigned int i = 0; i < count; i++) OMU_LIST_INIT(lists[i]);
    if (lcfg->channellist_count != 0) {
        // Copying the list heads moves the lists over; the entries stay where they are, and only
        // the old array of heads is freed.
        for (unsigned int i = 0; i < lcfg->channellist_count; i++) lists[i] = lcfg->channellists[i];
        omu_mem_put(lctx->mctx, lcfg->channellists,
                    lcfg->channellist_count * sizeof(omu_logchannellistlist_t));
    }
    lcfg->channellists = lists;
    lcfg->channellist_count = count;
    return OMU_R_SUCCESS;
}

// Adds one assignment to the front of a category's list, so later assignments are written first.
// The lists are grown beforehand because category_id is checked against the context's count, which
// may be past the end of this configuration's array.
omu_result_t assignchannel(omu_logconfig_t *lcfg, unsigned int category_id,
                           const omu_logmodule_t *module, omu_logchannel_t *channel) {
    REQUIRE(VALID_CONFIG(lcfg));
    omu_log_t *lctx = lcfg->lctx;
    REQUIRE(category_id < lctx->category_count);
    REQUIRE(module == nullptr || module->id < lctx->module_count);
    REQUIRE(channel != nullptr);

    omu_result_t result = sync_channellist(lcfg);
    if (result != OMU_R_SUCCESS) return result;

    auto *entry =
        static_cast<omu_logchannellist_t *>(omu_mem_get(lctx->mctx, sizeof(omu_logchannellist_t)));
    if (entry == nullptr) return OMU_R_NOMEMORY;
    entry->module = module;
    entry->channel = channel;
    OMU_LINK_INIT(entry, link);
    OMU_LIST_PREPEND(lcfg->channellists[category_id], entry, link);

    // A null channel does not raise the levels: messages that could only be thrown away are then
    // refused by omu__log_wouldlog before any lock or formatting.
    if (channel->type != OMU_LOG_TONULL) {
        if (lcfg->highest_level < channel->level) lcfg->highest_level = channel->level;
        raise_ceiling(channel->level);
        // A dynamic channel has no fixed limit, so this flag makes omu__log_wouldlog compare with
        // the current debug level as well.
        if (channel->level == OMU_LOG_DYNAMIC) lcfg->dynamic = OMU_TRUE;
    }
    return OMU_R_SUCCESS;
}

// Leaves the channel reusable: the null stream makes the next write_file open the file again
// through log_open. Callers use it only for OMU_LOG_TOFILE channels, since the stream of an
// OMU_LOG_TOFILEDESC channel belongs to whoever supplied it.
void close_stream(omu_logchannel_t *channel) {
    if (channel->destination.file.stream != nullptr) {
        (void)omu_stdio_close(channel->destination.file.stream);
        channel->destination.file.stream = nullptr;
    }
}

// The process-wide numbering: every array ever registered, with the next
// free id. An array is numbered once, when a context first registers it;
// later registrations (in this or another context) find it here and keep
// its ids, so a category or module means the same id in every context.
struct numbering {
    // Guards the two members below and the writing of ids into the records, since contexts in
    // different threads may register the same array at once.
    std::mutex lock;
    // Addresses only, and none is ever removed, so a registered array has to live as long as the
    // process.
    std::vector<const void *> arrays;
    unsigned int next = 0;
};
// Categories and modules count separately, so both have an id 0.
numbering category_numbering;
numbering module_numbering;

// Searches the arrays in the order they were registered, so with a duplicate name the earliest
// registration wins. Null when no record has the name.
template <typename Rec>
Rec *table_lookup(const omu_logtables_t &tables, const char *name) {
    for (unsigned int i = 0; i < tables.count; i++) {
        for (Rec *r = static_cast<Rec *>(tables.arrays[i]); r->name != nullptr; r++)
            if (strcmp(r->name, name) == 0) return r;
    }
    return nullptr;
}

// Adds `records` to the context's tables (once) and to the process-wide
// numbering (once); raises *count past the array's highest id.
template <typename Rec>
void table_register(omu_mem_t *mctx, omu_logtables_t *tables, unsigned int *count,
                    numbering &ids, Rec records[]) {
    // An array with no named record is refused.
    REQUIRE(records != nullptr && records[0].name != nullptr);
    for (unsigned int i = 0; i < tables->count; i++)
        if (tables->arrays[i] == records) return;

    if (tables->count == tables->capacity) {
        // The capacity goes 8, 16, 32 and so on; the pointers are copied over before the old block
        // is given back with its old size.
        unsigned int capacity = tables->capacity == 0 ? 8 : tables->capacity * 2;
        void **arrays = static_cast<void **>(omu_mem_get(mctx, capacity * sizeof(void *)));
        // Registration returns nothing and happens at start-up with a few
        // static arrays; running out of memory there is not survivable.
        RUNTIME_CHECK(arrays != nullptr);
        for (unsigned int i = 0; i < tables->count; i++) arrays[i] = tables->arrays[i];
        if (tables->arrays != nullptr)
            omu_mem_put(mctx, tables->arrays, tables->capacity * sizeof(void *));
        tables->arrays = arrays;
        tables->capacity = capacity;
    }
    // Only the pointer is kept. The ids are written into the caller's own records below.
    tables->arrays[tables->count++] = records;

    std::lock_guard<std::mutex> guard(ids.lock);
    bool numbered = false;
    for (const void *a : ids.arrays)
        if (a == records) numbered = true;
    // The first category array numbered is omu_categories, because omu_log_create registers it
    // before its caller has a context to register others with. So "default" has id 0, on which
    // log_doit relies, "general" has 1, and the next array starts at 2.
    if (!numbered) {
        ids.arrays.push_back(records);
        for (Rec *r = records; r->name != nullptr; r++) r->id = ids.next++;
    }
    // The count is the highest id plus one, not the number of records. If another context took ids
    // 2 to 4 and this one registers a single record numbered 5, its count becomes 6 and ids 2 to 4
    // are gaps with empty lists.
    for (Rec *r = records; r->name != nullptr; r++)
        if (r->id + 1 > *count) *count = r->id + 1;
}

// Frees the array of pointers, not the records, which belong to those who registered them.
void tables_free(omu_mem_t *mctx, omu_logtables_t *tables) {
    if (tables->arrays != nullptr)
        omu_mem_put(mctx, tables->arrays, tables->capacity * sizeof(void *));
    *tables = omu_logtables_t{nullptr, 0, 0};
}

// ---- File channels ------------------------------------------------------

// The greatest existing version number of the channel's file, plus one;
// 0 when there is none.
omu_result_t greatest_version(omu_logchannel_t *channel, int *greatestp) {
    char *path = channel->destination.file.name;
    char *slash = strrchr(path, '/');
    const char *dirname;
    const char *basename;
    // Splits the path into the directory to scan and the name to look for: "logs/app.log" gives
    // "logs" and "app.log". A slash at the very start is not cut, as that would leave an empty
    // directory name instead of "/".
    if (slash == nullptr) {
        dirname = ".";
        basename = path;
    } else if (slash == path) {
        dirname = "/";
        basename = slash + 1;
    } else {
        *slash = '\0';  // split in place; undone right after the open
        dirname = path;
        basename = slash + 1;
    }

    omu_dir_t dir;
    omu_dir_init(&dir);
    omu_result_t result = omu_dir_open(&dir, dirname);
    // Put back before the error return too, since the channel goes on using this string as its
    // file name.
    if (slash != nullptr && slash != path) *slash = '/';
    if (result != OMU_R_SUCCESS) return result;

    size_t baselen = strlen(basename);
    // Starting at -1 makes the result 0 when nothing matches, and also rules out negative
    // suffixes.
    long greatest = -1;
    while (omu_dir_read(&dir) == OMU_R_SUCCESS) {
        const char *name = dir.entry.name;
        // The length test demands at least one character after the dot. For "app.log", 7
        // characters long, "app.log.3" has length 9, which is over 8, and its number starts at
        // index 8.
        if (dir.entry.length > baselen + 1 && strncmp(name, basename, baselen) == 0 &&
            name[baselen] == '.') {
            char *end;
            // strtol reports an out-of-range number through errno and does not reset it on
            // success, so it is cleared before each call.
            errno = 0;
            long version = strtol(&name[baselen + 1], &end, 10);
            // The number has to reach the end of the name, so "app.log.3.gz" is skipped. Staying
            // below INT_MAX leaves room for the plus one in the result.
            if (*end == '\0' && errno == 0 && version > greatest && version < INT_MAX)
                greatest = version;
        }
    }
    omu_dir_close(&dir);
    *greatestp = (int)(greatest + 1);
    return OMU_R_SUCCESS;
}

// Builds names such as "app.log.2" from "app.log" and 2. snprintf returns the length it needed, so
// a value equal to size already means a cut name, which must not be used to remove or rename
// anything.
omu_result_t version_name(char *buf, size_t size, const char *path, int version) {
    int n = snprintf(buf, size, "%s.%d", path, version);
    if (n < 0 || (size_t)n >= size) return OMU_R_NOSPACE;
    return OMU_R_SUCCESS;
}

omu_result_t roll_log(omu_logchannel_t *channel) {
    omu_logfile_t *file = &channel->destination.file;
    const char *path = file->name;
    int versions = file->versions;

    if (versions == OMU_LOG_ROLLNEVER) return OMU_R_SUCCESS;

    int greatest;
    omu_result_t result = greatest_version(channel, &greatest);
    // Without a listing of the directory nothing has been touched yet, and log_open gives up on
    // this open.
    if (result != OMU_R_SUCCESS) return result;

    char current[kPathMax + 1];
    char newer[kPathMax + 1];

    // Removes the versions beyond the limit, including those left from a time when more were kept.
    // A missing number in the sequence is normal and not reported.
    if (versions != OMU_LOG_ROLLINFINITE && greatest >= versions) {
        for (int n = greatest - 1; n >= versions; n--) {
            result = version_name(current, sizeof(current), path, n);
            if (result == OMU_R_SUCCESS) result = omu_file_remove(current);
            if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND)
                omu__syslog_write(kSyslogErr, "unable to remove log file '%s.%d': %s", path, n,
                                  omu_result_totext(result));
        }
        // The highest number allowed to exist afterwards: 2 for three versions. With versions 0 it
        // is -1, so the shifting loop below does not run.
        greatest = versions - 1;
    }

    // Goes from the highest number down, so each target has already moved on. Going up would
    // rename .0 over .1 before .1 had been saved.
    for (int i = greatest; i > 0; i--) {
        result = version_name(current, sizeof(current), path, i - 1);
        if (result == OMU_R_SUCCESS) result = version_name(newer, sizeof(newer), path, i);
        if (result == OMU_R_SUCCESS) result = omu_file_rename(current, newer);
        if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND)
            omu__syslog_write(kSyslogErr, "unable to rename log file '%s.%d' to '%s.%d': %s", path,
                              i - 1, path, i, omu_result_totext(result));
    }

    // Also taken for an unlimited number of versions. Only a limit of 0 deletes the current file
    // instead of keeping it as .0.
    if (versions != 0) {
        result = version_name(newer, sizeof(newer), path, 0);
        if (result == OMU_R_SUCCESS) result = omu_file_rename(path, newer);
        if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND)
            omu__syslog_write(kSyslogErr, "unable to rename log file '%s' to '%s.0': %s", path,
                              path, omu_result_totext(result));
    } else {
        result = omu_file_remove(path);
        if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND)
            omu__syslog_write(kSyslogErr, "unable to remove log file '%s': %s", path,
                              omu_result_totext(result));
    }
    // Failed renames and removals are reported to the system log but do not fail the roll. If the
    // current file could not be moved, log_open appends to it and logging goes on.
    return OMU_R_SUCCESS;
}

// Opens the channel's file for appending, rolling it first when due. On failure the stream stays
// null, so a later write tries again.
omu_result_t log_open(omu_logchannel_t *channel) {
    REQUIRE(channel->type == OMU_LOG_TOFILE);
    omu_logfile_t *file = &channel->destination.file;
    REQUIRE(file->stream == nullptr);
    REQUIRE(file->name != nullptr && file->name[0] != '\0');

    struct stat statbuf;
    bool roll = false;
    // A file that does not exist yet, or is not a regular file, such as a device, is never rolled.
    if (stat(file->name, &statbuf) == 0) {
        if (S_ISREG(statbuf.st_mode)) {
            // Without a size limit an existing file is rolled at every open, so closing the stream
            // by any route starts a new version at the next message. With a limit of 1000, a file
            // of 999 bytes is appended to and one of 1000 is rolled.
            if (file->maximum_size == 0)
                roll = file->versions != OMU_LOG_ROLLNEVER;
            else
                roll = statbuf.st_size >= file->maximum_size;
        }
    }

    if (roll) {
        // Full and not allowed to roll. write_file treats this result as an expected state and
        // does not report it.
        if (file->versions == OMU_LOG_ROLLNEVER) return OMU_R_MAXSIZE;
        omu_result_t result = roll_log(channel);
        if (result != OMU_R_SUCCESS) {
            // The flag limits the report to one per run of failures; write_file clears it after a
            // successful open. Setting it here also keeps write_file from reporting the same
            // failure a second time.
            if ((channel->flags & OMU_LOG_OPENERR) == 0) {
                omu__syslog_write(kSyslogErr, "omu_log_open: roll_log '%s' failed: %s", file->name,
                                  omu_result_totext(result));
                channel->flags |= OMU_LOG_OPENERR;
            }
            return result;
        }
    }

    // Never through a link planted at the name: a daemon that runs as
    // root with a debug file in a shared directory would otherwise append
    // to whatever file the link names.
    int fd = open(file->name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return omu__errno2result(errno);
    file->stream = fdopen(fd, "a");
    if (file->stream == nullptr) {
        // close may change errno, so the cause is saved before the descriptor is released.
        int saved = errno;
        close(fd);
        return omu__errno2result(saved);
    }
    return OMU_R_SUCCESS;
}

// ---- The write path -----------------------------------------------------

// Whether `text` was written within the duplicate interval; remembers it
// when it was not. Called with the context lock held.
bool is_duplicate(omu_log_t *lctx, omu_logconfig_t *lcfg, const char *text) {
    omu_interval_t interval;
    omu_interval_set(&interval, lcfg->duplicate_interval, 0);
    omu_time_t now;
    RUNTIME_CHECK(omu_time_now(&now) == OMU_R_SUCCESS);
    omu_time_t oldest;
    // If the subtraction fails, the list is not consulted and the message counts as new.
    if (omu_time_subtract(&now, &interval, &oldest) == OMU_R_SUCCESS) {
        omu_logmessage_t *message = OMU_LIST_HEAD(lctx->messages);
        while (message != nullptr) {
            // Fetched first, because the message may be freed in this step.
            omu_logmessage_t *next = OMU_LIST_NEXT(message, link);
            // Expired messages are dropped during the walk, which keeps the list from growing with
            // everything ever written once.
            if (omu_time_compare(&message->time, &oldest) < 0) {
                OMU_LIST_UNLINK(lctx->messages, message, link);
                // The size has to match the one allocated below: the structure plus the text and
                // its terminator.
                omu_mem_put(lctx->mctx, message, sizeof(*message) + strlen(message->text) + 1);
            } else if (strcmp(message->text, text) == 0) {
                // The stored time is not refreshed, so the interval runs from the message that was
                // written, not from the last repeat. With an interval of 60 and a first write at
                // 0, repeats at 30 and 59 are suppressed and one at 61 is written again.
                return true;
            }
            message = next;
        }
    }

    // Not a duplicate: remember it, if memory allows.
    size_t size = strlen(text) + 1;
    auto *message =
        static_cast<omu_logmessage_t *>(omu_mem_get(lctx->mctx, sizeof(omu_logmessage_t) + size));
    // Without memory the message is still written; only a later repeat of it will not be
    // recognised.
    if (message != nullptr) {
        // The text lies in the same block, right behind the structure, so one omu_mem_put frees
        // both.
        message->text = reinterpret_cast<char *>(message + 1);
        memcpy(message->text, text, size);
        RUNTIME_CHECK(omu_time_now(&message->time) == OMU_R_SUCCESS);
        OMU_LINK_INIT(message, link);
        OMU_LIST_APPEND(lctx->messages, message, link);
    }
    return false;
}

// The two tests keep the index within 0 to 5. Debug levels all become 7 and anything below
// critical becomes 2; for example, level -3 gives 4.
int syslog_level(int level) {
    if (level > 0) return 7;
    if (level < OMU_LOG_CRITICAL) return 2;
    return syslog_map[-level];
}

// The file-channel part of one write: reopen or skip a full file, open it
// when closed, write and flush, and note when it has grown too large.
void write_file(omu_logchannel_t *channel, const char *const fields[10]) {
    omu_logfile_t *file = &channel->destination.file;

    if (file->maximum_reached) {
        // Closing is enough to cause the roll: the stream is null below, and log_open finds the
        // file over its limit.
        if (file->versions != OMU_LOG_ROLLNEVER) {
            close_stream(channel);
            file->maximum_reached = OMU_FALSE;
        } else {
            // With no rolling, the channel stays silent until the file has been moved or shortened
            // from outside. The check goes by name, because the open stream still refers to the
            // old file after a rename.
            struct stat statbuf;
            bool rotated = false;
            if (stat(file->name, &statbuf) != 0) {
                // Gone: rotated from outside. A file whose size cannot be
                // read for another reason stays full.
                rotated = errno == ENOENT;
            } else {
                rotated = statbuf.st_size < file->maximum_size;
            }
            // Drops the message for this channel only; log_doit goes on to the others.
            if (!rotated) return;
            close_stream(channel);
            file->maximum_reached = OMU_FALSE;
        }
    }

    if (file->stream == nullptr) {
        omu_result_t result = log_open(channel);
        if (result != OMU_R_SUCCESS) {
            if (result != OMU_R_MAXSIZE && (channel->flags & OMU_LOG_OPENERR) == 0) {
                omu__syslog_write(kSyslogErr, "omu_log_open '%s' failed: %s", file->name,
                                  omu_result_totext(result));
                channel->flags |= OMU_LOG_OPENERR;
            }
            return;
        }
        // Lets the next failure be reported again.
        channel->flags &= ~OMU_LOG_OPENERR;
    }

    fprintf(file->stream, "%s%s%s%s%s%s%s%s%s%s\n", fields[0], fields[1], fields[2], fields[3],
            fields[4], fields[5], fields[6], fields[7], fields[8], fields[9]);
    // Flushed for each message, so that a line is not lost in the buffer if the process dies, and
    // so that the size read below includes it.
    fflush(file->stream);

    // Checked after the write, so a file can pass its limit by part of one message. With a limit
    // of 1000, a 30-byte line at 990 is written whole, the size is 1020, and the next message
    // finds the file full.
    if (file->maximum_size > 0) {
        struct stat statbuf;
        if (fstat(fileno(file->stream), &statbuf) == 0 && statbuf.st_size > file->maximum_size)
            file->maximum_reached = OMU_TRUE;
    }
}

// Walks up to three sources of channels: the category's own list, then the list of the default
// category, then the fallback channel. It moves to the next one only when no entry so far matched
// the module. A match counts even if its channel then rejects the level, so assigning a category
// to any channel takes it off the defaults.
void log_doit(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module, int level,
              bool write_once, omu_msgcat_t *msgcat, int msgset, int msg, const char *format,
              va_list args) {
    REQUIRE(lctx == nullptr || VALID_CONTEXT(lctx));
    REQUIRE(category != nullptr);
    REQUIRE(module != nullptr);
    REQUIRE(level != OMU_LOG_DYNAMIC);
    REQUIRE(format != nullptr);

    if (lctx == nullptr) return;

    // Both have to be registered with this context: the ids are process-wide, but the counts are
    // the context's own.
    REQUIRE(category->id < lctx->category_count);
    REQUIRE(module->id < lctx->module_count);

    // Asked before the catalogue lookup and the lock, so messages nobody wants stay cheap.
    if (!omu_log_wouldlog(lctx, level)) return;

    if (msgcat != nullptr) format = omu_msgcat_get(msgcat, msgset, msg, format);

    char time_string[kTimeSize] = "";
    char level_string[kLevelSize] = "";

    // Held to the end of the function. It protects the shared buffer, the list of remembered
    // messages and the channels' streams, and it keeps the lines of different threads apart.
    omu_lockguard guard(&lctx->lock);

    // An empty buffer means the text has not been formatted yet; time_string and level_string work
    // in the same way.
    lctx->buffer[0] = '\0';
    // Relaxed order is enough, since omu_logconfig_use replaces the configuration under this same
    // lock.
    omu_logconfig_t *lcfg = lctx->logconfig.load(std::memory_order_relaxed);
    int debug_level = lctx->debug_level.load(std::memory_order_relaxed);

    // A category registered after this configuration was last synchronised
    // has no list of its own yet: it counts as empty, not as an index past
    // the end of the array.
    omu_logchannellist_t *entry = category->id < lcfg->channellist_count
                                      ? OMU_LIST_HEAD(lcfg->channellists[category->id])
                                      : nullptr;
    bool matched = false;
    // A message of the default category has its own list as the default list, so there is no
    // second list to try.
    bool walked_default = category->id == 0;
    bool used_default_channel = false;

    for (;;) {
        if (entry == nullptr) {
            if (matched) break;
            // Example: category 3 is assigned only for one module and a message comes from
            // another. Nothing matched, so the walk restarts in list 0, and only if that has no
            // match either does it reach the fallback.
            if (!walked_default && lcfg->channellist_count > 0 &&
                !OMU_LIST_EMPTY(lcfg->channellists[0])) {
                walked_default = true;
                entry = OMU_LIST_HEAD(lcfg->channellists[0]);
                continue;
            }
            if (used_default_channel) break;
            // The fallback is shared by all contexts and may point into another configuration, so
            // it is looked up again in the one in use.
            if (default_channel_config != lcfg)
                set_default_channel(lcfg, find_default_stderr(lcfg));
            if (default_channel.channel == nullptr) break;
            used_default_channel = true;
            entry = &default_channel;
        }

        // A null module in the entry matches every module.
        if (entry->module != nullptr && entry->module != module) {
            entry = entry == &default_channel ? nullptr : OMU_LIST_NEXT(entry, link);
            continue;
        }

        matched = true;
        omu_logchannel_t *channel = entry->channel;
        // Moved on before the filters below, whose continue would otherwise meet the same entry
        // again.
        entry = entry == &default_channel ? nullptr : OMU_LIST_NEXT(entry, link);

        if ((channel->flags & OMU_LOG_DEBUGONLY) != 0 && debug_level == 0) continue;
        // A dynamic channel follows the debug level. Higher numbers are less important: with debug
        // level 2, a message of level 3 is skipped and one of level 2 is written.
        int channel_level = channel->level == OMU_LOG_DYNAMIC ? debug_level : channel->level;
        if (level > channel_level) continue;

        // Taken once, when the first channel that wants it is reached, so all channels show the
        // same time for one message.
        if ((channel->flags & OMU_LOG_PRINTTIME) != 0 && time_string[0] == '\0') {
            omu_time_t now;
            RUNTIME_CHECK(omu_time_now(&now) == OMU_R_SUCCESS);
            omu_time_formattimestamp(&now, time_string, sizeof(time_string));
        }
        if ((channel->flags & OMU_LOG_PRINTLEVEL) != 0 && level_string[0] == '\0') {
            // Three forms of prefix: a number for levels below critical, the debug name with its
            // number such as "debug 5: ", and the plain name for the rest. Only the last negates
            // the level for the index, which the first two tests have kept in range.
            if (level < OMU_LOG_CRITICAL) {
                snprintf(level_string, sizeof(level_string),
                         omu_msgcat_get(omu_msgcat, kMsgsetLog, kMsgLevel, "level %d: "), level);
            } else if (level > OMU_LOG_DYNAMIC) {
                snprintf(level_string, sizeof(level_string), "%s %d: ", log_level_strings[0],
                         level);
            } else {
                snprintf(level_string, sizeof(level_string), "%s: ", log_level_strings[-level]);
            }
        }
        if (lctx->buffer[0] == '\0') {
            va_list copy;
            // The arguments are copied because formatting can happen again: a message whose text
            // is empty leaves the buffer looking unformatted for the next channel.
            va_copy(copy, args);
            vsnprintf(lctx->buffer, sizeof(lctx->buffer), format, copy);
            va_end(copy);
            // Reached at the first channel that accepts the message, so a duplicate is dropped
            // before any channel has received it. The comparison covers the message text alone,
            // not the time, category or level.
            if (write_once && is_duplicate(lctx, lcfg, lctx->buffer)) return;
        }

        bool printtime = (channel->flags & OMU_LOG_PRINTTIME) != 0;
        bool printtag = (channel->flags & OMU_LOG_PRINTTAG) != 0 && lcfg->tag != nullptr;
        bool printcategory = (channel->flags & OMU_LOG_PRINTCATEGORY) != 0;
        bool printmodule = (channel->flags & OMU_LOG_PRINTMODULE) != 0;
        bool printlevel = (channel->flags & OMU_LOG_PRINTLEVEL) != 0;
        // Each part is followed by its separator, and a part that is switched off is two empty
        // strings. One fixed format therefore serves every combination of flags.
        const char *const fields[10] = {
            printtime ? time_string : "",        printtime ? " " : "",
            printtag ? lcfg->tag : "",           printtag ? ": " : "",
            printcategory ? category->name : "", printcategory ? ": " : "",
            printmodule ? module->name : "",     printmodule ? ": " : "",
            printlevel ? level_string : "",      lctx->buffer,
        };

        switch (channel->type) {
            case OMU_LOG_TOFILE:
                write_file(channel, fields);
                break;
            case OMU_LOG_TOFILEDESC:
                fprintf(channel->destination.file.stream, "%s%s%s%s%s%s%s%s%s%s\n", fields[0],
                        fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                        fields[8], fields[9]);
                fflush(channel->destination.file.stream);
                break;
            case OMU_LOG_TOSYSLOG:
                // The facility and the priority share one number. The message is passed as an
                // argument, not as the format, so a percent sign in it is printed as it stands.
                omu__syslog_write(channel->destination.facility | syslog_level(level),
                                  "%s%s%s%s%s%s%s%s%s%s", fields[0], fields[1], fields[2],
                                  fields[3], fields[4], fields[5], fields[6], fields[7], fields[8],
                                  fields[9]);
                break;
            // Nothing is written, but the entry has counted as a match. This is how a category is
            // silenced without its messages going to the defaults.
            case OMU_LOG_TONULL:
                break;
            default:
                INSIST(0);
        }
    }
}

}  // namespace

// ---- Contexts -----------------------------------------------------------

omu_result_t omu_log_create(omu_mem_t *mctx, omu_log_t **lctxp, omu_logconfig_t **lcfgp) {
    // Builds a context with a configuration already in use, so it can log at once. The output
    // pointers are set only on full success and must be null on entry.
    REQUIRE(mctx != nullptr);
    REQUIRE(lctxp != nullptr && *lctxp == nullptr);
    REQUIRE(lcfgp == nullptr || *lcfgp == nullptr);

    void *mem = omu_mem_get(mctx, sizeof(omu_log_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    // Constructed in place because the structure has atomic members; the matching explicit
    // destructor call comes before the memory is given back.
    omu_log_t *lctx = new (mem) omu_log_t;
    lctx->magic = 0;
    lctx->mctx = mctx;
    lctx->categories = omu_logtables_t{nullptr, 0, 0};
    lctx->category_count = 0;
    lctx->modules = omu_logtables_t{nullptr, 0, 0};
    lctx->module_count = 0;
    lctx->debug_level.store(0);
    lctx->logconfig.store(nullptr);
    lctx->buffer[0] = '\0';
    OMU_LIST_INIT(lctx->messages);

    omu_result_t result = omu_mutex_init(&lctx->lock);
    if (result != OMU_R_SUCCESS) {
        lctx->~omu_log_t();
        omu_mem_put(mctx, mem, sizeof(omu_log_t));
        return result;
    }

    // Set once the lock exists and before the registrations, which require a valid context.
    lctx->magic = LCTX_MAGIC;
    omu_log_registercategories(lctx, omu_categories);
    omu_log_registermodules(lctx, omu_modules);

    omu_logconfig_t *lcfg = nullptr;
    result = omu_logconfig_create(lctx, &lcfg);
    // Gives every category registered so far an empty list, so a message with no assignments goes
    // to the fallback channel.
    if (result == OMU_R_SUCCESS) result = sync_channellist(lcfg);

    if (result != OMU_R_SUCCESS) {
        // The configuration goes first, because destroying it uses the context's memory. It is not
        // in use yet, as omu_logconfig_destroy requires.
        if (lcfg != nullptr) omu_logconfig_destroy(&lcfg);
        omu_log_destroy(&lctx);
        return result;
    }

    lctx->logconfig.store(lcfg);
    *lctxp = lctx;
    // A borrowed pointer: the context owns the configuration and destroys it when another is put
    // in use.
    if (lcfgp != nullptr) *lcfgp = lcfg;
    return OMU_R_SUCCESS;
}

// Destroys the context with its configuration in use. Configurations created for it but never put
// in use have to be destroyed before, as they reach their memory context through it. No other
// thread may still be logging to it.
void omu_log_destroy(omu_log_t **lctxp) {
    REQUIRE(lctxp != nullptr && VALID_CONTEXT(*lctxp));
    omu_log_t *lctx = *lctxp;

    // Detached first, because omu_logconfig_destroy refuses the configuration in use.
    omu_logconfig_t *lcfg = lctx->logconfig.exchange(nullptr);
    if (lcfg != nullptr) omu_logconfig_destroy(&lcfg);

    DESTROYLOCK(&lctx->lock);

    while (!OMU_LIST_EMPTY(lctx->messages)) {
        omu_logmessage_t *message = OMU_LIST_HEAD(lctx->messages);
        OMU_LIST_UNLINK(lctx->messages, message, link);
        omu_mem_put(lctx->mctx, message, sizeof(*message) + strlen(message->text) + 1);
    }

    // The library's own messages must not reach a context that is gone.
    if (omu_lctx == lctx) omu_lctx = nullptr;

    // Kept in a local, since the member is cleared before the last block is freed.
    omu_mem_t *mctx = lctx->mctx;
    lctx->buffer[0] = '\0';
    lctx->debug_level.store(0);
    tables_free(mctx, &lctx->categories);
    lctx->category_count = 0;
    tables_free(mctx, &lctx->modules);
    lctx->module_count = 0;
    lctx->mctx = nullptr;
    lctx->magic = 0;
    lctx->~omu_log_t();
    omu_mem_put(mctx, lctx, sizeof(omu_log_t));
    *lctxp = nullptr;
}

// ---- Configurations -----------------------------------------------------

omu_result_t omu_logconfig_create(omu_log_t *lctx, omu_logconfig_t **lcfgp) {
    // Makes a configuration with the four standard channels but no assignments. The caller owns it
    // until omu_logconfig_use takes it over.
    REQUIRE(lcfgp != nullptr && *lcfgp == nullptr);
    REQUIRE(VALID_CONTEXT(lctx));

    auto *lcfg = static_cast<omu_logconfig_t *>(omu_mem_get(lctx->mctx, sizeof(omu_logconfig_t)));
    if (lcfg == nullptr) return OMU_R_NOMEMORY;
    lcfg->lctx = lctx;
    OMU_LIST_INIT(lcfg->channels);
    lcfg->channellists = nullptr;
    lcfg->channellist_count = 0;
    lcfg->duplicate_interval = 0;
    lcfg->highest_level = OMU_LOG_INFO;
    raise_ceiling(OMU_LOG_INFO);
    lcfg->tag = nullptr;
    lcfg->dynamic = OMU_FALSE;
    // Set before the channels are made, as omu_log_createchannel requires a valid configuration.
    lcfg->magic = LCFG_MAGIC;

    omu_logdestination_t destination;
    memset(&destination, 0, sizeof(destination));
    destination.facility = 24;  // the daemon facility
    omu_result_t result = omu_log_createchannel(lcfg, "default_syslog", OMU_LOG_TOSYSLOG,
                                                OMU_LOG_INFO, &destination, 0);
    if (result == OMU_R_SUCCESS) {
        memset(&destination, 0, sizeof(destination));
        destination.file.stream = stderr;
        destination.file.versions = OMU_LOG_ROLLNEVER;
        result = omu_log_createchannel(lcfg, "default_stderr", OMU_LOG_TOFILEDESC, OMU_LOG_INFO,
                                       &destination, OMU_LOG_PRINTTIME);
    }
    if (result == OMU_R_SUCCESS) {
        // Reuses the destination above, so it writes to stderr too. The dynamic flag stays off
        // until some category is assigned to a dynamic channel.
        result = omu_log_createchannel(lcfg, "default_debug", OMU_LOG_TOFILEDESC, OMU_LOG_DYNAMIC,
                                       &destination, OMU_LOG_PRINTTIME);
    }
    if (result == OMU_R_SUCCESS)
        result = omu_log_createchannel(lcfg, "null", OMU_LOG_TONULL, OMU_LOG_DYNAMIC, nullptr, 0);

    if (result != OMU_R_SUCCESS) {
        // Works on a half-built configuration as well: it frees whatever channels exist, and the
        // list array is still null with count 0.
        omu_logconfig_destroy(&lcfg);
        return result;
    }
    *lcfgp = lcfg;
    return OMU_R_SUCCESS;
}

// The result remains the context's property and is no longer valid once another configuration is
// put in use.
omu_logconfig_t *omu_logconfig_get(omu_log_t *lctx) {
    REQUIRE(VALID_CONTEXT(lctx));
    omu_logconfig_t *lcfg = lctx->logconfig.load(std::memory_order_relaxed);
    ENSURE(lcfg != nullptr);
    return lcfg;
}

// Hands lcfg over to the context. It must not be the configuration already in use, as the replaced
// one is destroyed at the end.
omu_result_t omu_logconfig_use(omu_log_t *lctx, omu_logconfig_t *lcfg) {
    REQUIRE(VALID_CONTEXT(lctx));
    REQUIRE(VALID_CONFIG(lcfg));
    REQUIRE(lcfg->lctx == lctx);

    // Done before the exchange, so running out of memory leaves the former configuration in use
    // and lcfg with the caller.
    omu_result_t result = sync_channellist(lcfg);
    if (result != OMU_R_SUCCESS) return result;

    omu_logconfig_t *old;
    {
        omu_lockguard guard(&lctx->lock);
        old = lctx->logconfig.exchange(lcfg);
        // The fallback follows the configuration now in use.
        set_default_channel(lcfg, find_default_stderr(lcfg));
    }
    // Destroyed after the lock is released; from the exchange on, log_doit picks its channels from
    // the new configuration. Pointers the caller still holds to the old one are dead from here.
    if (old != nullptr) omu_logconfig_destroy(&old);
    return OMU_R_SUCCESS;
}

void omu_logconfig_destroy(omu_logconfig_t **lcfgp) {
    REQUIRE(lcfgp != nullptr && VALID_CONFIG(*lcfgp));
    omu_logconfig_t *lcfg = *lcfgp;
    omu_log_t *lctx = lcfg->lctx;
    REQUIRE(lctx != nullptr);
    omu_logconfig_t *inuse = lctx->logconfig.load(std::memory_order_relaxed);
    REQUIRE(inuse != lcfg);
    omu_mem_t *mctx = lctx->mctx;

    // A configuration made and dropped unused took the fallback with it:
    // give the fallback back to the configuration in use.
    if (default_channel_config == lcfg) {
        if (inuse != nullptr)
            set_default_channel(inuse, find_default_stderr(inuse));
        else
            set_default_channel(nullptr, nullptr);
    }

    while (!OMU_LIST_EMPTY(lcfg->channels)) {
        omu_logchannel_t *channel = OMU_LIST_HEAD(lcfg->channels);
        OMU_LIST_UNLINK(lcfg->channels, channel, link);
        if (channel->type == OMU_LOG_TOFILE) {
            // Only a file channel owns its name and stream. The stream of a descriptor channel,
            // stderr for the standard ones, stays open.
            if (channel->destination.file.name != nullptr)
                omu_mem_free(mctx, channel->destination.file.name);
            close_stream(channel);
        }
        omu_mem_free(mctx, channel->name);
        omu_mem_put(mctx, channel, sizeof(*channel));
    }

    for (unsigned int i = 0; i < lcfg->channellist_count; i++) {
        // The entries still point to channels freed above, but only the entries themselves are
        // touched here.
        while (!OMU_LIST_EMPTY(lcfg->channellists[i])) {
            omu_logchannellist_t *entry = OMU_LIST_HEAD(lcfg->channellists[i]);
            OMU_LIST_UNLINK(lcfg->channellists[i], entry, link);
            omu_mem_put(mctx, entry, sizeof(*entry));
        }
    }
    // With a count of 0 the array was never allocated.
    if (lcfg->channellist_count > 0)
        omu_mem_put(mctx, lcfg->channellists,
                    lcfg->channellist_count * sizeof(omu_logchannellistlist_t));

    lcfg->dynamic = OMU_FALSE;
    if (lcfg->tag != nullptr) omu_mem_free(mctx, lcfg->tag);
    lcfg->tag = nullptr;
    lcfg->highest_level = 0;
    lcfg->duplicate_interval = 0;
    lcfg->magic = 0;
    omu_mem_put(mctx, lcfg, sizeof(*lcfg));
    *lcfgp = nullptr;
}

// ---- Categories and modules ---------------------------------------------

void omu_log_registercategories(omu_log_t *lctx, omu_logcategory_t categories[]) {
    // Registering the same array twice has no further effect. Configurations get lists for the new
    // categories at the next assignment or omu_logconfig_use.
    REQUIRE(VALID_CONTEXT(lctx));
    table_register(lctx->mctx, &lctx->categories, &lctx->category_count, category_numbering,
                   categories);
}

void omu_log_registermodules(omu_log_t *lctx, omu_logmodule_t modules[]) {
    REQUIRE(VALID_CONTEXT(lctx));
    table_register(lctx->mctx, &lctx->modules, &lctx->module_count, module_numbering, modules);
}

omu_logcategory_t *omu_log_categorybyname(omu_log_t *lctx, const char *name) {
    REQUIRE(VALID_CONTEXT(lctx));
    REQUIRE(name != nullptr);
    return table_lookup<omu_logcategory_t>(lctx->categories, name);
}

omu_logmodule_t *omu_log_modulebyname(omu_log_t *lctx, const char *name) {
    REQUIRE(VALID_CONTEXT(lctx));
    REQUIRE(name != nullptr);
    return table_lookup<omu_logmodule_t>(lctx->modules, name);
}

// ---- Channels -----------------------------------------------------------

omu_result_t omu_log_createchannel(omu_logconfig_t *lcfg, const char *name, unsigned int type,
                                   int level, const omu_logdestination_t *destination,
                                   unsigned int flags) {
    // Creates a channel without assigning it: until omu_log_usechannel names it, messages reach it
    // only if it is the fallback. A null destination is accepted for the null type alone.
    REQUIRE(VALID_CONFIG(lcfg));
    REQUIRE(name != nullptr);
    REQUIRE(type == OMU_LOG_TOSYSLOG || type == OMU_LOG_TOFILE || type == OMU_LOG_TOFILEDESC ||
            type == OMU_LOG_TONULL);
    REQUIRE(destination != nullptr || type == OMU_LOG_TONULL);
    REQUIRE(level >= OMU_LOG_CRITICAL);
    REQUIRE((flags & ~(OMU_LOG_PRINTALL | OMU_LOG_DEBUGONLY)) == 0);

    omu_mem_t *mctx = lcfg->lctx->mctx;
    auto *channel = static_cast<omu_logchannel_t *>(omu_mem_get(mctx, sizeof(omu_logchannel_t)));
    if (channel == nullptr) return OMU_R_NOMEMORY;
    channel->name = omu_mem_strdup(mctx, name);
    if (channel->name == nullptr) {
        omu_mem_put(mctx, channel, sizeof(*channel));
        return OMU_R_NOMEMORY;
    }
    channel->type = type;
    channel->level = level;
    channel->flags = flags;
    memset(&channel->destination, 0, sizeof(channel->destination));
    OMU_LINK_INIT(channel, link);

    omu_logfile_t *file = &channel->destination.file;
    switch (type) {
        case OMU_LOG_TOSYSLOG:
            channel->destination.facility = destination->facility;
            break;
        case OMU_LOG_TOFILE:
            // The channel needs its own writable copy: greatest_version cuts it for a moment, and
            // the caller's string may go away.
            file->name = omu_mem_strdup(mctx, destination->file.name);
            if (file->name == nullptr) {
                omu_mem_free(mctx, channel->name);
                omu_mem_put(mctx, channel, sizeof(*channel));
                return OMU_R_NOMEMORY;
            }
            // Opened by the first message that gets through, so a bad path shows up in the system
            // log then and not as an error here.
            file->stream = nullptr;
            file->versions = destination->file.versions;
            file->maximum_size = destination->file.maximum_size;
            file->maximum_reached = OMU_FALSE;
            break;
        case OMU_LOG_TOFILEDESC:
            file->name = nullptr;
            // Borrowed: the stream has to stay open as long as the channel may be written to.
            file->stream = destination->file.stream;
            file->maximum_size = 0;
            file->versions = OMU_LOG_ROLLNEVER;
            break;
        case OMU_LOG_TONULL:
            break;
    }

    // Prepending lets a new channel take over a name: later lookups find it first, while existing
    // assignments keep the old channel.
    OMU_LIST_PREPEND(lcfg->channels, channel, link);
    if (strcmp(name, "default_stderr") == 0) set_default_channel(lcfg, channel);
    return OMU_R_SUCCESS;
}

// Assigns a named channel to one category or, with a null category, to all those registered now.
// Categories registered later are not included and go to the default list.
omu_result_t omu_log_usechannel(omu_logconfig_t *lcfg, const char *name,
                                const omu_logcategory_t *category, const omu_logmodule_t *module) {
    REQUIRE(VALID_CONFIG(lcfg));
    REQUIRE(name != nullptr);
    omu_log_t *lctx = lcfg->lctx;
    REQUIRE(category == nullptr || category->id < lctx->category_count);
    REQUIRE(module == nullptr || module->id < lctx->module_count);

    omu_logchannel_t *channel = OMU_LIST_HEAD(lcfg->channels);
    while (channel != nullptr && strcmp(channel->name, name) != 0)
        channel = OMU_LIST_NEXT(channel, link);
    if (channel == nullptr) return OMU_R_NOTFOUND;

    if (category != nullptr) return assignchannel(lcfg, category->id, module, channel);
    for (unsigned int i = 0; i < lctx->category_count; i++) {
        omu_result_t result = assignchannel(lcfg, i, module, channel);
        // Assignments already made for lower ids stay in place after a failure.
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// ---- Settings -----------------------------------------------------------

void omu_log_setcontext(omu_log_t *lctx) {
    omu_lctx = lctx;
}

// Sets the limit that dynamic channels follow. The lock is needed because streams may be closed
// while other threads write.
void omu_log_setdebuglevel(omu_log_t *lctx, unsigned int level) {
    REQUIRE(VALID_CONTEXT(lctx));
    omu_lockguard guard(&lctx->lock);
    lctx->debug_level.store((int)level, std::memory_order_relaxed);
    raise_ceiling(level > unsigned(INT_MAX) ? INT_MAX : int(level));
    omu_logconfig_t *lcfg = lctx->logconfig.load(std::memory_order_relaxed);
    // At level 0 log_doit skips the debug-only channels, so their files need not stay open. The
    // first message after the level is raised opens them again, which may also roll them.
    if (level == 0 && lcfg != nullptr) {
        for (omu_logchannel_t *c = OMU_LIST_HEAD(lcfg->channels); c != nullptr;
             c = OMU_LIST_NEXT(c, link)) {
            if (c->type == OMU_LOG_TOFILE && (c->flags & OMU_LOG_DEBUGONLY) != 0) close_stream(c);
        }
    }
}

unsigned int omu_log_getdebuglevel(omu_log_t *lctx) {
    REQUIRE(VALID_CONTEXT(lctx));
    return (unsigned int)lctx->debug_level.load(std::memory_order_relaxed);
}

void omu_log_setduplicateinterval(omu_logconfig_t *lcfg, unsigned int interval) {
    REQUIRE(VALID_CONFIG(lcfg));
    // Read only by the writers whose names end in 1; the others do not consult or fill the list of
    // remembered messages.
    lcfg->duplicate_interval = interval;
}

unsigned int omu_log_getduplicateinterval(omu_logconfig_t *lcfg) {
    REQUIRE(VALID_CONFIG(lcfg));
    return lcfg->duplicate_interval;
}

omu_result_t omu_log_settag(omu_logconfig_t *lcfg, const char *tag) {
    REQUIRE(VALID_CONFIG(lcfg));
    omu_mem_t *mctx = lcfg->lctx->mctx;
    // The old tag goes first, so if memory runs out the configuration has no tag at all. A null or
    // empty tag simply removes it, and channels that print tags then leave that part out.
    if (lcfg->tag != nullptr) omu_mem_free(mctx, lcfg->tag);
    lcfg->tag = nullptr;
    if (tag != nullptr && *tag != '\0') {
        lcfg->tag = omu_mem_strdup(mctx, tag);
        if (lcfg->tag == nullptr) return OMU_R_NOMEMORY;
    }
    return OMU_R_SUCCESS;
}

char *omu_log_gettag(omu_logconfig_t *lcfg) {
    REQUIRE(VALID_CONFIG(lcfg));
    // Owned by the configuration and freed by the next omu_log_settag; null when there is no tag.
    return lcfg->tag;
}

// ---- Writing ------------------------------------------------------------

omu_boolean_t omu__log_wouldlog(omu_log_t *lctx, int level) {
    // Answers for the configuration as a whole: true means some channel might take the level, not
    // that one will for a given category. It takes no lock, so log_doit checks each channel again.
    if (lctx == nullptr) return OMU_FALSE;
    omu_logconfig_t *lcfg = lctx->logconfig.load(std::memory_order_relaxed);
    if (lcfg == nullptr) return OMU_FALSE;
    if (level <= lcfg->highest_level) return OMU_TRUE;
    // With a dynamic channel assigned and debug level 3, levels up to 3 pass even though
    // highest_level is lower.
    if (lcfg->dynamic && level <= lctx->debug_level.load(std::memory_order_relaxed))
        return OMU_TRUE;
    return OMU_FALSE;
}

void omu_log_write(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module, int level,
                   const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_doit(lctx, category, module, level, false, nullptr, 0, 0, format, args);
    va_end(args);
}

void omu_log_vwrite(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, const char *format, va_list args) {
    // log_doit formats from a copy of args, and the caller still has to end its own list.
    log_doit(lctx, category, module, level, false, nullptr, 0, 0, format, args);
}

void omu_log_write1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The true asks for duplicate suppression within the configuration's interval.
    log_doit(lctx, category, module, level, true, nullptr, 0, 0, format, args);
    va_end(args);
}

void omu_log_vwrite1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                     int level, const char *format, va_list args) {
    log_doit(lctx, category, module, level, true, nullptr, 0, 0, format, args);
}

void omu_log_iwrite(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The catalogue may replace the format, so a translated text must take the same arguments in
    // the same order. The English format is handed along to the lookup.
    log_doit(lctx, category, module, level, false, msgcat, msgset, msg, format, args);
    va_end(args);
}

void omu_log_ivwrite(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                     int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format,
                     va_list args) {
    log_doit(lctx, category, module, level, false, msgcat, msgset, msg, format, args);
}

void omu_log_iwrite1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                     int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format,
                     ...) {
    va_list args;
    va_start(args, format);
    log_doit(lctx, category, module, level, true, msgcat, msgset, msg, format, args);
    va_end(args);
}

void omu_log_ivwrite1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                      int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format,
                      va_list args) {
    log_doit(lctx, category, module, level, true, msgcat, msgset, msg, format, args);
}

void omu_log_closefilelogs(omu_log_t *lctx) {
    REQUIRE(VALID_CONTEXT(lctx));
    // Keeps a write in progress from losing its stream.
    omu_lockguard guard(&lctx->lock);
    omu_logconfig_t *lcfg = lctx->logconfig.load(std::memory_order_relaxed);
    for (omu_logchannel_t *c = OMU_LIST_HEAD(lcfg->channels); c != nullptr;
         c = OMU_LIST_NEXT(c, link)) {
        // The channels stay assigned and reopen at their next message, so this lets go of files
        // that were renamed from outside.
        if (c->type == OMU_LOG_TOFILE) close_stream(c);
    }
}
