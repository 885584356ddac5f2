PRAGMA foreign_keys = true;;
PRAGMA encoding = "UTF-8";;
PRAGMA auto_vacuum  = 1;;

--------------------------------------------------------------------------------
CREATE TABLE IF NOT EXISTS cachemetadata (
    id integer primary key,
    metadataVersion integer not null on conflict abort,
    keptMs integer
);;

--------------------------------------------------------------------------------
CREATE TRIGGER IF NOT EXISTS oncachemetadatainsert BEFORE INSERT ON cachemetadata
FOR EACH ROW WHEN new.id is null or new.id <> 0
BEGIN
    SELECT raise(abort, 'single record!');
end;;;

--------------------------------------------------------------------------------
CREATE TRIGGER IF NOT EXISTS oncachemetadataupdate BEFORE UPDATE OF id ON cachemetadata
BEGIN
    SELECT raise(abort, 'Updating error! Re-register the terminal!');
end;;;

--------------------------------------------------------------------------------
CREATE TRIGGER IF NOT EXISTS oncachemetadatadelete BEFORE DELETE ON cachemetadata
BEGIN
    SELECT raise(abort, 'Deleting error! Re-register the terminal!');
end;;;

--------------------------------------------------------------------------------
CREATE TABLE IF NOT EXISTS checksCache (
    id integer primary key autoincrement,
    cabinetId text,
    clientId text not null on conflict abort,
    sessionId text not null on conflict abort,
    incoming text,
    outgoing text,
    createdAt integer,
    requestState integer,
    registerKey text,
    lastDoc integer,
    docNumber integer,
    fiscalSign integer,
    incomingDigest text,
    fsNumber text,
    noteId text
);;

--------------------------------------------------------------------------------
CREATE INDEX IF NOT EXISTS cachecabinetidx ON checksCache (cabinetId);;
CREATE INDEX IF NOT EXISTS cacheclientidx ON checksCache (clientId);;
CREATE INDEX IF NOT EXISTS cachesessionidx ON checksCache (sessionId);;
CREATE UNIQUE INDEX IF NOT EXISTS cacheuniqueidx ON checksCache (cabinetId, clientId, sessionId);;
CREATE INDEX IF NOT EXISTS cacheageidx ON checksCache (cabinetId, createdAt);;
CREATE INDEX IF NOT EXISTS cachecreatedidx ON checksCache (createdAt);;

--------------------------------------------------------------------------------
INSERT INTO cachemetadata (id, metadataVersion) VALUES (0, 5)
