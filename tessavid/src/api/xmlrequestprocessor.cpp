#include "xmlrequestprocessor.h"

#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "requestvalue.h"

#include <QDebug>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

const QString DocumentKey = QStringLiteral("document");

// The next start tag (true) or end tag (false) at the reader's level; text
// and comments are skipped. A DOCTYPE is refused as a reader error, so that
// no declared entity is ever expanded.
bool nextStartElement(QXmlStreamReader &reader)
{
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            return true;
        case QXmlStreamReader::EndElement:
            return false;
        case QXmlStreamReader::DTD:
            reader.raiseError(QStringLiteral("a DOCTYPE is not accepted"));
            return false;
        default:
            break;
        }
    }
    return false;
}

QString lowerName(const QXmlStreamReader &reader)
{
    return reader.name().toString().toLower();
}

bool nameStartChar(ushort c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6)
        || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D)
        || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || (c >= 0x2070 && c <= 0x218F)
        || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF)
        || (c >= 0xFDF0 && c <= 0xFFFD);
}

bool nameChar(ushort c)
{
    return nameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7
        || (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

int toInt(const QString &text)
{
    return text.trimmed().toInt();
}

// A number of the receipt request ("type", "moneyType", "sum", "tax"): the
// element's text of digits (blanks around it are the document's layout)
// becomes the number; any other text stays a text, which the request's
// checks refuse as they refuse it in JSON (never read as 0 or cut short).
QVariant numberText(const QString &text)
{
    const QString trimmed = text.trimmed();
    qint64 number = 0;
    if (!trimmed.startsWith(QLatin1Char('-')) && pellan::requestWholeNumber(trimmed, &number))
        return number;
    return trimmed;
}

} // namespace

XmlRequestProcessor::XmlRequestProcessor(QObject *parent) : BaseRequestProcessor(parent) {}

XmlRequestProcessor::XmlRequestProcessor(const LoginData &loginData, QObject *parent)
    : BaseRequestProcessor(loginData, parent)
{
}

XmlRequestProcessor::~XmlRequestProcessor() = default;

// ---- answers ---------------------------------------------------------------

QString XmlRequestProcessor::xmlName(const QString &key)
{
    QString name;
    name.reserve(key.size() + 1);
    for (const QChar c : key)
        name.append(nameChar(c.unicode()) ? c : QLatin1Char('_'));
    if (name.isEmpty() || !nameStartChar(name.at(0).unicode()))
        name.prepend(QLatin1Char('_'));
    return name;
}

QString XmlRequestProcessor::xmlText(const QString &text)
{
    QString out = text;
    const int n = out.size();
    for (int i = 0; i < n; ++i) {
        const ushort c = out.at(i).unicode();
        if (c < 0x20) {
            if (c != 0x9 && c != 0xA && c != 0xD)
                out[i] = QChar(0xFFFD);
        } else if (c == 0xFFFE || c == 0xFFFF) {
            out[i] = QChar(0xFFFD);
        } else if (QChar::isHighSurrogate(c)) {
            if (i + 1 < n && QChar::isLowSurrogate(out.at(i + 1).unicode()))
                ++i;
            else
                out[i] = QChar(0xFFFD);
        } else if (QChar::isLowSurrogate(c)) {
            out[i] = QChar(0xFFFD);
        }
    }
    return out;
}

QByteArray XmlRequestProcessor::prepareXmlAnswer(const QString &root, const QVariantMap &answer)
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    writer.setCodec("UTF-8");
    writer.writeStartDocument();
    writer.writeStartElement(xmlName(root));
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    writer.writeAttribute(QStringLiteral("protocol"), QString::number(3));
    for (auto it = answer.cbegin(); it != answer.cend(); ++it)
        writeXmlValue(it.key(), it.value(), writer);
    writer.writeEndElement();
    writer.writeEndDocument();
    return bytes;
}

