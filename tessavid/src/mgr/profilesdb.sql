-- Profiles database, schema version 1. Statements end with two semicolons;
-- a trigger ends with three (the last one is an empty statement in front of
-- the next piece). Pieces of six characters or fewer are not run.
PRAGMA foreign_keys = true;;
PRAGMA encoding = "UTF-8";;
PRAGMA auto_vacuum  = 1;;
-- metadata
create table if not exists profilesmetadata (
    id integer primary key,
    metadataVersion integer not null on conflict abort,
    maxObjVersion integer not null default 0,
    settings text
);;
create trigger if not exists onprofilesmetadatainsert before insert on profilesmetadata when new.id is null or new.id <> 0
begin
    select raise(abort, 'single record!');
end;;;
create trigger if not exists onprofilesmetadataupdate before update of id on profilesmetadata
begin
    select raise(abort, 'Updating error! Re-register the terminal!');
end;;;
create trigger if not exists onprofilesmetadatadelete before delete on profilesmetadata
begin
    select raise(abort, 'Deleting error! Re-register the terminal!');
end;;;
-- cabinets and time zones
create table if not exists cabinets (
    id integer primary key,
    options integer,
    name text
);;
create table if not exists timezones (
    id integer primary key,
    name text,
    deltaMsk integer,
    deltaUtc integer
);;
-- cashiers
create table if not exists cashiers (
    id integer primary key,
    cabinetId integer not null on conflict abort,
    options integer,
    name text not null on conflict abort,
    inn text,
    job text,
    phone text,
    passwordHash text,
    objVersion integer not null default 0,
    constraint fk_cashier_update foreign key (cabinetId) references cabinets(id) on update restrict,
    constraint fk_cashier_delete foreign key (cabinetId) references cabinets(id) on update cascade
);;
create index if not exists idxCashiersInn on cashiers (inn);;
create index if not exists idxCashiersPhone on cashiers (phone);;
create index if not exists idxCashiersPassword on cashiers (passwordHash);;
create unique index if not exists idxCashiersUnique on cashiers (phone, passwordHash);;
create trigger if not exists oncashiersinsert after insert on cashiers when new.objVersion is not null
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
create trigger if not exists oncashiersupdate after update of objVersion on cashiers
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
-- legal entities
create table if not exists juristicKinds (
    id integer primary key,
    options integer,
    name text
);;
create table if not exists juristics (
    id integer primary key,
    cabinetId integer not null on conflict abort,
    kindId integer not null on conflict abort,
    options integer,
    name text not null on conflict abort,
    inn text not null on conflict abort,
    phone text,
    email text not null on conflict abort,
    objVersion integer not null default 0,
    constraint fk_juristics_cabinet_update foreign key (cabinetId) references cabinets(id) on update restrict,
    constraint fk_juristics_cabinet_delete foreign key (cabinetId) references cabinets(id) on update cascade,
    constraint fk_juristics_kind_update foreign key (kindId) references juristicKinds(id) on update restrict,
    constraint fk_juristics_kind_delete foreign key (kindId) references juristicKinds(id) on update cascade
);;
create unique index if not exists idxJuristicsInn on juristics (inn);;
create trigger if not exists onjuristicsinsert after insert on juristics when new.objVersion is not null
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
create trigger if not exists onjuristicsupdate after update of objVersion on juristics
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
-- hardware
create table if not exists cbHwTypes (
    id integer primary key,
    options integer,
    name text
);;
create table if not exists cbHardwares (
    id integer primary key,
    typeId integer not null on conflict abort,
    options integer,
    name text,
    model integer,
    modelName text,
    version text,
    constraint fk_cbhw_type_update foreign key (typeId) references cbHwTypes(id) on update restrict,
    constraint fk_cbhw_type_delete foreign key (typeId) references cbHwTypes(id) on update cascade
);;
create index if not exists idxCbHardwaresModel on cbHardwares (model);;
-- client terminals
create table if not exists cbClients (
    id integer primary key,
    cabinetId integer not null on conflict abort,
    hardwareId integer not null on conflict abort,
    options integer,
    serial text not null on conflict abort,
    hwUid text,
    objVersion integer not null default 0,
    constraint fk_cbClients_cabinet_update foreign key (cabinetId) references cabinets(id) on update restrict,
    constraint fk_cbClients_cabinet_delete foreign key (cabinetId) references cabinets(id) on update cascade,
    constraint fk_cbClients_hw_update foreign key (hardwareId) references cbHardwares(id) on update restrict,
    constraint fk_cbClients_hw_delete foreign key (hardwareId) references cbHardwares(id) on update cascade
);;
create index if not exists idxCbClientsSerial on cbClients (serial);;
create trigger if not exists oncbClientsinsert after insert on cbClients when new.objVersion is not null
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
create trigger if not exists oncbClientsupdate after update of objVersion on cbClients
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
-- cash registers
create table if not exists cashboxes (
    id integer primary key,
    cabinetId integer not null on conflict abort,
    hardwareId integer not null on conflict abort,
    options integer,
    serial text not null on conflict abort,
    inn text,
    tzId integer,
    closeCycleAt text,
    lastRegDt text,
    objVersion integer not null default 0,
    constraint fk_cashboxes_cabinet_update foreign key (cabinetId) references cabinets(id) on update restrict,
    constraint fk_cashboxes_cabinet_delete foreign key (cabinetId) references cabinets(id) on update cascade,
    constraint fk_cashboxes_hw_update foreign key (hardwareId) references cbHardwares(id) on update restrict,
    constraint fk_cashboxes_hw_delete foreign key (hardwareId) references cbHardwares(id) on update cascade
);;
create index if not exists idxCashboxesSerial on cashboxes (serial);;
create index if not exists idxCashboxesInn on cashboxes (inn);;
create trigger if not exists oncashboxesinsert after insert on cashboxes when new.objVersion is not null
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
create trigger if not exists oncashboxesupdate after update of objVersion on cashboxes
begin
    update profilesmetadata set maxObjVersion = new.objVersion where maxObjVersion < new.objVersion;
