// The SQL texts of the schema migrations, in list order.
//
// A text's stored hash is the SHA-256 of the text with blanks, tabs and line breaks removed, so
// changing anything but whitespace here (comments included) changes the hash that every existing
// library has recorded: never edit a text that has shipped; add a migration instead.
#pragma once

#include <string_view>

namespace orvanta::db::sql {

inline constexpr std::string_view kInitialSchema = R"(
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE sync_folder (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    directory TEXT UNIQUE NOT NULL,
    status TEXT NOT NULL,
    last_scan DATETIME,
    image_count INT NOT NULL,
    video_count INT NOT NULL,
    live_photo_count INT NOT NULL,
    ignored_count INT NOT NULL
);

CREATE TABLE media (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sha1 BYTEA,
    ts DATETIME,
    remote_id TEXT UNIQUE,
    local_reference TEXT UNIQUE,
    local_size INT,
    key BYTEA,
    meta_data BYTEA,
    type INT NOT NULL,
    state INT NOT NULL,
    updated_at DATETIME,
    file_name TEXT NOT NULL DEFAULT '',
    sort_order INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    version INT NOT NULL DEFAULT 0,
    format SMALLINT NOT NULL DEFAULT 0
);

CREATE INDEX idx_sort_order ON media(sort_order);

CREATE TABLE cache_access_stat (
    type INTEGER NOT NULL,
    reference INTEGER NOT NULL,
    part INTEGER NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    accessed_at INTEGER NOT NULL DEFAULT 0,
    extension TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (type, reference)
);

CREATE TABLE search_tags (
    media_id INTEGER NOT NULL,
    type TEXT NOT NULL,
    key TEXT,
    value INTEGER NOT NULL
);

CREATE INDEX idx_search_tag_value ON search_tags(type, value);

CREATE TABLE search_tag_names (
    id INTEGER NOT NULL,
    value TEXT NOT NULL,
    lang TEXT
);

CREATE INDEX idx_search_tag_names_names_value ON search_tag_names(value COLLATE NOCASE);
CREATE INDEX idx_search_tag_names_names_id ON search_tag_names(id, lang);
)";

inline constexpr std::string_view kLogs = R"(
CREATE TABLE log (
    ts INTEGER NOT NULL,
    level INTEGER NOT NULL,
    message TEXT NOT NULL,
    attributes TEXT NOT NULL
);

ALTER TABLE media ADD COLUMN error_message TEXT;
)";

inline constexpr std::string_view kImportLocalBuckets = R"(
ALTER TABLE media ADD COLUMN local_bucket TEXT NOT NULL DEFAULT '';
)";

inline constexpr std::string_view kMediaUpdates = R"(
ALTER TABLE media ADD COLUMN liked INT NOT NULL DEFAULT 0;
ALTER TABLE media ADD COLUMN hidden INT NOT NULL DEFAULT 0;
ALTER TABLE media ADD COLUMN dirty INT NOT NULL DEFAULT 0;
)";

inline constexpr std::string_view kSearchSupport = R"(
CREATE TABLE search_label (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    language INTEGER NOT NULL,
    label_type INTEGER NOT NULL,
    text TEXT NOT NULL,
    autocomplete_order INTEGER NOT NULL,
    UNIQUE (language, label_type, text)
);

CREATE TABLE search_label_media (
    media_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    FOREIGN KEY (media_id) REFERENCES media(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES search_label(id),
    PRIMARY KEY (media_id, label_id)
);

CREATE INDEX idx_search_label ON search_label(text);
)";

inline constexpr std::string_view kRemoveOldSearchTagTables = R"(
DROP TABLE IF EXISTS search_tags;
DROP TABLE IF EXISTS search_tag_names;
)";

inline constexpr std::string_view kAddCollections = R"(
CREATE TABLE collection (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    remote_id TEXT UNIQUE,
    cover_media_id INTEGER NULL,
    dirty INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME NOT NULL,
    version INTEGER NOT NULL DEFAULT 0,
    state INT NOT NULL DEFAULT 0,
    key BYTEA,
    FOREIGN KEY (cover_media_id) REFERENCES media(id) ON DELETE SET NULL
);

