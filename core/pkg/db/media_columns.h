// The 24 columns of `media` in the order of Medium, for the statements that read full rows.
// Internal to the statement sources; spliced into their texts as a string literal.
#pragma once

#define ORVANTA_MEDIA_COLUMNS                                                                                \
  "id, sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, updated_at, file_name, " \
  "sort_order, error_count, version, format, error_message, local_bucket, liked, hidden, dirty, xxh3, "       \
  "from_share, owner_id"

// The read-back of a full row by id, shared by the statements that insert media rows.
#define ORVANTA_FIND_MEDIA_BY_ID_SQL "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media WHERE id = ?\n"
