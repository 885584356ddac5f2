/*
 * Exports the library's symbols while building it and imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(BRASSCORE_LIBRARY)
#  define BRASSCORE_EXPORT Q_DECL_EXPORT
#else
#  define BRASSCORE_EXPORT Q_DECL_IMPORT
#endif