CREATE TABLE collection_media (
    media_id INTEGER NOT NULL,
    collection_id INTEGER NOT NULL,
    remote_id TEXT DEFAULT NULL,
    dirty INT NOT NULL DEFAULT 0,
    state INT NOT NULL DEFAULT 0,
    updated_at DATETIME NOT NULL,
    version INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (media_id) REFERENCES media(id) ON DELETE CASCADE,
    FOREIGN KEY (collection_id) REFERENCES collection(id) ON DELETE CASCADE,
    PRIMARY KEY (media_id, collection_id)
);
)";

inline constexpr std::string_view kCollectionImprovements = R"(
ALTER TABLE collection ADD COLUMN is_adhoc BOOLEAN NOT NULL DEFAULT FALSE;
DELETE FROM collection_media;
DELETE FROM collection;
DELETE FROM log;
UPDATE settings set value = '' WHERE key = 'remoteCollectionCursor';
UPDATE settings set value = '' WHERE key = 'remoteCollectionMediaCursor';
)";

inline constexpr std::string_view kSearchLabelSyncParameters = R"(
ALTER TABLE search_label ADD COLUMN dirty SMALLINT NOT NULL DEFAULT 0;
ALTER TABLE search_label ADD COLUMN state SMALLINT NOT NULL DEFAULT 0;
ALTER TABLE search_label ADD COLUMN remote_id TEXT DEFAULT NULL;
CREATE INDEX idx_search_label_remote_id ON search_label(remote_id);
ALTER TABLE search_label_media ADD COLUMN dirty SMALLINT NOT NULL DEFAULT 0;
)";

inline constexpr std::string_view kEnableCollectionsToggle = R"(
-- no-op
)";

inline constexpr std::string_view kSyncFolderEnableToggle = R"(
ALTER TABLE sync_folder ADD COLUMN enabled BOOLEAN NOT NULL DEFAULT TRUE;
)";

// vec0 ignores DEFAULT on metadata columns: inserts must bind every column.
inline constexpr std::string_view kFaceEmbeddings = R"(
CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0(
    embedding float[128],
    id INTEGER PRIMARY KEY,
    media_id INTEGER,
    model INTEGER,
    representation TEXT,
    +topleft_x FLOAT,
    +topleft_y FLOAT,
    +width FLOAT,
    +height FLOAT,
    cluster_id INTEGER DEFAULT 0,
    dirty BOOLEAN DEFAULT TRUE,
    state INTEGER DEFAULT 0,
);

CREATE TABLE IF NOT EXISTS clusters (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    thumbnail_id INTEGER,
    merged_with INTEGER DEFAULT NULL,
    hidden BOOLEAN NOT NULL DEFAULT FALSE,
    dirty INTEGER NOT NULL DEFAULT 1,
    remote_id TEXT DEFAULT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)";

inline constexpr std::string_view kSearchLabelVisible = R"(
ALTER TABLE search_label ADD visible BOOLEAN NOT NULL DEFAULT FALSE;
)";

inline constexpr std::string_view kFaceClusterExclusions = R"(
CREATE TABLE IF NOT EXISTS face_cluster_exclusions (
    face_id INTEGER NOT NULL,
    cluster_id INTEGER NOT NULL,
    PRIMARY KEY (face_id, cluster_id)
) WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS idx_face_cluster_exclusions_face_id ON face_cluster_exclusions(face_id);
CREATE INDEX IF NOT EXISTS idx_face_cluster_exclusions_cluster_id ON face_cluster_exclusions(cluster_id);
)";

inline constexpr std::string_view kChangeHashes = R"(
ALTER TABLE media ADD xxh3 BIGINT DEFAULT NULL;
)";

// Person labels are referenced by search_label_media without a delete action, so their
// relations go first; otherwise the label delete fails on any library that has tagged people.
inline constexpr std::string_view kFaceEmbeddingsCorePoint = R"(
DROP TABLE face_embeddings;

CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0(
    embedding float[128],
    id INTEGER PRIMARY KEY,
    media_id INTEGER,
    model INTEGER,
    representation TEXT,
    +topleft_x FLOAT,
    +topleft_y FLOAT,
    +width FLOAT,
    +height FLOAT,
    cluster_id INTEGER DEFAULT 0,
    dirty BOOLEAN DEFAULT TRUE,
    state INTEGER DEFAULT 0,
    core BOOLEAN DEFAULT FALSE,
);

DELETE FROM search_label_media WHERE label_id IN (SELECT id FROM search_label WHERE label_type = 4);
DELETE FROM search_label WHERE label_type = 4;
)";

inline constexpr std::string_view kLocalReferencesForNewImport = R"(
UPDATE settings SET value = '' WHERE key = 'localMediaCursor';
UPDATE media SET local_reference = 'content://media/external_primary/file/' || local_reference WHERE local_reference != '' AND local_reference GLOB '[0-9][0-9]*';
)";

inline constexpr std::string_view kSyncableSettings = R"(
ALTER TABLE settings ADD COLUMN dirty boolean NOT NULL DEFAULT FALSE;
)";

inline constexpr std::string_view kSearchLabelMediaState = R"(
ALTER TABLE search_label_media ADD COLUMN state INTEGER NOT NULL DEFAULT 0;
)";

inline constexpr std::string_view kMediaRemoteIdStateIndexes = R"(
-- Add index on media.state for faster filtering by state
CREATE INDEX IF NOT EXISTS idx_media_state ON media(state);

-- Add composite index for common query patterns involving remote_id and state
CREATE INDEX IF NOT EXISTS idx_media_remote_id_state ON media(remote_id, state);

-- Add index for dirty flag queries (used in sync)
CREATE INDEX IF NOT EXISTS idx_media_dirty ON media(dirty) WHERE dirty = 1;

-- Add composite index for upload queries
CREATE INDEX IF NOT EXISTS idx_media_upload_pending ON media(state, error_count) WHERE remote_id IS NULL;
)";

inline constexpr std::string_view kSharedCollections = R"(
CREATE TABLE user (
    remote_id INTEGER NOT NULL PRIMARY KEY,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL
);

ALTER TABLE collection ADD COLUMN owner_id INTEGER REFERENCES user(remote_id) DEFAULT NULL;
ALTER TABLE collection ADD COLUMN received_share BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE collection ADD COLUMN permission INT DEFAULT NULL;
ALTER TABLE collection ADD COLUMN share_id TEXT DEFAULT NULL;

ALTER TABLE media ADD COLUMN from_share BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE media ADD COLUMN owner_id INTEGER REFERENCES user(remote_id) DEFAULT NULL;
)";

inline constexpr std::string_view kMediaCountIndex = R"(
CREATE INDEX IF NOT EXISTS idx_media_state_type ON media(state, type);
)";

inline constexpr std::string_view kCollectionShareLink = R"(
ALTER TABLE collection ADD COLUMN share_link TEXT DEFAULT NULL;
)";

inline constexpr std::string_view kActiveCollectionMediaIndex = R"(
CREATE INDEX IF NOT EXISTS idx_collection_media_active_collection_media ON collection_media(collection_id, media_id) WHERE state = 0;
)";

inline constexpr std::string_view kRemoveLegacyOriginalCacheEntries = R"(
-- CacheTypeOriginal entries refer to the legacy flat orig/<id>.<ext> layout.
DELETE FROM cache_access_stat WHERE type = 70;
)";

// Passed after the size backfill of the same migration.
inline constexpr std::string_view kMediaLargestFilesIndex =
    "CREATE INDEX IF NOT EXISTS idx_media_largest_files\n"
    "ON media(local_size DESC, sort_order DESC)\n"
    "WHERE state <= 1 AND hidden = 0 AND NOT from_share AND local_size IS NOT NULL;\n";

