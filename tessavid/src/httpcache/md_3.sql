-- Version 3: every row tells how far its request went (the request ledger's
-- state: 2 sent to the register, 3 document begun, 4 document made,
-- 5 answered), on which register, the storage's last document number noted
-- before the request's document, and the document made with its fiscal
-- sign. Answered rows of version 2 count as answered; a row of version 2
-- without answer keeps no state, and a retry goes by the register's note.
ALTER TABLE checksCache ADD COLUMN requestState integer;;
ALTER TABLE checksCache ADD COLUMN registerKey text;;
ALTER TABLE checksCache ADD COLUMN lastDoc integer;;
ALTER TABLE checksCache ADD COLUMN docNumber integer;;
ALTER TABLE checksCache ADD COLUMN fiscalSign integer;;
UPDATE checksCache SET requestState = 5 WHERE outgoing IS NOT NULL;;
UPDATE cachemetadata SET metadataVersion = 3 WHERE id = 0
