#pragma once

#include "pellan_global.h"

class QTextCodec;

namespace pellan {

/// The code page 866 codec used for every text towards the storage module.
/// Looked up once per process ("IBM866", with "CP866" as the alternative
/// name); null only when the Qt build has neither.
PELLAN_EXPORT QTextCodec *cp866Codec();

} // namespace pellan