inline constexpr std::string_view kClusterCorePointsVersion = R"(
ALTER TABLE clusters ADD COLUMN core_points_version INTEGER NOT NULL DEFAULT 0;
)";

inline constexpr std::string_view kRetryEmptyAiLabels = R"(
-- Retry empty OCR (2) and classification (3) results after fixing async completion races.
UPDATE search_label_media
SET state = 1, dirty = 1
WHERE state = 0
  AND label_id IN (SELECT id FROM search_label WHERE label_type IN (2, 3) AND text = '')
  AND media_id IN (SELECT id FROM media WHERE NOT from_share AND meta_data IS NOT NULL);
)";

// Duplicate lookups by hash at import and file-name lookups of remote-only media. Partial, so
// rows without the value (not-imported files, local rows) cost nothing to insert. The name index
// holds local_reference too: with the name alone, the planner prefers the unique index on
// local_reference for "local_reference IS NULL", which matches every remote-only row.
inline constexpr std::string_view kMediaLookupIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_media_xxh3 ON media(xxh3) WHERE xxh3 IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_media_sha1 ON media(sha1) WHERE sha1 IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_media_remote_file_name ON media(file_name, local_reference) WHERE remote_id IS NOT NULL;
)";

// The main timeline (own media in state <= 1, not hidden) by sort key: its rows with a capture
// time, those without one, and how many rows with a capture time each run of 2^44 sort keys
// (about 4.5 hours) holds, kept by triggers. Its sections are counted from these runs and the
// rows at their two ends, never row by row.
inline constexpr std::string_view kMediaTimelineIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_media_timeline ON media(sort_order)
WHERE state <= 1 AND hidden = 0 AND NOT from_share AND ts IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_media_timeline_untimed ON media(sort_order)
WHERE state <= 1 AND hidden = 0 AND NOT from_share AND ts IS NULL;
CREATE TABLE IF NOT EXISTS media_timeline_slot (
  slot INTEGER PRIMARY KEY,
  media_count INTEGER NOT NULL
);
INSERT INTO media_timeline_slot (slot, media_count)
SELECT sort_order >> 44, COUNT(*) FROM media
WHERE state <= 1 AND hidden = 0 AND NOT from_share AND ts IS NOT NULL
GROUP BY sort_order >> 44;
CREATE TRIGGER IF NOT EXISTS media_timeline_slot_insert AFTER INSERT ON media
WHEN NEW.state <= 1 AND NEW.hidden = 0 AND NOT NEW.from_share AND NEW.ts IS NOT NULL
BEGIN
  INSERT INTO media_timeline_slot (slot, media_count) VALUES (NEW.sort_order >> 44, 1)
  ON CONFLICT (slot) DO UPDATE SET media_count = media_count + 1;
END;
CREATE TRIGGER IF NOT EXISTS media_timeline_slot_delete AFTER DELETE ON media
WHEN OLD.state <= 1 AND OLD.hidden = 0 AND NOT OLD.from_share AND OLD.ts IS NOT NULL
BEGIN
  UPDATE media_timeline_slot SET media_count = media_count - 1 WHERE slot = OLD.sort_order >> 44;
END;
CREATE TRIGGER IF NOT EXISTS media_timeline_slot_leave AFTER UPDATE OF state, hidden, from_share, ts, sort_order ON media
WHEN OLD.state <= 1 AND OLD.hidden = 0 AND NOT OLD.from_share AND OLD.ts IS NOT NULL
BEGIN
  UPDATE media_timeline_slot SET media_count = media_count - 1 WHERE slot = OLD.sort_order >> 44;
END;
CREATE TRIGGER IF NOT EXISTS media_timeline_slot_enter AFTER UPDATE OF state, hidden, from_share, ts, sort_order ON media
WHEN NEW.state <= 1 AND NEW.hidden = 0 AND NOT NEW.from_share AND NEW.ts IS NOT NULL
BEGIN
  INSERT INTO media_timeline_slot (slot, media_count) VALUES (NEW.sort_order >> 44, 1)
  ON CONFLICT (slot) DO UPDATE SET media_count = media_count + 1;