void XmlRequestProcessor::writeXmlValue(const QString &name, const QVariant &value, QXmlStreamWriter &writer)
{
    switch (int(value.type())) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        writeXmlMap(name, value.toMap(), writer);
        break;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        writeXmlList(name, value.toList(), writer);
        break;
    default:
        writer.writeTextElement(xmlName(name), xmlText(value.toString()));
        break;
    }
}

void XmlRequestProcessor::writeXmlMap(const QString &name, const QVariantMap &map, QXmlStreamWriter &writer)
{
    writer.writeStartElement(xmlName(name));
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        writeXmlValue(it.key(), it.value(), writer);
    writer.writeEndElement();
}

void XmlRequestProcessor::writeXmlList(const QString &name, const QVariantList &list, QXmlStreamWriter &writer)
{
    if (name == QLatin1String("fiscprops")) {
        writer.writeStartElement(name);
        for (const QVariant &item : list)
            writeXmlProp(QStringLiteral("prop"), item, writer);
        writer.writeEndElement();
        return;
    }
    for (const QVariant &item : list)
        writeXmlValue(name, item, writer);
}

void XmlRequestProcessor::writeXmlProp(const QString &name, const QVariant &item, QXmlStreamWriter &writer)
{
    const QVariantMap prop = item.toMap();
    writer.writeStartElement(name);
    writer.writeAttribute(QStringLiteral("tag"), xmlText(prop.value(QStringLiteral("tag")).toString()));
    const QString caption = prop.value(QStringLiteral("caption")).toString();
    if (!caption.isEmpty())
        writer.writeAttribute(QStringLiteral("caption"), xmlText(caption));
    const auto children = prop.constFind(QStringLiteral("fiscprops"));
    if (children == prop.constEnd()) {
        writer.writeAttribute(QStringLiteral("value"), xmlText(prop.value(QStringLiteral("value")).toString()));
        const auto printable = prop.constFind(QStringLiteral("printable"));
        if (printable != prop.constEnd())
            writer.writeCharacters(xmlText(printable.value().toString()));
    } else {
        writeXmlList(QStringLiteral("fiscprops"), children.value().toList(), writer);
    }
    writer.writeEndElement();
}

// ---- requests --------------------------------------------------------------

bool XmlRequestProcessor::readRequest(const QByteArray &requestBody, QVariantMap &request, int &code,
                                      QByteArray &statusText)
{
    QXmlStreamReader reader(requestBody);
    QVariantMap document;
    if (nextStartElement(reader) && lowerName(reader) == DocumentKey) {
        while (nextStartElement(reader)) {
            const QString name = lowerName(reader);
            if (name == QLatin1String("data")) {
                document.insert(QStringLiteral("data"), readDocumentData(reader));
            } else if (name == QLatin1String("sessionid")) {
                document.insert(QStringLiteral("sessionId"), reader.readElementText());
            } else if (name == QLatin1String("print")) {
                document.insert(QStringLiteral("print"), toInt(reader.readElementText()));
            } else if (name == QLatin1String("brief")) {
                document.insert(QStringLiteral("brief"), toInt(reader.readElementText()));
            } else if (name == QLatin1String("cabinetid")) {
                document.insert(QStringLiteral("cabinetId"), reader.readElementText());
            } else if (name == QLatin1String("clientid")) {
                document.insert(QStringLiteral("clientId"), reader.readElementText());
            } else if (name == QLatin1String("frmodel")) {
                document.insert(QStringLiteral("frmodel"), reader.readElementText());
            } else if (name == QLatin1String("frserial")) {
                document.insert(QStringLiteral("frserial"), reader.readElementText());
            } else {
                const QString element = reader.name().toString();
                const QString text = reader.readElementText(QXmlStreamReader::SkipChildElements);
                qWarning() << "XML request: unknown element skipped:" << element << text;
            }
        }
        // The rest of the input must be well-formed too.
        while (!reader.atEnd() && !reader.hasError()) {
            if (reader.readNext() == QXmlStreamReader::DTD)
                reader.raiseError(QStringLiteral("a DOCTYPE is not accepted"));
        }
        if (!reader.hasError()) {
            request = QVariantMap{{DocumentKey, document}};
            return true;
        }
    } else if (!reader.hasError()) {
        reader.raiseError(QStringLiteral("the root element is not \"document\""));
    }
    const QString detail = QStringLiteral("%1 (line %2, column %3)")
                               .arg(reader.errorString())
                               .arg(reader.lineNumber())
                               .arg(reader.columnNumber());
    qWarning() << "XML request refused:" << detail;
    setErrorDetail(detail);
    code = 406;
    statusText = "Not Acceptable";
    return false;
}

