-- Version 3: which request made which document, a record kept beside the
-- check cache so that a lost or damaged cache is rebuilt from it: the
-- request's identity (cabinet, client, session), the register, the storage's
-- last document before and the document made with its fiscal sign, the
-- SHA-256 of the request as the check cache stores it, and when it was noted
-- on the check cache's kept clock.
create table if not exists documentRequests (
    id integer primary key autoincrement,
    cabinetId text,
    clientId text not null on conflict abort,
    sessionId text not null on conflict abort,
    cashboxKey text not null on conflict abort,
    lastDoc integer,
    docNumber integer not null on conflict abort,
    fiscalCode integer,
    requestDigest text,
    keptMs integer not null on conflict abort
);;
create unique index if not exists docreq_document_idx on documentRequests (cabinetId, clientId, sessionId, cashboxKey, docNumber);;
create index if not exists docreq_client_idx on documentRequests (cabinetId, clientId, id);;
update documentsmetadata set metadataVersion = 3 where id = 0