END;
)";

// Every change of the rows a timeline slot counts also moves the slot's `changes`, so that a
// grid's sections computed earlier can be kept where no slot under them changed. An album's
// media (active memberships of media in state <= 1, hidden ones and received shares' items
// included) are counted the same way per album and slot; its media without a capture time in the
// slot 9223372036854775807. A medium's memberships leave its counts before the medium is
// deleted (the cascade that removes them runs after the row is gone).
inline constexpr std::string_view kGridSlotChanges = R"(
ALTER TABLE media_timeline_slot ADD COLUMN changes INTEGER NOT NULL DEFAULT 0;
DROP TRIGGER IF EXISTS media_timeline_slot_insert;
DROP TRIGGER IF EXISTS media_timeline_slot_delete;
DROP TRIGGER IF EXISTS media_timeline_slot_leave;
DROP TRIGGER IF EXISTS media_timeline_slot_enter;
CREATE TRIGGER media_timeline_slot_insert AFTER INSERT ON media
WHEN NEW.state <= 1 AND NEW.hidden = 0 AND NOT NEW.from_share AND NEW.ts IS NOT NULL
BEGIN
  INSERT INTO media_timeline_slot (slot, media_count, changes) VALUES (NEW.sort_order >> 44, 1, 1)
  ON CONFLICT (slot) DO UPDATE SET media_count = media_count + 1, changes = changes + 1;
END;
CREATE TRIGGER media_timeline_slot_delete AFTER DELETE ON media
WHEN OLD.state <= 1 AND OLD.hidden = 0 AND NOT OLD.from_share AND OLD.ts IS NOT NULL
BEGIN
  UPDATE media_timeline_slot SET media_count = media_count - 1, changes = changes + 1
  WHERE slot = OLD.sort_order >> 44;
END;
CREATE TRIGGER media_timeline_slot_leave AFTER UPDATE OF state, hidden, from_share, ts, sort_order ON media
WHEN OLD.state <= 1 AND OLD.hidden = 0 AND NOT OLD.from_share AND OLD.ts IS NOT NULL
BEGIN
  UPDATE media_timeline_slot SET media_count = media_count - 1, changes = changes + 1
  WHERE slot = OLD.sort_order >> 44;
END;
CREATE TRIGGER media_timeline_slot_enter AFTER UPDATE OF state, hidden, from_share, ts, sort_order ON media
WHEN NEW.state <= 1 AND NEW.hidden = 0 AND NOT NEW.from_share AND NEW.ts IS NOT NULL
BEGIN
  INSERT INTO media_timeline_slot (slot, media_count, changes) VALUES (NEW.sort_order >> 44, 1, 1)
  ON CONFLICT (slot) DO UPDATE SET media_count = media_count + 1, changes = changes + 1;
END;

CREATE TABLE IF NOT EXISTS collection_media_slot (
  collection_id INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  media_count INTEGER NOT NULL,
  changes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (collection_id, slot)
) WITHOUT ROWID;
INSERT INTO collection_media_slot (collection_id, slot, media_count)
SELECT cm.collection_id, CASE WHEN m.ts IS NULL THEN 9223372036854775807 ELSE m.sort_order >> 44 END, COUNT(*)
FROM collection_media cm INNER JOIN media m ON m.id = cm.media_id
WHERE cm.state = 0 AND m.state <= 1
GROUP BY 1, 2;
CREATE TRIGGER collection_media_slot_insert AFTER INSERT ON collection_media
WHEN NEW.state = 0
BEGIN
  INSERT INTO collection_media_slot (collection_id, slot, media_count, changes)
  SELECT NEW.collection_id, CASE WHEN m.ts IS NULL THEN 9223372036854775807 ELSE m.sort_order >> 44 END, 1, 1
  FROM media m WHERE m.id = NEW.media_id AND m.state <= 1
  ON CONFLICT (collection_id, slot) DO UPDATE SET media_count = media_count + 1, changes = changes + 1;