end;;;
-- fiscal data operators
create table if not exists ofds (
    id integer primary key,
    options integer,
    name text not null on conflict abort,
    inn not null on conflict abort,
    shortName text,
    host text not null on conflict abort,
    port integer not null on conflict abort,
    checksUrl text not null on conflict abort
);;
create index if not exists idxOfdsInn on ofds (inn);;
-- access relations; every check looks them up by their owner
create table if not exists clientToJuristic (
    id integer primary key autoincrement,
    clientId integer not null on conflict abort,
    juristicId integer not null on conflict abort,
    constraint fk_ctj_client_update foreign key (clientId) references cbClients(id) on update restrict,
    constraint fk_ctj_client_delete foreign key (clientId) references cbClients(id) on update cascade,
    constraint fk_ctj_juristic_update foreign key (juristicId) references juristics(id) on update restrict,
    constraint fk_ctj_juristic_delete foreign key (juristicId) references juristics(id) on update cascade
);;
create table if not exists clientToCashbox (
    id integer primary key autoincrement,
    clientId integer not null on conflict abort,
    cashboxId integer not null on conflict abort,
    constraint fk_ctcb_client_update foreign key (clientId) references cbClients(id) on update restrict,
    constraint fk_ctcb_client_delete foreign key (clientId) references cbClients(id) on update cascade,
    constraint fk_ctcb_cashbox_update foreign key (cashboxId) references cashboxes(id) on update restrict,
    constraint fk_ctcb_cashbox_delete foreign key (cashboxId) references cashboxes(id) on update cascade
);;
create table if not exists cashierToJuristic (
    id integer primary key autoincrement,
    cashierId integer not null on conflict abort,
    juristicId integer not null on conflict abort,
    constraint fk_castj_cashier_update foreign key (cashierId) references cashiers(id) on update restrict,
    constraint fk_castj_cashier_delete foreign key (cashierId) references cashiers(id) on update cascade,
    constraint fk_castj_juristic_update foreign key (juristicId) references juristics(id) on update restrict,
    constraint fk_castj_juristic_delete foreign key (juristicId) references juristics(id) on update cascade
);;
create table if not exists cashierToCashbox (
    id integer primary key autoincrement,
    cashierId integer not null on conflict abort,
    cashboxId integer not null on conflict abort,
    constraint fk_castcb_cashier_update foreign key (cashierId) references cashiers(id) on update restrict,
    constraint fk_castcb_cashier_delete foreign key (cashierId) references cashiers(id) on update cascade,
    constraint fk_castcb_cashbox_update foreign key (cashboxId) references cashboxes(id) on update restrict,
    constraint fk_castcb_cashbox_delete foreign key (cashboxId) references cashboxes(id) on update cascade
);;
create table if not exists cashierToClient (
    id integer primary key autoincrement,
    cashierId integer not null on conflict abort,
    clientId integer not null on conflict abort,
    constraint fk_castcl_cashier_update foreign key (cashierId) references cashiers(id) on update restrict,
    constraint fk_castcl_cashier_delete foreign key (cashierId) references cashiers(id) on update cascade,
    constraint fk_castcl_client_update foreign key (clientId) references cbClients(id) on update restrict,
    constraint fk_castcl_client_delete foreign key (clientId) references cbClients(id) on update cascade
);;
create index if not exists idxCashierToClientCashier on cashierToClient (cashierId);;
create index if not exists idxCashierToCashboxCashier on cashierToCashbox (cashierId);;
create index if not exists idxCashierToJuristicCashier on cashierToJuristic (cashierId);;
create index if not exists idxClientToCashboxClient on clientToCashbox (clientId);;
create index if not exists idxClientToJuristicClient on clientToJuristic (clientId);;
-- cabinet commands
create table if not exists commands (
    id text primary key,
    command text not null on conflict abort,
    createDt text not null on conflict abort,
    execDt text,
    params text,
    receiveDt text,
    resultCode integer,
    resultIsError integer not null default 1,
    resultMsg text,
    status integer not null default 0
);;
create index if not exists command_status on commands (status);;
create index if not exists command_result on commands (resultIsError);;
-- the single metadata row
insert into profilesmetadata (id, metadataVersion) values(0,1);;