QVariant XmlRequestProcessor::readDocumentData(QXmlStreamReader &reader)
{
    QVariantMap data;
    QVariantList lines;
    while (nextStartElement(reader)) {
        const QString name = lowerName(reader);
        if (name == QLatin1String("type")) {
            data.insert(QStringLiteral("type"), numberText(reader.readElementText()));
        } else if (name == QLatin1String("moneytype")) {
            data.insert(QStringLiteral("moneyType"), numberText(reader.readElementText()));
        } else if (name == QLatin1String("sum")) {
            data.insert(QStringLiteral("sum"), numberText(reader.readElementText()));
        } else if (name == QLatin1String("tax")) {
            data.insert(QStringLiteral("tax"), numberText(reader.readElementText()));
        } else if (name == QLatin1String("line")) {
            lines.append(reader.readElementText());
        } else if (name == QLatin1String("barcode")) {
            const int tag = toInt(reader.attributes().value(QStringLiteral("tag")).toString());
            const QString text = reader.readElementText();
            lines.append(QVariantMap{{QStringLiteral("tag"), tag}, {QStringLiteral("value"), text}});
        } else if (name == QLatin1String("fiscprops")) {
            data.insert(QStringLiteral("fiscprops"), readFiscprops(reader, 1));
        } else {
            // An unknown member is skipped whole; the members after it stay.
            qWarning() << "XML request: unknown data element skipped:" << reader.name().toString();
            reader.skipCurrentElement();
        }
    }
    if (!lines.isEmpty())
        data.insert(QStringLiteral("lines"), lines);
    return data;
}

// Whether a property's value is a whole number or a flag that the text
// stands for as it is (one-byte codes, amounts, counters, bit sets and
// flags), judged by the request's checks as written.
static bool takesNumberText(const pellan::FiscalDocPropertyBase &property)
{
    switch (property.propertyType()) {
    case pellan::Bool:
    case pellan::Bytes:
        return property.size() == 1;
    case pellan::Vln:
    case pellan::UInt32:
    case pellan::UInt16:
    case pellan::ByteFlags:
        return true;
    default:
        return false;
    }
}

