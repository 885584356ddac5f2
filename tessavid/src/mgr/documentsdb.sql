PRAGMA foreign_keys = true;;
PRAGMA encoding = "UTF-8";;
PRAGMA auto_vacuum  = 1;;

--------------------------------------------------------------------------------
create table if not exists documentsmetadata (
    id integer primary key,
    metadataVersion integer not null on conflict abort
);;

--------------------------------------------------------------------------------
create trigger if not exists ondocumentsmetadatainsert before insert on documentsmetadata
for each row when (new.id is null) or (new.id <> 0)
begin
    select raise(abort, 'single record!');
end;;;

--------------------------------------------------------------------------------
create trigger if not exists ondocumentsmetadataupdate before update of id on documentsmetadata
begin
    select raise(abort, 'Updating error! Re-register the terminal!');
end;;;

--------------------------------------------------------------------------------
create trigger if not exists ondocumentsmetadatadelete before delete on documentsmetadata
begin
    select raise(abort, 'Deleting error! Re-register the terminal!');
end;;;

--------------------------------------------------------------------------------
create table if not exists fiscalDocuments (
    id integer primary key autoincrement,
    uid text not null on conflict abort,
    serverId integer,
    creationDt text not null on conflict abort,
    cashboxModel integer not null on conflict abort,
    cashboxSerial integer not null on conflict abort,
    cashboxKey text not null on conflict abort,
    cashboxRegNo integer not null on conflict abort,
    docNumber integer not null on conflict abort,
    docType integer not null on conflict abort,
    fiscalCode integer not null on conflict abort,
    fsnumber text not null on conflict abort,
    document text not null on conflict abort,
    status integer not null on conflict abort default 0,
    lastSendDt text
);;

create index if not exists doc_cbmodel_idx on fiscalDocuments (cashboxModel);;
create index if not exists doc_cbserial_idx on fiscalDocuments (cashboxSerial);;
create index if not exists doc_cbkey_idx on fiscalDocuments (cashboxKey);;
create index if not exists doc_cbregno_idx on fiscalDocuments (cashboxRegNo);;
create index if not exists doc_number_idx on fiscalDocuments (docNumber);;
create index if not exists doc_type_idx on fiscalDocuments (docType);;
create index if not exists doc_dt_idx on fiscalDocuments (creationDt);;
create index if not exists doc_status_idx on fiscalDocuments (status);;
create index if not exists doc_lsdt_idx on fiscalDocuments (lastSendDt);;
create unique index if not exists doc_storage_number_idx on fiscalDocuments (fsnumber, docNumber);;
--------------------------------------------------------------------------------
-- Which request made which document (see md_3.sql, md_4.sql).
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
    keptMs integer not null on conflict abort,
    fsnumber text
);;
create unique index if not exists docreq_document_idx on documentRequests (cabinetId, clientId, sessionId, cashboxKey, docNumber);;
create index if not exists docreq_client_idx on documentRequests (cabinetId, clientId, id);;
-- A terminal's records are pruned by their kept time; an older file gets
-- this index when opened (documentsdbconnector.cpp), its version unchanged.
create index if not exists docreq_kept_idx on documentRequests (cabinetId, clientId, keptMs);;
-- A register's start reads the records of its storage module, and those
-- naming no module (an older file's) of its key, by this index alone; an
-- older file gets it when opened, its version unchanged.
create index if not exists docreq_storage_idx on documentRequests (fsnumber, cashboxKey, docNumber);;

insert into documentsmetadata (id, metadataVersion) values(0,4)
