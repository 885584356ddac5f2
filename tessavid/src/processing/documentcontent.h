#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

namespace pellan {
class FiscalDocPropertyBase;
}

// What a document holds in the storage's archive that tells it from another
// document the register could have made in its place: the document's type,
// a receipt's or correction's operation (1054), total (1020), payment sums
// (1031 cash, 1081 electronic, 1215 prepayment, 1216 credit, 1217 other
// consideration), the number of its items and a digest of them (each one's
// name, price, quantity and sum as the archive holds them), and the tags a
// shift document or a fiscalisation carries of its request (the cashier's
// name and INN).
//
// A document begun for a request is noted with what it will hold; one the
// storage made since is claimed for that request only when what the archive
// shows of it is this. Whatever one side does not know is not compared: a
// note of the earlier form kept only the operation and the total.
struct DocumentContent
{
    static constexpr int kPayments = 5;
    static const quint16 kPaymentTags[kPayments];

    quint16 type = 0;      // the archive's document type; 0 not known
    quint8 operation = 0;  // 1054; 0 not known
    qint64 total = -1;     // 1020, in kopecks; -1 not known
    qint64 payments[kPayments] = {-1, -1, -1, -1, -1}; // by kPaymentTags, in kopecks; -1 not known
    int items = -1;        // the items (1059); -1 not known
    QString itemsDigest;   // hex; empty when not known
    QMap<quint16, QString> carried; // further tags of the request's meaning, trimmed text
    // Whether it holds more than the operation and the total (false: a note
    // of the earlier form, or of a document noted without its content).
    bool whole = false;

    bool isEmpty() const { return total < 0 && !whole; }

    // What a document of archive type `type` holding `properties` (as sent
    // to the storage, or as read back from its archive) shows; a receipt's
    // payments absent from it are nought. The operation and total are the
    // properties' own when they hold them.
    static DocumentContent of(quint16 type, const QList<QSharedPointer<pellan::FiscalDocPropertyBase>>& properties);
    // What a receipt or correction of archive type `type` shows as the
    // documents store keeps it (its requisites by tag, "t1020", "tl1059"):
    // its operation, total, payments (absent ones nought), items and a digest
    // of their name, price, quantity and sum as the store writes them. Such a
    // digest compares only with another made by this function (a request's
    // requisites put in the store's form), never with one of `of`.
    static DocumentContent ofStored(quint16 type, const QJsonObject& document);

    // What of `archived` (a document read back from the archive) differs
    // from this (what the request meant to make), each named; none when
    // everything both know agrees.
    QStringList differences(const DocumentContent& archived) const;

    // The note's form: "content" [operation, total] as the earlier form kept
    // it, and "holds" with the rest (read by this form only).
    void write(QJsonObject& note) const;
    static DocumentContent read(const QJsonObject& note);
};
