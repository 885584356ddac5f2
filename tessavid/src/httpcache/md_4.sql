-- Version 4: the cache keeps its own time. Rows are aged on a kept clock that
-- advances only while the server runs (never with a step of the wall clock);
-- the metadata row holds the kept time last written, from which the next
-- start goes on. Rows of version 3 were stored on the wall clock: the kept
-- clock goes on from the newest of them. A row rebuilt from the documents
-- store keeps no request, only the SHA-256 of it (hex): a repeat is compared
-- with that.
ALTER TABLE cachemetadata ADD COLUMN keptMs integer;;
ALTER TABLE checksCache ADD COLUMN incomingDigest text;;
UPDATE cachemetadata SET keptMs = (SELECT max(createdAt) FROM checksCache) WHERE id = 0;;
UPDATE cachemetadata SET metadataVersion = 4 WHERE id = 0
