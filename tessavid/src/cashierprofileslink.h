#pragma once

// Lets the fiscal HTTP API check cashiers against the profile store: every
// call gets a store of its own on the calling handler thread.
void installCashierProfilesLink();
