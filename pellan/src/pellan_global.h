/*
 * Selects the export or import attribute for public classes, depending on PELLAN_LIBRARY.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(PELLAN_LIBRARY)
#  define PELLAN_EXPORT Q_DECL_EXPORT
#else
#  define PELLAN_EXPORT Q_DECL_IMPORT
#endif
