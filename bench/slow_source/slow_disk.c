/* A slow damaged disk for nbdkit's cc plugin: serves an image read-only, and fails every read
 * that touches a bad range with EIO after a delay, as a drive that struggles with a bad sector
 * does; good reads go at the speed of the image, or wait gooddelay microseconds each first, as
 * on a dying drive whose every read is slow (then the order of the reads matters). With rate=
 * good reads are served one at a time at that many bytes a second, as one slow head reads, so
 * that reads in parallel gain nothing and the time to a byte is the bytes read before it. Every
 * read that reaches it, good or failed, is logged as a binary record, so a benchmark can count
 * the reads of each tool and see when each readable byte was first delivered.
 *
 *   nbdkit cc slow_disk.c file=IMAGE bad=LIST delay=MS [gooddelay=US] [rate=BYTES] log=FILE
 *
 * LIST holds one bad range a line, "offset length" in bytes. */

#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* One read as the log holds it; the benchmark reads the same layout. */
struct record {
    int64_t nanoseconds; /* CLOCK_MONOTONIC */
    int64_t offset;
    int64_t length;
    int64_t failed; /* 1 when the read failed */
};

#define MAX_BAD 4096

static const char *image;
static const char *bad_list;
static const char *log_path;
static int delay_ms;
static int good_delay_us;
static long long rate; /* bytes a second of good reads, one at a time; 0: no limit */
static int image_fd = -1;
static int log_fd = -1;
static int64_t image_size;
static int64_t bad_offset[MAX_BAD];
static int64_t bad_length[MAX_BAD];
static int bad_count;
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
/* Held through a good read while rate= paces them: the head reads one request at a time. */
static pthread_mutex_t head_lock = PTHREAD_MUTEX_INITIALIZER;

static int slow_config(const char *key, const char *value)
{
    if (strcmp(key, "file") == 0)
        image = value;
    else if (strcmp(key, "bad") == 0)
        bad_list = value;
    else if (strcmp(key, "log") == 0)
        log_path = value;
    else if (strcmp(key, "delay") == 0)
        delay_ms = atoi(value);
    else if (strcmp(key, "gooddelay") == 0)
        good_delay_us = atoi(value);
    else if (strcmp(key, "rate") == 0)
        rate = atoll(value);
    else {
        nbdkit_error("unknown parameter %s", key);
        return -1;
    }
    return 0;
}

static int slow_get_ready(void)
{
    if (!image || !bad_list || !log_path) {
        nbdkit_error("file=, bad= and log= are needed");
        return -1;
    }
    image_fd = open(image, O_RDONLY | O_CLOEXEC);
    if (image_fd < 0) {
        nbdkit_error("cannot open %s: %m", image);
        return -1;
    }
    image_size = lseek(image_fd, 0, SEEK_END);
    FILE *list = fopen(bad_list, "r");
    if (!list) {
        nbdkit_error("cannot open %s: %m", bad_list);
        return -1;
    }
    long long offset, length;
    while (bad_count < MAX_BAD && fscanf(list, "%lld %lld", &offset, &length) == 2) {
        bad_offset[bad_count] = offset;
        bad_length[bad_count] = length;
        ++bad_count;
    }
    fclose(list);
    log_fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        nbdkit_error("cannot open %s: %m", log_path);
        return -1;
    }
    return 0;
}

static void *slow_open(int readonly)
{
    static int handle;
    return &handle;
}

static int64_t slow_get_size(void *handle)
{
    return image_size;
}

static int touches_bad(int64_t offset, int64_t length)
{
    for (int i = 0; i < bad_count; ++i)
        if (bad_offset[i] < offset + length && offset < bad_offset[i] + bad_length[i])
            return 1;
    return 0;
}

static void log_read(int64_t offset, int64_t length, int failed)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct record r = {(int64_t)now.tv_sec * 1000000000 + now.tv_nsec, offset, length, failed};
    pthread_mutex_lock(&log_lock);
    if (write(log_fd, &r, sizeof r) != sizeof r)
        nbdkit_debug("cannot log a read: %m");
    pthread_mutex_unlock(&log_lock);
}

static int slow_pread(void *handle, void *buf, uint32_t count, uint64_t offset, uint32_t flags)
{
    if (touches_bad(offset, count)) {
        struct timespec pause = {delay_ms / 1000, (long)(delay_ms % 1000) * 1000000};
        nanosleep(&pause, NULL);
        log_read(offset, count, 1);
        nbdkit_set_error(EIO);
        nbdkit_error("bad sector in %u bytes at %llu", count, (unsigned long long)offset);
        return -1;
    }
    if (good_delay_us > 0) {
        struct timespec pause = {good_delay_us / 1000000, (long)(good_delay_us % 1000000) * 1000};
        nanosleep(&pause, NULL);
    }
    if (rate > 0) {
        pthread_mutex_lock(&head_lock);
        long long nanoseconds = (long long)count * 1000000000LL / rate;
        struct timespec pause = {nanoseconds / 1000000000LL, nanoseconds % 1000000000LL};
        nanosleep(&pause, NULL);
    }
    char *at = buf;
    uint32_t left = count;
    while (left > 0) {
        ssize_t got = pread(image_fd, at, left, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            nbdkit_error("cannot read %s: %m", image);
            if (rate > 0)
                pthread_mutex_unlock(&head_lock);
            return -1;
        }
        at += got;
        offset += got;
        left -= got;
    }
    log_read(offset - count, count, 0);
    if (rate > 0)
        pthread_mutex_unlock(&head_lock);
    return 0;
}

static int slow_can_write(void *handle)
{
    return 0;
}

static struct nbdkit_plugin plugin = {
    .name = "slowdisk",
    .version = "1",
    .config = slow_config,
    .get_ready = slow_get_ready,
    .open = slow_open,
    .get_size = slow_get_size,
    .pread = slow_pread,
    .can_write = slow_can_write,
};

NBDKIT_REGISTER_PLUGIN(plugin)
