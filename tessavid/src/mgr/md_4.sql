-- Version 4: a request's record names the storage module (its number) that
-- made its document. Records of version 3 name none: a retry of one is
-- answered from the archive only when the fiscal sign there is the record's.
alter table documentRequests add column fsnumber text;;
update documentsmetadata set metadataVersion = 4 where id = 0
