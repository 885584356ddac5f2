/*
 * Chooses the list of requisite tags by document type; types 3 and 4 share one list, 31 and 41 the
 * other, and other types get an empty list. Both lists are built on the first call.
 */
#pragma once

#include <QList>

namespace pellan {

/// Requisite tags of the receipt documents (3 receipt, 4 strict-reporting
/// form, 31 and 41 their corrections), in document order.
inline QList<quint16> receiptDocumentTags(quint8 documentType)
{
    static const QList<quint16> receipt{
        1000, 1209, 1048, 1018, 1042, 1012, 1038, 1054, 1055, 1021, 1203, 1037,
        1036, 1009, 1187, 1008, 1059, 1020, 1031, 1081, 1215, 1216, 1217, 1102,
        1103, 1104, 1105, 1106, 1107, 1108, 1117, 1057, 1075, 1044, 1073, 1074,
        1026, 1005, 1016, 1171, 1060, 1192, 1084, 1040, 1041, 1077, 1196, 3006,
        3007, 3008, 3009, 3010, 3011, 3012, 3013, 3014, 3015, 3016, 3017};
    // Not a subset of the list above: 1173 and 1174 occur only here, and 1009 and 1187 come
    // earlier, before 1021.
    static const QList<quint16> correction{
        1000, 1209, 1048, 1018, 1042, 1012, 1038, 1054, 1055, 1009, 1187, 1021,
        1203, 1037, 1173, 1174, 1020, 1031, 1081, 1215, 1216, 1217, 1102, 1103,
        1104, 1105, 1106, 1107, 1040, 1041, 1077};
    switch (documentType) {
    case 3:
    case 4:
        return receipt;
    case 31:
    case 41:
        return correction;
    default:
        return {};
    }
}

} // namespace pellan
