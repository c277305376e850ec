#!/bin/sh
# The include graph between rooms. A room is a folder of the program's
# sources (refhost/api, refhost/text, server, ...); room A looks at room B
# when a file of A includes a header of B by its path from the repository
# root. Prints each room with the rooms it looks at, the lowest first, each
# room after every room it looks at. Rooms must only look down: when some
# include each other, round a cycle of any length, it names them with the
# includes between them and fails.
#
#     sh tools/room_graph.sh [TREE]    # TREE: the checkout, by default this one
set -eu
cd "${1:-$(dirname "$0")/..}"
# One awk over every file: the list is a few hundred names.
exec awk '
function folder(path) {
    sub(/\/[^\/]*$/, "", path)
    return path
}
# The list of words with word put in its place, in byte order.
function Insert(list, word,    n, words, i, out, done) {
    n = split(list, words, " ")
    out = ""
    done = 0
    for (i = 1; i <= n; i++) {
        if (!done && word < words[i]) {
            out = out " " word
            done = 1
        }
        out = out " " words[i]
    }
    return done ? out : out " " word
}
FNR == 1 { rooms[folder(FILENAME)] = 1 }
/^[ \t]*#[ \t]*include[ \t]*"[^"]*\/[^"]*"/ {
    header = $0
    sub(/^[^"]*"/, "", header)
    sub(/".*$/, "", header)
    from = folder(FILENAME)
    to = folder(header)
    if (from == to) next
    rooms[to] = 1
    if (!((from, to) in looks)) {
        looks[from, to] = FILENAME " includes " header
        targets[from] = Insert(targets[from], to)
    }
}
END {
    # Each round places the rooms that look only at rooms already placed.
    left = 0
    for (room in rooms) left++
    while (left > 0) {
        round = ""
        for (room in rooms) {
            if (room in placed) continue
            n = split(targets[room], seen, " ")
            ready = 1
            for (i = 1; i <= n; i++) if (!(seen[i] in placed)) ready = 0
            if (ready) round = round " " room
        }
        if (round == "") break
        n = split(round, now, " ")
        for (i = 1; i <= n; i++) {
            placed[now[i]] = 1
            left--
            line = now[i] " ->"
            m = split(targets[now[i]], seen, " ")
            for (j = 1; j <= m; j++) line = line " " seen[j]
            print (m == 0 ? now[i] : line) | "sort"
        }
        close("sort")
    }
    if (left == 0) exit 0
    # Of the rest, those that no other of the rest looks at lie above the
    # cycles, not on one.
    do {
        pruned = 0
        for (room in rooms) {
            if (room in placed) continue
            seenBy = 0
            for (pair in looks) {
                split(pair, ends, SUBSEP)
                if (ends[2] == room && !(ends[1] in placed)) seenBy = 1
            }
            if (!seenBy) {
                placed[room] = 1
                pruned = 1
            }
        }
    } while (pruned)
    print "rooms that include each other round a cycle:" > "/dev/stderr"
    for (pair in looks) {
        split(pair, ends, SUBSEP)
        if (!(ends[1] in placed) && !(ends[2] in placed))
            print "  " ends[1] " -> " ends[2] ": " looks[pair] > "/dev/stderr"
    }
    exit 1
}' $(for top in host src refhost cli server; do
    [ ! -d "$top" ] || find "$top" \( -name '*.h' -o -name '*.cpp' \) -print
done | sort)