END;
CREATE TRIGGER collection_media_slot_delete AFTER DELETE ON collection_media
WHEN OLD.state = 0
BEGIN
  UPDATE collection_media_slot SET media_count = media_count - 1, changes = changes + 1
  WHERE collection_id = OLD.collection_id
    AND slot = (SELECT CASE WHEN m.ts IS NULL THEN 9223372036854775807 ELSE m.sort_order >> 44 END
                FROM media m WHERE m.id = OLD.media_id AND m.state <= 1);
END;
CREATE TRIGGER collection_media_slot_leave AFTER UPDATE OF state, media_id, collection_id ON collection_media
WHEN OLD.state = 0
BEGIN
  UPDATE collection_media_slot SET media_count = media_count - 1, changes = changes + 1
  WHERE collection_id = OLD.collection_id
    AND slot = (SELECT CASE WHEN m.ts IS NULL THEN 9223372036854775807 ELSE m.sort_order >> 44 END
                FROM media m WHERE m.id = OLD.media_id AND m.state <= 1);
END;
CREATE TRIGGER collection_media_slot_enter AFTER UPDATE OF state, media_id, collection_id ON collection_media
WHEN NEW.state = 0
BEGIN
  INSERT INTO collection_media_slot (collection_id, slot, media_count, changes)
  SELECT NEW.collection_id, CASE WHEN m.ts IS NULL THEN 9223372036854775807 ELSE m.sort_order >> 44 END, 1, 1
  FROM media m WHERE m.id = NEW.media_id AND m.state <= 1
  ON CONFLICT (collection_id, slot) DO UPDATE SET media_count = media_count + 1, changes = changes + 1;
END;
CREATE TRIGGER media_collection_slot_leave AFTER UPDATE OF state, ts, sort_order ON media
WHEN OLD.state <= 1
BEGIN
  UPDATE collection_media_slot SET media_count = media_count - 1, changes = changes + 1
  WHERE slot = CASE WHEN OLD.ts IS NULL THEN 9223372036854775807 ELSE OLD.sort_order >> 44 END
    AND collection_id IN (SELECT collection_id FROM collection_media WHERE media_id = OLD.id AND state = 0);
END;
CREATE TRIGGER media_collection_slot_enter AFTER UPDATE OF state, ts, sort_order ON media
WHEN NEW.state <= 1
BEGIN
  INSERT INTO collection_media_slot (collection_id, slot, media_count, changes)
  SELECT collection_id, CASE WHEN NEW.ts IS NULL THEN 9223372036854775807 ELSE NEW.sort_order >> 44 END, 1, 1
  FROM collection_media WHERE media_id = NEW.id AND state = 0
  ON CONFLICT (collection_id, slot) DO UPDATE SET media_count = media_count + 1, changes = changes + 1;
END;
CREATE TRIGGER media_collection_slot_delete BEFORE DELETE ON media
WHEN OLD.state <= 1
BEGIN
  UPDATE collection_media_slot SET media_count = media_count - 1, changes = changes + 1
  WHERE slot = CASE WHEN OLD.ts IS NULL THEN 9223372036854775807 ELSE OLD.sort_order >> 44 END
    AND collection_id IN (SELECT collection_id FROM collection_media WHERE media_id = OLD.id AND state = 0);
END;
CREATE TRIGGER collection_slot_drop AFTER DELETE ON collection
BEGIN
  DELETE FROM collection_media_slot WHERE collection_id = OLD.id;
END;
)";

// The file cache's total size kept in one row beside its entries by triggers, so that a store
// reads it instead of summing every entry; eviction candidates by last access, from an index.
inline constexpr std::string_view kCacheAccessTotal = R"(
CREATE INDEX IF NOT EXISTS idx_cache_access_evictable ON cache_access_stat(accessed_at) WHERE type > 10;
CREATE TABLE IF NOT EXISTS cache_access_total (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  size INTEGER NOT NULL
);
INSERT INTO cache_access_total (id, size) SELECT 0, COALESCE(SUM(size), 0) FROM cache_access_stat;
CREATE TRIGGER cache_access_total_insert AFTER INSERT ON cache_access_stat
BEGIN
  UPDATE cache_access_total SET size = size + NEW.size WHERE id = 0;
