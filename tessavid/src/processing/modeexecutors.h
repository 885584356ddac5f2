#pragma once

// Puts the mode executors in service: the mode table the mode selector
// builds executors from (1 receipts, 2 reports, 3 shift closing, 6 storage;
// any other mode the plain base), the silent shift closing, the start-up
// repair of registration and shift data and the open-receipt test
// of the register working thread. Called at start, before the register
// threads run; a table or hook installed before (a test's stand-in) stays.
void installModeExecutors();
