#pragma once

// Lets the register layer read the profile store: the operator records of
// the task queues (reloaded when a register asks for an unknown operator
// INN) and the register time-zone table (loadFrTimezones). The service root
// installs them once at start; processing itself does not link the store.
void installProfileStoreHooks();