END;
CREATE TRIGGER cache_access_total_delete AFTER DELETE ON cache_access_stat
BEGIN
  UPDATE cache_access_total SET size = size - OLD.size WHERE id = 0;
END;
CREATE TRIGGER cache_access_total_update AFTER UPDATE OF size ON cache_access_stat
BEGIN
  UPDATE cache_access_total SET size = size - OLD.size + NEW.size WHERE id = 0;
END;
)";

// The file cache's entries keyed by (type, reference) alone, without a separate row id: a store
// then writes the entry's key and row as one.
inline constexpr std::string_view kCacheAccessWithoutRowid = R"(
CREATE TABLE cache_access_stat_keyed (
    type INTEGER NOT NULL,
    reference INTEGER NOT NULL,
    part INTEGER NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    accessed_at INTEGER NOT NULL DEFAULT 0,
    extension TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (type, reference)
) WITHOUT ROWID;
INSERT INTO cache_access_stat_keyed (type, reference, part, size, accessed_at, extension)
SELECT type, reference, part, size, accessed_at, extension FROM cache_access_stat;
DROP TABLE cache_access_stat;
ALTER TABLE cache_access_stat_keyed RENAME TO cache_access_stat;
CREATE INDEX idx_cache_access_evictable ON cache_access_stat(accessed_at) WHERE type > 10;
CREATE TRIGGER cache_access_total_insert AFTER INSERT ON cache_access_stat
BEGIN
  UPDATE cache_access_total SET size = size + NEW.size WHERE id = 0;
END;
CREATE TRIGGER cache_access_total_delete AFTER DELETE ON cache_access_stat
BEGIN
  UPDATE cache_access_total SET size = size - OLD.size WHERE id = 0;
END;
CREATE TRIGGER cache_access_total_update AFTER UPDATE OF size ON cache_access_stat
BEGIN
  UPDATE cache_access_total SET size = size - OLD.size + NEW.size WHERE id = 0;
END;
)";

// Media whose file cannot be decoded: left out of the upload queue, with the fingerprint of
// the file that failed, until the file changes or the user asks for another attempt.
inline constexpr std::string_view kUploadContentFailures = R"(
CREATE TABLE upload_content_failures (
    media_id INTEGER PRIMARY KEY REFERENCES media(id) ON DELETE CASCADE,
    fingerprint TEXT NOT NULL
);
)";

// Media items this client announced to the service and has not seen confirmed: the library
// row (which may be gone since), the service's id and media key, and the checksums of the
// stored files once every file is sent. No key to `media`: an announcement outlives its row
// until it is finished or withdrawn.
inline constexpr std::string_view kUploadAnnouncements = R"(
CREATE TABLE upload_announcements (
    media_id INTEGER PRIMARY KEY,
    remote_id TEXT NOT NULL,
    media_key BLOB NOT NULL,
    checksums TEXT
);
)";

// How often each sync folder's last scan was forgotten (no longer read).
inline constexpr std::string_view kSyncFolderScanResets = R"(
ALTER TABLE sync_folder ADD COLUMN scan_resets INTEGER NOT NULL DEFAULT 0;
)";

// The files of the sync folders that the scans handed on, with the size and the modification and
// status-change times (nanoseconds since the Unix epoch) they had then. A path stays known while
// its row is merged into another one or deleted on the service, so that its file is not taken up
// again while it is unchanged; it is forgotten with a row that goes because its file is gone.
inline constexpr std::string_view kLocalFiles = R"(
CREATE TABLE local_file (
    path TEXT NOT NULL PRIMARY KEY,
    size INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    changed INTEGER NOT NULL
) WITHOUT ROWID;
)";

}  // namespace orvanta::db::sql
