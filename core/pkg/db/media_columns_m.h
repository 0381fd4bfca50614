// The 24 columns of `media` in the order of Medium, qualified with the alias "m", for the
// statements that read full rows through a join. Internal to the statement sources; spliced
// into their texts as a string literal.
#pragma once

#define ORVANTA_M_MEDIA_COLUMNS                                                                                  \
  "m.id, m.sha1, m.ts, m.remote_id, m.local_reference, m.local_size, m.key, m.meta_data, m.type, m.state, "      \
  "m.updated_at, m.file_name, m.sort_order, m.error_count, m.version, m.format, m.error_message, m.local_bucket, " \
  "m.liked, m.hidden, m.dirty, m.xxh3, m.from_share, m.owner_id"
