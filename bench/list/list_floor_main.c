/* list-floor DIR LIMIT: the bare C program beside a command-line "list":
 * lists DIR's pictures as the floor does (list_floor.h) and prints the first
 * LIMIT of them by name, one "name size mtime" line each. */
#include "list_floor.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    static char out[1 << 16];
    struct floor_listing listing;
    size_t i, limit;
    if (argc != 3) {
        fprintf(stderr, "usage: list-floor DIR LIMIT\n");
        return 2;
    }
    limit = (size_t)strtoul(argv[2], NULL, 10);
    if (floor_list(argv[1], &listing) != 0) {
        perror(argv[1]);
        return 1;
    }
    setvbuf(stdout, out, _IOFBF, sizeof out);
    for (i = 0; i < listing.count && i < limit; ++i) {
        printf("%s %lld %lld\n", listing.entries[i].name, (long long)listing.entries[i].size,
               (long long)listing.entries[i].mtime);
    }
    floor_free(&listing);
    return fflush(stdout) == 0 ? 0 : 1;
}
