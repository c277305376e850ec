#include "refhost/index/index_schema.h"

#include <string>

namespace refhost {
namespace index {

namespace {

// Times are nanoseconds since 1970 as stat gives them. A folder's path is
// relative to its share's root: "" for the root, "a/b" below it, so that a
// share moved to another directory keeps its records. Owner, group, mode
// and whether an access control list is set are kept so that a search can
// narrow its candidates by the user's rights before it checks each answer
// live.
const char kTablesSql[] = R"sql(
CREATE TABLE share(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  root TEXT NOT NULL,
  last_full_pass_ns INTEGER,
  follows_events INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE folder(
  id INTEGER PRIMARY KEY,
  share_id INTEGER NOT NULL REFERENCES share(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES folder(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  inode INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  gid INTEGER NOT NULL,
  mode INTEGER NOT NULL,
  has_acl INTEGER NOT NULL,
  dirty INTEGER NOT NULL DEFAULT 0,
  UNIQUE(share_id, path)
);
CREATE INDEX folder_parent ON folder(parent_id);

-- A camera is its make and model as the picture states them, trimmed, and
-- the name shown and searched: the model alone where it already starts
-- with the make's first word, else "make model".
CREATE TABLE camera(
  id INTEGER PRIMARY KEY,
  make TEXT NOT NULL,
  model TEXT NOT NULL,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE lens(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);

-- state: 0 waiting to be read, 1 read, 2 could not be read (error says why).
-- timeouts: reads of the file as it is now that ran out of their time; such
--   a file is read again at later passes, a few times at most.
-- type: "jpeg", "raw", "tiff", "png", "gif", "bmp", "heif", ... by content.
-- taken: the time taken as the picture states it, ISO 8601, with
--   sub-seconds and offset only where stated; NULL when none is stated,
--   never the file's time. taken_local: that local time read as UTC, in
--   seconds, which orders pictures and groups them by day as their clock
--   did; taken_day: its "YYYY-MM-DD".
-- keywords: one per line.
-- duration (seconds) and frame_rate: of a clip; NULL for a picture.
CREATE TABLE picture(
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  gid INTEGER NOT NULL,
  mode INTEGER NOT NULL,
  has_acl INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  timeouts INTEGER NOT NULL DEFAULT 0,
  type TEXT,
  taken TEXT,
  taken_local INTEGER,
  taken_day TEXT,
  camera_id INTEGER REFERENCES camera(id),
  lens_id INTEGER REFERENCES lens(id),
  focal_length REAL,
  aperture REAL,
  exposure REAL,
  iso INTEGER,
  width INTEGER,
  height INTEGER,
  orientation INTEGER,
  latitude REAL,
  longitude REAL,
  caption TEXT,
  title TEXT,
  keywords TEXT,
  city TEXT,
  country TEXT,
  rating INTEGER,
  duration REAL,
  frame_rate REAL,
  UNIQUE(folder_id, name)
);
CREATE INDEX picture_taken ON picture(taken_local);
CREATE INDEX picture_lens ON picture(lens_id);

-- Words of caption, title, keywords, place, camera, lens and file name,
-- with diacritics folded ("zurich" finds "Zürich"); file names again as
-- trigrams for parts of names; positions in an R*Tree. No sizes of
-- columns are kept: nothing is ranked.
CREATE VIEW picture_words_source AS
  SELECT p.id AS id, p.caption AS caption, p.title AS title,
         p.keywords AS keywords,
         trim(coalesce(p.city, '') || ' ' || coalesce(p.country, '')) AS place,
         c.name AS camera, l.name AS lens, p.name AS name
  FROM picture p
  LEFT JOIN camera c ON c.id = p.camera_id
  LEFT JOIN lens l ON l.id = p.lens_id;
)sql";

// The word and name tables, made again whole when their form changes.
const char kWordTablesSql[] = R"sql(
CREATE VIRTUAL TABLE picture_words USING fts5(
  caption, title, keywords, place, camera, lens, name,
  content='picture_words_source', content_rowid='id', columnsize=0,
  tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE picture_names USING fts5(
  name, content='picture', content_rowid='id', columnsize=0, tokenize='trigram');
)sql";

// The places' tree, and the triggers that keep the words, names and places
// in step with "picture": what a row puts into them, and what takes it out
// again, each written once.
const char kPlacesSql[] = R"sql(
CREATE VIRTUAL TABLE picture_places USING rtree(id, south, north, west, east);
)sql";

const char kPictureInSql[] = R"sql(
  INSERT INTO picture_words(rowid, caption, title, keywords, place, camera, lens, name)
    VALUES (new.id, new.caption, new.title, new.keywords,
            trim(coalesce(new.city, '') || ' ' || coalesce(new.country, '')),
            (SELECT name FROM camera WHERE id = new.camera_id),
            (SELECT name FROM lens WHERE id = new.lens_id), new.name);
  INSERT INTO picture_names(rowid, name) VALUES (new.id, new.name);
  INSERT INTO picture_places(id, south, north, west, east)
    SELECT new.id, new.latitude, new.latitude, new.longitude, new.longitude
    WHERE new.latitude IS NOT NULL AND new.longitude IS NOT NULL;
)sql";

const char kPictureOutSql[] = R"sql(
  INSERT INTO picture_words(picture_words, rowid, caption, title, keywords, place, camera, lens, name)
    VALUES ('delete', old.id, old.caption, old.title, old.keywords,
            trim(coalesce(old.city, '') || ' ' || coalesce(old.country, '')),
            (SELECT name FROM camera WHERE id = old.camera_id),
            (SELECT name FROM lens WHERE id = old.lens_id), old.name);
  INSERT INTO picture_names(picture_names, rowid, name) VALUES ('delete', old.id, old.name);
  DELETE FROM picture_places WHERE id = old.id;
)sql";

std::string TriggersSql()
{
    return std::string(kPlacesSql) +
           "CREATE TRIGGER picture_added AFTER INSERT ON picture BEGIN" + kPictureInSql + "END;\n" +
           "CREATE TRIGGER picture_removed AFTER DELETE ON picture BEGIN" + kPictureOutSql + "END;\n" +
           "CREATE TRIGGER picture_changed AFTER UPDATE OF name, caption, title, keywords, city,\n"
           "    country, camera_id, lens_id, latitude, longitude ON picture BEGIN" +
           kPictureOutSql + kPictureInSql + "END;\n";
}

// Indexes that hold, beside their keys, every column the rights need
// (folder, owner, group, mode, ACL flag and name), so that a search visits
// index entries alone until it knows which pictures it answers: a camera's
// pictures by time, every picture's day (with its city, which names the
// day's place), every position.
const char kDayIndexSql[] = R"sql(
CREATE INDEX picture_day ON picture(taken_day, folder_id, uid, gid, mode, has_acl, name, city);
)sql";
const char kOtherSearchIndexesSql[] = R"sql(
CREATE INDEX picture_camera_taken ON picture(
  camera_id, taken_local, folder_id, uid, gid, mode, has_acl, name);
CREATE INDEX picture_position ON picture(
  latitude, longitude, folder_id, uid, gid, mode, has_acl, name) WHERE latitude IS NOT NULL;
)sql";

std::string SearchIndexesSql()
{
    return std::string(kOtherSearchIndexesSql) + kDayIndexSql;
}

std::string VersionSql(int version)
{
    return "PRAGMA user_version = " + std::to_string(version) + ";";
}

}  // namespace

std::string SchemaSql()
{
    return kTablesSql + std::string(kWordTablesSql) + TriggersSql() + SearchIndexesSql() +
           VersionSql(kSchemaVersion);
}

std::string MigrationSql(int version)
{
    switch (version) {
    case 1:
        // The camera's own index is the start of the camera's covering one.
        return "ALTER TABLE picture ADD COLUMN timeouts INTEGER NOT NULL DEFAULT 0;"
               "ALTER TABLE picture ADD COLUMN duration REAL;"
               "ALTER TABLE picture ADD COLUMN frame_rate REAL;"
               "DROP INDEX picture_camera; DROP INDEX picture_inode; DROP INDEX picture_state;"
               "DROP TABLE picture_words; DROP TABLE picture_names;" +
               std::string(kWordTablesSql) + SearchIndexesSql() +
               "INSERT INTO picture_words(picture_words) VALUES ('rebuild');"
               "INSERT INTO picture_names(picture_names) VALUES ('rebuild');" +
               VersionSql(2);
    case 2:
        return "DROP INDEX picture_day;" + std::string(kDayIndexSql) + VersionSql(3);
    default:
        return std::string();
    }
}

}  // namespace index
}  // namespace refhost
