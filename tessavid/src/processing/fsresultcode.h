#pragma once

#include <QtGlobal>

// Result code a client receives for a storage answer code: 0 for 00h, the
// storage error range for the codes the storage defines, 233 ("no transport
// connection") for everything else, including 7Fh (no answer) and every code
// with bit 7 set.
quint16 fsResultCode(quint8 answerCode);
