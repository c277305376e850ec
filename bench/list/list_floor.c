/* The bare floor of a folder listing; see list_floor.h. */
#define _GNU_SOURCE
#include "list_floor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The 30 extensions the module lists, sorted for bsearch. */
static const char *const kExtensions[] = {
    "3fr", "arw", "bmp", "cr2", "crw", "dcr", "dng", "erf", "gif", "jpe",
    "jpeg", "jpg", "k25", "kdc", "mef", "mos", "mrw", "nef", "orf", "pef",
    "png", "ptx", "raf", "raw", "rw2", "sr2", "srf", "tif", "tiff", "x3f",
};

/* Layout of one record that getdents64 writes; d_reclen is the record's full length, so the next
   one starts that many bytes further on. */
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static int compare_text(const void *a, const void *b)
{
    /* bsearch hands over pointers to array elements, which are themselves string pointers, hence
       the double indirection and the &key in is_picture. */
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

static int is_picture(const char *name)
{
    const char *dot = strrchr(name, '.');
    char lower[8];
    size_t i;
    const char *key = lower;
    /* Seven characters and the NUL fit in lower; a longer extension cannot be in the table, whose
       longest has four. "photo." is refused too, while "a.tar.JPG" is looked up as "jpg". */
    if (dot == NULL || dot[1] == '\0' || strlen(dot + 1) >= sizeof lower) {
        return 0;
    }
    for (i = 0; dot[1 + i] != '\0'; ++i) {
        char c = dot[1 + i];
        lower[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    lower[i] = '\0';
    return bsearch(&key, kExtensions, sizeof kExtensions / sizeof kExtensions[0],
                   sizeof kExtensions[0], compare_text) != NULL;
}

static int compare_entries(const void *a, const void *b)
{
    return strcmp(((const struct floor_entry *)a)->name, ((const struct floor_entry *)b)->name);
}

/* Makes room for needed units by doubling from 1024: with 1024 held, 1025 gives 2048. On failure
   the old block and capacity stay as they were, so floor_free can still release them. */
static int grow(void **buffer, size_t *capacity, size_t needed, size_t unit)
{
    void *bigger;
    size_t wanted = *capacity ? *capacity : 1024;
    if (needed <= *capacity) {
        return 0;
    }
    while (wanted < needed) {
        wanted *= 2;
    }
    bigger = realloc(*buffer, wanted * unit);
    if (bigger == NULL) {
        return -1;
    }
    *buffer = bigger;
    *capacity = wanted;
    return 0;
}

int floor_list(const char *dir, struct floor_listing *listing)
{
    char buffer[1 << 16];
    size_t capacity = 0, names_capacity = 0, names_used = 0, i;
    long got;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    /* Cleared before the check of fd, so that a failed open also leaves an empty listing that
       floor_free accepts. */
    memset(listing, 0, sizeof *listing);
    if (fd < 0) {
        return -1;
    }
    /* Names first into one buffer; entries hold offsets until it stops moving. */
    while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
        long at = 0;
        while (at < got) {
            struct linux_dirent64 *d = (struct linux_dirent64 *)(buffer + at);
            struct stat st;
            /* Stepped on before any continue, or a skipped entry would be read again forever. */
            at += d->d_reclen;
            /* The name is tested first to spare other files the fstatat. Symbolic links are not
               followed, so a link to a picture is left out, as is a directory named "x.jpg". */
            if (!is_picture(d->d_name) || fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            size_t length = strlen(d->d_name) + 1;
            if (grow((void **)&listing->entries, &capacity, listing->count + 1,
                     sizeof *listing->entries) != 0 ||
                grow((void **)&listing->names, &names_capacity, names_used + length, 1) != 0) {
                close(fd);
                floor_free(listing);
                return -1;
            }
            memcpy(listing->names + names_used, d->d_name, length);
            /* If "a.jpg" comes first it takes 6 bytes with its NUL, so the next name is stored as
               offset 6. */
            listing->entries[listing->count].name = (const char *)(uintptr_t)names_used;
            listing->entries[listing->count].size = st.st_size;
            listing->entries[listing->count].mtime = st.st_mtim.tv_sec;
            ++listing->count;
            names_used += length;
        }
    }
    close(fd);
    /* Zero means the end of the folder; a negative result drops the partial listing. */
    if (got < 0) {
        floor_free(listing);
        return -1;
    }
    for (i = 0; i < listing->count; ++i) {
        listing->entries[i].name = listing->names + (uintptr_t)listing->entries[i].name;
    }
    /* Must follow the loop above, since compare_entries reads through the name pointers. */
    qsort(listing->entries, listing->count, sizeof *listing->entries, compare_entries);
    return 0;
}

void floor_free(struct floor_listing *listing)
{
    free(listing->entries);
    free(listing->names);
    /* Null pointers and a zero count make a second call harmless. */
    memset(listing, 0, sizeof *listing);
}
