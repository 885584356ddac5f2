-- Demo profile for a registered fiscal server: one cabinet, one cashier
-- (phone 79990000001, password "demo1234", MD5 of the UTF-8 password), one
-- terminal "demo-terminal", the simulated registers model 5 serials 100001
-- and 100002 of the taxpayer 7707083893, and the OFD emulator as operator.
-- The caller sets the operator's port: update ofds set port = N where id = 1;
pragma foreign_keys = on;
begin;
insert or replace into cabinets (id, options, name) values (1, 0, 'Demo cabinet');
insert or replace into timezones (id, name, deltaMsk, deltaUtc) values (2, 'Moscow', 0, 180);
insert or replace into cashiers (id, cabinetId, options, name, inn, job, phone, passwordHash, objVersion)
    values (1, 1, 0, 'Petrov P.P.', '', 'cashier', '79990000001', '6e9bece1914809fb8493146417e722f6', 1);
insert or replace into juristicKinds (id, options, name) values (1, 0, 'LLC');
insert or replace into juristics (id, cabinetId, kindId, options, name, inn, phone, email, objVersion)
    values (1, 1, 1, 0, 'Demo shop', '7707083893', '', 'shop@example.ru', 1);
insert or replace into cbHwTypes (id, options, name) values (1, 0, 'register');
insert or replace into cbHwTypes (id, options, name) values (2, 0, 'terminal');
insert or replace into cbHardwares (id, typeId, options, name, model, modelName, version)
    values (1, 1, 0, 'Nalvex FS board', 5, 'Nalvex FS', '1.0');
insert or replace into cbHardwares (id, typeId, options, name, model, modelName, version)
    values (2, 2, 0, 'POS terminal', 0, 'POS', '1.0');
insert or replace into cbClients (id, cabinetId, hardwareId, options, serial, hwUid, objVersion)
    values (1, 1, 2, 0, 'demo-terminal', '', 1);
insert or replace into cashboxes (id, cabinetId, hardwareId, options, serial, inn, tzId, closeCycleAt, lastRegDt, objVersion)
    values (1, 1, 1, 0, '100001', '7707083893', 2, null, null, 1);
insert or replace into cashboxes (id, cabinetId, hardwareId, options, serial, inn, tzId, closeCycleAt, lastRegDt, objVersion)
    values (2, 1, 1, 0, '100002', '7707083893', 2, null, null, 1);
insert or replace into ofds (id, options, name, inn, shortName, host, port, checksUrl)
    values (1, 0, 'Demo OFD', '7704211201', 'OFD', '127.0.0.1', 7777, 'http://127.0.0.1/');
insert or replace into clientToJuristic (id, clientId, juristicId) values (1, 1, 1);
insert or replace into clientToCashbox (id, clientId, cashboxId) values (1, 1, 1), (2, 1, 2);
insert or replace into cashierToJuristic (id, cashierId, juristicId) values (1, 1, 1);
insert or replace into cashierToCashbox (id, cashierId, cashboxId) values (1, 1, 1), (2, 1, 2);
insert or replace into cashierToClient (id, cashierId, clientId) values (1, 1, 1);
commit;
