/* The least work any listing of a folder's pictures sorted by name must do,
 * as a yardstick for the file-listing service: one getdents64 pass, a
 * case-insensitive match of the extension against the pictures' table, an
 * fstatat of every picture, and a full sort by name. */
#ifndef LIST_FLOOR_H
#define LIST_FLOOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct floor_entry {
    const char *name; /* in the listing's name buffer */
    int64_t size;
    int64_t mtime;
};

struct floor_listing {
    struct floor_entry *entries; /* sorted by name, byte order */
    size_t count;
    char *names;
};

/* Lists the pictures of dir into listing; 0 on success, -1 with errno set. */
int floor_list(const char *dir, struct floor_listing *listing);
void floor_free(struct floor_listing *listing);

#ifdef __cplusplus
}
#endif

#endif