QVariant XmlRequestProcessor::readFiscprops(QXmlStreamReader &reader, int level)
{
    if (level > MaxFiscpropsDepth) {
        reader.raiseError(QStringLiteral("fiscprops nested deeper than %1 levels").arg(MaxFiscpropsDepth));
        return QVariantList();
    }
    pellan::FiscalDocPropertyTemplateLoader loader;
    QVariantList list;
    int depth = 1;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (reader.hasError())
            break;
        if (token == QXmlStreamReader::EndElement) {
            if (depth < 2)
                break;
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        if (lowerName(reader) != QLatin1String("prop"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (!attributes.hasAttribute(QStringLiteral("tag")))
            continue;
        const QString tagText = attributes.value(QStringLiteral("tag")).toString();
        const QString valueText = attributes.value(QStringLiteral("value")).toString();
        quint16 tag = 0;
        const bool tagOk = pellan::requestTag(tagText, &tag);
        const QSharedPointer<pellan::FiscalDocPropertyBase> property =
                tagOk ? loader[tag] : QSharedPointer<pellan::FiscalDocPropertyBase>();
        if (!property || property->tag() != tag) {
            // A tag that is no number or has no template: kept as written,
            // for the request's checks to refuse (never cut into another tag
            // or left out unseen).
            list.append(QVariantMap{{QStringLiteral("tag"), tagText}, {QStringLiteral("value"), valueText}});
            continue;
        }
        if (property.dynamicCast<pellan::FiscalDocComplexProperty>()) {
            QXmlStreamReader::TokenType next = reader.readNext();
            while (next == QXmlStreamReader::Characters || next == QXmlStreamReader::Comment)
                next = reader.readNext();
            if (next == QXmlStreamReader::StartElement && lowerName(reader) == QLatin1String("fiscprops")) {
                const QVariant children = readFiscprops(reader, level + 1);
                list.append(QVariantMap{{QStringLiteral("tag"), uint(tag)}, {QStringLiteral("fiscprops"), children}});
            } else if (next == QXmlStreamReader::EndElement) {
                --depth;
            } else if (next == QXmlStreamReader::StartElement) {
                ++depth;
            }
            continue;
        }
        // Numbers go on as written, so that one outside its type's range is
        // refused by the receipt's rules instead of being cut into range.
        if (takesNumberText(*property)) {
            list.append(QVariantMap{{QStringLiteral("tag"), uint(tag)}, {QStringLiteral("value"), valueText}});
            continue;
        }
        property->setValueFromString(valueText);
        list.append(QVariantMap{{QStringLiteral("tag"), uint(tag)}, {QStringLiteral("value"), property->value()}});
    }
    return list;
}

// ---- format operations -----------------------------------------------------

int XmlRequestProcessor::getFsStatus(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processFsStatus, QStringLiteral("fsStatus"),
                      prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::getCashboxStatus(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCashboxStatus, QStringLiteral("cashboxStatus"),
                      prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::getCashboxVersion(QByteArray &body, QByteArray &statusText)
{
    int code = 0;
    const QVariantMap answer = versionMap(processCashboxStatus(code, statusText));
    return formatAnswer(code, answer, QStringLiteral("cashboxVersion"), prepareXmlAnswer, body);
}

int XmlRequestProcessor::getFiscalDoc(int number, bool resend, QByteArray &body, QByteArray &statusText)
{
    int code = 0;
    const QVariantMap answer = processFiscalDoc(number, resend, code, statusText);
    return formatAnswer(code, answer, DocumentKey, prepareXmlAnswer, body);
}

int XmlRequestProcessor::postFiscalCheck(bool cache2ass, const QByteArray &requestBody, QByteArray &body,
                                         QByteArray &statusText)
{
    int code = 0;
    QVariantMap request;
    if (!readRequest(requestBody, request, code, statusText)) {
        body = "406 Not Acceptable";
        return code;
    }
    const QVariantMap answer = processFiscalCheck(cache2ass, request, code, statusText);
    return formatAnswer(code, answer, DocumentKey, prepareXmlAnswer, body);
}

int XmlRequestProcessor::getTestFiscalCheck(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processTestFiscalCheck, DocumentKey, prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::getCycleOpen(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCycleOpen, DocumentKey, prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::getCycleClose(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCycleClose, DocumentKey, prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::getCloseFs(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCloseFs, DocumentKey, prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::getXReport(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processXReport, DocumentKey, prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::getCalcReport(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCalcReport, DocumentKey, prepareXmlAnswer, body, statusText);
}

int XmlRequestProcessor::postFiscalization(const QByteArray &requestBody, QByteArray &body, QByteArray &statusText)
{
    int code = 0;
    QVariantMap request;
    if (!readRequest(requestBody, request, code, statusText)) {
        body = "406 Not Acceptable";
        return code;
    }
    const QVariantMap answer = processFiscalization(request, code, statusText);
    return formatAnswer(code, answer, DocumentKey, prepareXmlAnswer, body);
}
