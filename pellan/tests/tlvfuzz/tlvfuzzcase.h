#pragma once

// One fuzz case for the tag-length-value parser, the storage answer decoders
// and the product-code classifier. Shared by the randomised test and the
// libFuzzer harness. Returns false when an invariant is broken (a crash or a
// sanitizer report is the other kind of failure).

#include "fiscaldocproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fsstatus.h"
#include "productcodecreator.h"

#include <QByteArray>
#include <QDataStream>

namespace tlvfuzz {

// Reads records until the data ends or a record fails; every record that
// parses must serialise, and its serialised form must be stable: parsed
// again and written again it gives the same bytes.
inline bool parseRecords(const QByteArray &data, QDataStream::ByteOrder order)
{
    pellan::FiscalDocPropertyTemplateLoader loader;
    QDataStream in(data);
    in.setByteOrder(order);
    while (!in.atEnd()) {
        quint16 tag = 0;
        in >> tag;
        if (in.status() != QDataStream::Ok)
            break;
        const auto property = loader[tag];
        if (property.isNull())
            return false; // the factory never hands out null for a single tag
        if (!property->parse(in, 10800))
            break;
        if (property->propertyType() == pellan::QrCode)
            continue; // the placeholder writes no record of its own
        const QByteArray once = property->serialize(order, true);
        if (once.isEmpty())
            continue; // values that cannot be written (e.g. an invalid date) are refused
        const auto again = loader[tag];
        QDataStream reread(once.mid(2));
        reread.setByteOrder(order);
        if (!again->parse(reread, 10800))
            continue; // a text over its size limit is written whole and refused on reading
        const QByteArray twice = again->serialize(order, true);
        if (twice != once)
            return false;
        // The other forms must not crash either.
        again->toTaggedMap();
        again->toBeutyMap(true);
        again->preparePrintString(32);
        again->clone();
    }
    return true;
}

inline bool runCase(const QByteArray &data)
{
    if (data.isEmpty())
        return true;
    const QByteArray body = data.mid(1);
    const uchar selector = static_cast<uchar>(data.at(0));
    switch (selector % 4) {
    case 0:
        return parseRecords(body, QDataStream::LittleEndian);
    case 1:
        return parseRecords(body, QDataStream::BigEndian);
    case 2: {
        pellan::FsStatus status;
        const bool ok = status.parse(body);
        if (ok && body.size() != 30)
            return false;
        status.parseFsVersion(body);
        pellan::FsLifeTimeData life;
        life.parse(body);
        pellan::FsOfdTransportState transport;
        transport.parse(body);
        status.setLifeTime(life);
        status.setTransportState(transport);
        pellan::FsStatus back;
        back.setBeautyMap(status.toBeautyMap());
        return back.transportState().isValid() == transport.isValid();
    }
    default: {
        const pellan::ProductCode::Type type = pellan::ProductCodeCreator::check1162(body);
        pellan::ProductCode::Type reported = pellan::ProductCode::Undefined;
        const QByteArray normalized = pellan::ProductCodeCreator::normalize(body, &reported);
        if (reported != type || normalized.size() < body.size())
            return false;
        pellan::ProductCodeCreator creator;
        const pellan::ProductCode code = creator.create(QString::fromLatin1(body));
        return body.isEmpty() || code.type() == pellan::ProductCodeCreator::check1162(code.productCode());
    }
    }
}

} // namespace tlvfuzz
