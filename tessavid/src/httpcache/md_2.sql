-- Version 2: the unique index holds the whole request identity (cabinet,
-- client, session); every row knows when it was stored (milliseconds since
-- the epoch), which the collection keeps rows by. Rows of version 1 count
-- as stored now.
ALTER TABLE checksCache ADD COLUMN createdAt integer;;
UPDATE checksCache SET createdAt = CAST(strftime('%s', 'now') AS integer) * 1000;;
DROP INDEX IF EXISTS cacheuniqueidx;;
CREATE UNIQUE INDEX IF NOT EXISTS cacheuniqueidx ON checksCache (cabinetId, clientId, sessionId);;
CREATE INDEX IF NOT EXISTS cacheageidx ON checksCache (cabinetId, createdAt);;
CREATE INDEX IF NOT EXISTS cachecreatedidx ON checksCache (createdAt);;
UPDATE cachemetadata SET metadataVersion = 2 WHERE id = 0
