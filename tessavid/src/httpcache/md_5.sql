-- Version 5: a row names the storage module (its number) that made the
-- request's document, beside the document's number and fiscal sign: after a
-- module is replaced, the new one numbers its documents from 1 again, and a
-- number alone would name another module's document. Rows of version 4 name
-- none; a retry of one is answered from the archive only when the fiscal
-- sign there is the row's.
ALTER TABLE checksCache ADD COLUMN fsNumber text;;
-- The request's identity in its register's document note: a document of the
-- request that was cut off on its way and then found made is noted on its
-- row by it.
ALTER TABLE checksCache ADD COLUMN noteId text;;
UPDATE cachemetadata SET metadataVersion = 5 WHERE id = 0
