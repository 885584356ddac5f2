/*
 * Exports symbols where QUENNEL_LIBRARY is defined and imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QUENNEL_LIBRARY)
#  define QUENNEL_EXPORT Q_DECL_EXPORT
#else
#  define QUENNEL_EXPORT Q_DECL_IMPORT
#endif
