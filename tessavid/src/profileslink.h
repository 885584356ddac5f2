#pragma once

// Installs the program's links of the fiscal HTTP API: the cashier checks
// answered by the profile store, the current cloud session, the request
// counter. The manager endpoints stay absent (404) until the cloud link
// provides them.
namespace TessavidLinks {

void install();
void remove();

} // namespace TessavidLinks
