/*
 * Chooses whether the library's classes are exported or imported.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(BRASSSERIAL_LIBRARY)
#  define BRASSSERIAL_EXPORT Q_DECL_EXPORT
#else
#  define BRASSSERIAL_EXPORT Q_DECL_IMPORT
#endif
