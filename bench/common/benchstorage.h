#pragma once

// Storage set-up shared by the benchmarks that drive simulated boards: a
// storage module of a freshly provisioned board (serial 100) is registered
// and its shift opened, so that receipts can be made at once.

#include "wrappers/fsworker.h"

#include "fiscalstorageanswer.h"
#include "regnumbervalidator.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtEndian>

// One requisite as the storage takes it: tag and length little-endian, then the value.
inline QByteArray tlv(quint16 tag, const QByteArray& value)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint16>(tag, b.data());
    qToLittleEndian<quint16>(quint16(value.size()), b.data() + 2);
    return b + value;
}

// Registration (with the cashier's name) and shift opening; false at the first refusal.
inline bool registerAndOpenShift(FsWorker& fs)
{
    const QByteArray inn = "7707083893";
    quint8 code = 0;
    pellan::FiscalStorageAnswer answer;
    const QString number = QString::fromLatin1(pellan::RegNumberValidator::create("1", 100, inn));
    if (!fs.beginRegistration(pellan::FiscalisationType::Registration, code)
        || !fs.sendDocumentData(tlv(1021, "Kassir"), code)
        || !fs.makeRegistrationReport(QDateTime::currentDateTime(), QString::fromLatin1(inn), number, 1, 0, answer))
        return false;
    quint16 shift = 0;
    quint32 doc = 0, sign = 0;
    return fs.beginCycleOpen(QDateTime::currentDateTime(), code) && fs.sendDocumentData(tlv(1021, "Kassir"), code)
        && fs.finishCycleOpen(code, shift, doc, sign);
}
