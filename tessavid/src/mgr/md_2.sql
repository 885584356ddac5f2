-- Version 2: each document of a storage (storage number, document number)
-- is held once. Copies saved twice by earlier versions are moved to
-- duplicateDocuments, keeping the row the cloud accepted, else the first.
create table if not exists duplicateDocuments as select * from fiscalDocuments where 0;;
insert into duplicateDocuments select d.* from fiscalDocuments d where exists (
    select 1 from fiscalDocuments k where k.fsnumber = d.fsnumber and k.docNumber = d.docNumber
    and (k.status > d.status or (k.status = d.status and k.id < d.id)));;
delete from fiscalDocuments where id in (select id from duplicateDocuments);;
create unique index if not exists doc_storage_number_idx on fiscalDocuments (fsnumber, docNumber);;
update documentsmetadata set metadataVersion = 2 where id = 0
