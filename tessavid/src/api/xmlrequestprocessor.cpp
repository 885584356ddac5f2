#include "xmlrequestprocessor.h"

#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "processing/requestvalidator.h"
#include "requestform.h"
#include "requestvalue.h"

#include <QDebug>
#include <QMap>
#include <QSet>
#include <QRegularExpression>
#include <QTextCodec>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <memory>

namespace {

const QString DocumentKey = QStringLiteral("document");

// The next start tag (true) or end tag (false) at the reader's level; text
// and comments are skipped, a processing instruction is kept in
// `instruction` (a request carries none). A DOCTYPE is refused as a reader
// error, so that no declared entity is ever expanded.
bool nextStartElement(QXmlStreamReader &reader, QString &instruction)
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
        case QXmlStreamReader::ProcessingInstruction:
            if (instruction.isEmpty())
                instruction = reader.processingInstructionTarget().toString();
            break;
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

namespace {

// Whether a property's value is a number or a flag that the text stands
// for as it is (one-byte codes, amounts, counters, bit sets, flags and
// quantities), judged by the request's checks as written.
bool takesNumberText(const pellan::FiscalDocPropertyBase &property)
{
    switch (property.propertyType()) {
    case pellan::Fvln:
        return true;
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

// Reads a request document element by element into the request tree the
// JSON form gives. Whatever it cannot map one to one (an element or
// attribute it does not know, an element repeated where one stands, text
// where no value goes, a prop without its tag or value, a structure given a
// value or left empty, a second fiscprops at one level) is a fault: the
// request is refused, never read with a part dropped, moved or replaced.
// A document that is not well-formed is a reader error instead (406).
class RequestReader
{
public:
    explicit RequestReader(QXmlStreamReader &reader) : m_reader(reader) {}

    // The root element's attributes (only the answers' "version" and
    // "protocol", not read) and a processing instruction before it.
    bool readRoot(const QString &instruction);
    bool readDocument(QVariantMap &document);
    QString fault() const { return m_fault; }
    void refuse(const QString &where, const QString &rule) { fail(where, rule); }

private:
    bool stopped() const { return !m_fault.isEmpty() || m_reader.hasError(); }
    bool fail(const QString &where, const QString &rule)
    {
        if (m_fault.isEmpty())
            m_fault = QStringLiteral("XML %1: %2").arg(where, rule);
        return false;
    }
    QString elementName() const { return m_reader.qualifiedName().toString().toLower(); }
    // The next child element of the current one (true), or its end (false).
    // Text between children carries nothing: anything but blanks is a fault.
    bool nextChild(const QString &where);
    // The text of a value element; it has no attributes and no children.
    bool readText(const QString &where, QString &text);
    // The attributes by their lower-cased names, each only once and each
    // one of `known`.
    bool readAttributes(const QString &where, const QStringList &known, QMap<QString, QString> &attributes);
    bool readData(const QString &where, QVariantMap &data);
    bool barcode(const QString &where);
    bool readFiscprops(const QString &where, int level, QVariantList &list);
    bool readProp(const QString &where, int level, QVariantList &list);

    bool instruction(const QString &where)
    {
        return fail(where, QStringLiteral("a processing instruction <?%1?> is not read: a request carries none")
                                   .arg(m_reader.processingInstructionTarget().toString().left(40)));
    }

    QXmlStreamReader &m_reader;
    QString m_fault;
    pellan::FiscalDocPropertyTemplateLoader m_loader;
};

bool RequestReader::nextChild(const QString &where)
{
    while (!m_reader.atEnd()) {
        switch (m_reader.readNext()) {
        case QXmlStreamReader::StartElement:
            return true;
        case QXmlStreamReader::EndElement:
            return false;
        case QXmlStreamReader::DTD:
            m_reader.raiseError(QStringLiteral("a DOCTYPE is not accepted"));
            return false;
        case QXmlStreamReader::Characters:
            if (!m_reader.isWhitespace())
                return fail(where, QStringLiteral("text \"%1\" stands where no value goes")
                                           .arg(m_reader.text().toString().trimmed().left(40)));
            break;
        case QXmlStreamReader::ProcessingInstruction:
            return instruction(where);
        default:
            break;
        }
    }
    return false;
}

bool RequestReader::readAttributes(const QString &where, const QStringList &known,
                                   QMap<QString, QString> &attributes)
{
    // A namespace declaration is an attribute no element of a request takes
    // (the reader keeps it apart from the others).
    const QXmlStreamNamespaceDeclarations declarations = m_reader.namespaceDeclarations();
    if (!declarations.isEmpty()) {
        const QString prefix = declarations.first().prefix().toString();
        return fail(where, QStringLiteral("attribute %1 is not one it takes")
                                   .arg(prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix));
    }
    for (const QXmlStreamAttribute &attribute : m_reader.attributes()) {
        const QString name = attribute.qualifiedName().toString().toLower();
        if (!known.contains(name))
            return fail(where, QStringLiteral("attribute %1 is not one it takes")
                                       .arg(attribute.qualifiedName().toString()));
        if (attributes.contains(name))
            return fail(where, QStringLiteral("attribute %1 stands more than once").arg(name));
        attributes.insert(name, attribute.value().toString());
    }
    return true;
}

bool RequestReader::readText(const QString &where, QString &text)
{
    QMap<QString, QString> none;
    if (!readAttributes(where, {}, none))
        return false;
    text.clear();
    while (!m_reader.atEnd()) {
        switch (m_reader.readNext()) {
        case QXmlStreamReader::Characters:
            text += m_reader.text();
            break;
        case QXmlStreamReader::EndElement:
            return true;
        case QXmlStreamReader::StartElement:
            return fail(where,
                        QStringLiteral("element <%1> inside a value").arg(m_reader.qualifiedName().toString()));
        case QXmlStreamReader::DTD:
            m_reader.raiseError(QStringLiteral("a DOCTYPE is not accepted"));
            return false;
        case QXmlStreamReader::ProcessingInstruction:
            return instruction(where);
        default:
            break;
        }
    }
    return false;
}

bool RequestReader::readRoot(const QString &instruction)
{
    if (!instruction.isEmpty())
        return fail(QStringLiteral("<?%1?>").arg(instruction.left(40)),
                    QStringLiteral("a processing instruction is not read: a request carries none"));
    QMap<QString, QString> attributes;
    return readAttributes(QStringLiteral("<document>"), {QStringLiteral("version"), QStringLiteral("protocol")},
                          attributes);
}

bool RequestReader::readDocument(QVariantMap &document)
{
    // The members of document by the request tree's names (the one table of
    // the three forms); flags are read as JSON reads them, anything else as
    // its text.
    QSet<QString> seen;
    while (nextChild(QStringLiteral("<document>"))) {
        const QString name = elementName();
        const QString where = QStringLiteral("<document><%1>").arg(name);
        const QString member = RequestForm::memberName(RequestForm::Level::Document, name);
        if (member.isEmpty())
            return fail(QStringLiteral("<document><%1>").arg(m_reader.qualifiedName().toString()),
                        QStringLiteral("no such member of a request"));
        if (seen.contains(member))
            return fail(where, QStringLiteral("stands more than once"));
        seen.insert(member);
        if (member == QLatin1String("data")) {
            QVariantMap data;
            if (!readData(where, data))
                return false;
            document.insert(member, data);
            continue;
        }
        QString text;
        if (!readText(where, text))
            return false;
        if (RequestForm::flagMember(member)) {
            // A flag that is no flag ("yes", "abc", " 1") is refused, never
            // read as 0 or trimmed into one: as in JSON.
            if (!RequestForm::isFlag(text))
                return fail(where, QStringLiteral("must be a flag: 0, 1, true or false, not \"%1\"").arg(text.left(40)));
        }
        document.insert(member, text);
    }
    return !stopped();
}

bool RequestReader::readData(const QString &where, QVariantMap &data)
{
    QMap<QString, QString> none;
    if (!readAttributes(where, {}, none))
        return false;
    QSet<QString> seen;
    while (nextChild(where)) {
        const QString name = elementName();
        const QString member = QStringLiteral("%1<%2>").arg(where, name);
        // Text lines and barcodes reach no document: every value of a
        // request is a requisite in <fiscprops>. A barcode that names a
        // requisite is told where that value goes.
        if (name == QLatin1String("line"))
            return fail(member, QStringLiteral("a text line reaches no document; every value of a request is a "
                                               "<prop> in <fiscprops>"));
        if (name == QLatin1String("barcode"))
            return barcode(member);
        const QString key = RequestForm::memberName(RequestForm::Level::Data, name);
        if (key.isEmpty())
            return fail(QStringLiteral("%1<%2>").arg(where, m_reader.qualifiedName().toString()),
                        QStringLiteral("no such member of the request's data"));
        if (seen.contains(key))
            return fail(member, QStringLiteral("stands more than once"));
        seen.insert(key);
        if (key == QLatin1String("fiscprops")) {
            QVariantList list;
            if (!readFiscprops(member, 1, list))
                return false;
            data.insert(key, list);
            continue;
        }
        QString text;
        if (!readText(member, text))
            return false;
        // A number's text as JSON's: digits are the number, anything else
        // (blanks included) stays a text for the checks to refuse.
        data.insert(key, RequestForm::numberMember(key) ? RequestForm::dataNumber(text) : QVariant(text));
    }
    return !stopped();
}

bool RequestReader::barcode(const QString &where)
{
    QMap<QString, QString> attributes;
    if (!readAttributes(where, {QStringLiteral("tag")}, attributes))
        return false;
    if (!attributes.contains(QStringLiteral("tag")))
        return fail(where, QStringLiteral("a barcode without its tag"));
    const QString tagText = attributes.value(QStringLiteral("tag"));
    quint16 tag = 0;
    if (!pellan::requestTag(tagText, &tag))
        return fail(where, QStringLiteral("the barcode's tag \"%1\" is no tag number").arg(tagText.left(40)));
    const QSharedPointer<pellan::FiscalDocPropertyBase> property = m_loader[tag];
    if (!property || property->tag() != tag)
        return fail(where, QStringLiteral("a barcode reaches no document (tag %1 is no requisite)").arg(tag));
    bool inItem = false;
    for (const QVariant &child : m_loader.get(1059).value(QStringLiteral("items")).toList())
        inItem = inItem || child.toUInt() == tag;
    return fail(where, QStringLiteral("a barcode reaches no document: tag %1 is a requisite, its value goes in "
                                      "<prop tag=\"%1\" value=\"...\"/> in %2")
                               .arg(tag)
                               .arg(inItem ? QStringLiteral("the item's <fiscprops>")
                                           : QStringLiteral("the receipt's <fiscprops>")));
}

bool RequestReader::readFiscprops(const QString &where, int level, QVariantList &list)
{
    if (level > XmlRequestProcessor::MaxFiscpropsDepth) {
        m_reader.raiseError(
                QStringLiteral("fiscprops nested deeper than %1 levels").arg(XmlRequestProcessor::MaxFiscpropsDepth));
        return false;
    }
    QMap<QString, QString> none;
    if (!readAttributes(where, {}, none))
        return false;
    while (nextChild(where)) {
        const QString entry = QStringLiteral("%1 entry %2").arg(where).arg(list.size() + 1);
        if (elementName() != QLatin1String("prop"))
            return fail(QStringLiteral("%1 <%2>").arg(entry, m_reader.qualifiedName().toString()),
                        QStringLiteral("only <prop> elements stand in <fiscprops>"));
        if (!readProp(entry, level, list))
            return false;
    }
    return !stopped();
}

bool RequestReader::readProp(const QString &where, int level, QVariantList &list)
{
    // "caption" is the answer's printable caption: it carries nothing the
    // request asks for. The text of a simple prop (the answer's printable
    // form) is not read either.
    QMap<QString, QString> attributes;
    if (!readAttributes(where, {QStringLiteral("tag"), QStringLiteral("value"), QStringLiteral("caption")},
                        attributes))
        return false;
    if (!attributes.contains(QStringLiteral("tag")))
        return fail(where, QStringLiteral("a <prop> without a tag"));
    const QString tagText = attributes.value(QStringLiteral("tag"));
    const bool hasValue = attributes.contains(QStringLiteral("value"));
    const QString valueText = attributes.value(QStringLiteral("value"));
    const QString at = QStringLiteral("%1 (tag %2)").arg(where, tagText);

    bool nested = false;
    QVariantList children;
    // The text of a simple prop is the answer's printable line, not read; a
    // compound prop prints nothing, so text there stands where no value goes.
    QString text;
    while (!m_reader.atEnd()) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        if (token == QXmlStreamReader::EndElement)
            break;
        if (token == QXmlStreamReader::DTD) {
            m_reader.raiseError(QStringLiteral("a DOCTYPE is not accepted"));
            return false;
        }
        if (token == QXmlStreamReader::ProcessingInstruction)
            return instruction(at);
        if (token == QXmlStreamReader::Characters && !m_reader.isWhitespace())
            text += m_reader.text();
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (elementName() != QLatin1String("fiscprops"))
            return fail(at, QStringLiteral("element <%1> inside a <prop>")
                                    .arg(m_reader.qualifiedName().toString()));
        if (nested)
            return fail(at, QStringLiteral("a second <fiscprops> in one <prop>"));
        nested = true;
        if (!readFiscprops(at + QStringLiteral(" <fiscprops>"), level + 1, children))
            return false;
    }
    if (stopped())
        return false;

    quint16 tag = 0;
    const bool tagOk = pellan::requestTag(tagText, &tag);
    const QSharedPointer<pellan::FiscalDocPropertyBase> property =
            tagOk ? m_loader[tag] : QSharedPointer<pellan::FiscalDocPropertyBase>();
    const bool known = property && property->tag() == tag;
    const bool structure = known && property.dynamicCast<pellan::FiscalDocComplexProperty>();
    if ((structure || nested) && !text.trimmed().isEmpty())
        return fail(at, QStringLiteral("text \"%1\" stands where no value goes").arg(text.trimmed().left(40)));
    if (structure || (!known && nested)) {
        if (hasValue)
            return fail(at, QStringLiteral("a structure is given a value"));
        if (!nested || children.isEmpty())
            return fail(at, QStringLiteral("a structure without entries"));
        list.append(QVariantMap{{QStringLiteral("tag"), known ? QVariant(uint(tag)) : QVariant(tagText)},
                                {QStringLiteral("fiscprops"), children}});
        return true;
    }
    if (nested)
        return fail(at, QStringLiteral("tag %1 is no structure: it takes a value, not a <fiscprops>").arg(tag));
    if (!hasValue)
        return fail(at, QStringLiteral("a <prop> without a value"));
    if (!known || takesNumberText(*property)) {
        // A tag that is no number or has no template, and numbers, go on as
        // written: the request's checks refuse what is outside the format
        // rather than have it cut into another tag or into range.
        list.append(QVariantMap{{QStringLiteral("tag"), known ? QVariant(uint(tag)) : QVariant(tagText)},
                                {QStringLiteral("value"), valueText}});
        return true;
    }
    property->setValueFromString(valueText);
    list.append(QVariantMap{{QStringLiteral("tag"), uint(tag)}, {QStringLiteral("value"), property->value()}});
    return true;
}

// The text of the document's first <sessionid>, for a request the reader
// refused before it came to it; empty when there is none to read.
QString sessionIdOf(QXmlStreamReader &reader)
{
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth == 2 && reader.name().compare(QLatin1String("sessionid"), Qt::CaseInsensitive) == 0) {
                const QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
                return reader.hasError() ? QString() : text;
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::DTD:
            return QString();
        default:
            break;
        }
    }
    return QString();
}

// The encoding a declaration after a UTF-8 byte-order mark names when it is
// another than UTF-8 (the reader refuses such a body); else an empty text.
QString markedEncodingContradicted(const QByteArray &body)
{
    static const QByteArray Mark("\xEF\xBB\xBF<?xml");
    if (!body.startsWith(Mark))
        return QString();
    const int end = body.indexOf("?>");
    const QByteArray declaration = body.mid(Mark.size(), end < 0 ? 200 : end - Mark.size());
    static const QRegularExpression Encoding(QStringLiteral("encoding\\s*=\\s*[\"']([^\"']{1,40})[\"']"));
    const QRegularExpressionMatch match = Encoding.match(QString::fromLatin1(declaration));
    if (!match.hasMatch())
        return QString();
    const QString name = match.captured(1);
    const bool utf8 = name.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0
                      || name.compare(QLatin1String("UTF8"), Qt::CaseInsensitive) == 0;
    return utf8 ? QString() : name;
}

// The encoding the body names of itself: its byte-order mark's, else the
// one its XML declaration names; an empty text when it names none.
QString ownEncoding(const QByteArray &body)
{
    if (body.startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("UTF-8");
    if (body.startsWith("\xFE\xFF"))
        return QStringLiteral("UTF-16BE");
    if (body.startsWith("\xFF\xFE"))
        return QStringLiteral("UTF-16LE");
    if (!body.startsWith("<?xml"))
        return QString();
    const int end = body.indexOf("?>");
    static const QRegularExpression Encoding(QStringLiteral("\\sencoding\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|)"));
    const QRegularExpressionMatch match = Encoding.match(QString::fromLatin1(body.left(end < 0 ? 200 : end)));
    if (!match.hasMatch())
        return QString();
    const QString name = match.captured(1) + match.captured(2);
    // A declaration that names its encoding badly still names one.
    return name.isEmpty() ? QStringLiteral("(none given)") : name.left(40);
}

// Whether a Content-Type charset and the body's own name are one encoding
// (US-ASCII is read as the UTF-8 it is part of).
bool sameEncoding(const QByteArray &charset, const QString &own)
{
    const auto unicode = [](QTextCodec *codec) { return codec && (codec->mibEnum() == 3 || codec->mibEnum() == 106); };
    QTextCodec *given = QTextCodec::codecForName(charset);
    QTextCodec *named = QTextCodec::codecForName(own.toLatin1());
    if (!given || !named)
        return charset == own.toLatin1().toLower();
    if (own.startsWith(QLatin1String("UTF-16"), Qt::CaseInsensitive) && charset == "utf-16")
        return true;
    return given->mibEnum() == named->mibEnum() || (unicode(given) && unicode(named));
}

} // namespace

bool XmlRequestProcessor::readRequest(const QByteArray &requestBody, QVariantMap &request, QString &fault,
                                      int &code, QByteArray &statusText)
{
    fault.clear();
    if (!bodyCodingReadable(code, statusText))
        return false;
    // A body that names no encoding of its own is read in the charset its
    // Content-Type names (UTF-8 when it names none); one that names its
    // own is read in that, as the document says of itself.
    const QByteArray charset = bodyCharset();
    const QString own = ownEncoding(requestBody);
    // Named twice and differently, the body could be read either way: the
    // texts of one reading would be recorded where the other was meant.
    if (!charset.isEmpty() && !own.isEmpty() && !sameEncoding(charset, own))
        return refuseMediaType(QStringLiteral("the body's encoding is named twice: charset \"%1\" in the "
                                              "Content-Type, \"%2\" in the document itself")
                                       .arg(QString::fromLatin1(charset.left(40)), own),
                               code, statusText);
    QString decoded;
    const bool byCharset = !charset.isEmpty() && charset != "utf-8" && charset != "utf8" && charset != "us-ascii"
                           && own.isEmpty();
    if (byCharset) {
        QTextCodec *codec = QTextCodec::codecForName(charset);
        if (!codec)
            return refuseMediaType(QStringLiteral("charset \"%1\" is none the server reads")
                                           .arg(QString::fromLatin1(charset.left(40))),
                                   code, statusText);
        QTextCodec::ConverterState state;
        decoded = codec->toUnicode(requestBody.constData(), requestBody.size(), &state);
        if (state.invalidChars > 0 || state.remainingChars > 0) {
            const QString detail = QStringLiteral("bytes that are not %1, the charset the Content-Type names")
                                           .arg(QString::fromLatin1(codec->name()));
            qWarning().noquote() << "XML request refused:" << detail;
            setErrorDetail(detail);
            code = 406;
            statusText = "Not Acceptable";
            return false;
        }
    }
    const auto makeReader = [&]() {
        return std::unique_ptr<QXmlStreamReader>(byCharset ? new QXmlStreamReader(decoded)
                                                           : new QXmlStreamReader(requestBody));
    };
    const std::unique_ptr<QXmlStreamReader> whole = makeReader();
    QXmlStreamReader &reader = *whole;
    QString instruction;
    if (nextStartElement(reader, instruction) && lowerName(reader) == DocumentKey) {
        RequestReader read(reader);
        QVariantMap document;
        if (read.readRoot(instruction))
            read.readDocument(document);
        // The rest of the input must be well-formed too, also after a fault:
        // input that is no XML document is refused as such.
        while (!reader.atEnd() && !reader.hasError()) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            if (token == QXmlStreamReader::DTD)
                reader.raiseError(QStringLiteral("a DOCTYPE is not accepted"));
            else if (token == QXmlStreamReader::ProcessingInstruction)
                read.refuse(QStringLiteral("<?%1?>").arg(reader.processingInstructionTarget().toString().left(40)),
                            QStringLiteral("a processing instruction is not read: a request carries none"));
        }
        if (!reader.hasError()) {
            fault = read.fault();
            if (!fault.isEmpty()) {
                // Refused by the register with 19 and the fault, as a JSON
                // or protocol-2 reader refusal is: answered and kept for the
                // sessionId, also when the fault stands before it.
                qWarning().noquote() << "XML request refused:" << fault;
                setErrorDetail(fault);
                const QString sessionId = sessionIdOf(*makeReader());
                if (!document.contains(QStringLiteral("sessionId")) && !sessionId.isEmpty())
                    document.insert(QStringLiteral("sessionId"), sessionId);
            }
            request = QVariantMap{{DocumentKey, document}};
            if (!fault.isEmpty())
                RequestValidator::markRefused(request, fault);
            return true;
        }
    } else if (!reader.hasError()) {
        reader.raiseError(QStringLiteral("the root element is not \"document\""));
    }
    QString detail = QStringLiteral("%1 (line %2, column %3)")
                         .arg(reader.errorString())
                         .arg(reader.lineNumber())
                         .arg(reader.columnNumber());
    const QString named = markedEncodingContradicted(requestBody);
    if (!named.isEmpty())
        detail = QStringLiteral("a UTF-8 byte-order mark stands before a declaration of encoding \"%1\": "
                                "the body's encoding is named twice (%2)")
                         .arg(named, detail);
    qWarning() << "XML request refused:" << detail;
    setErrorDetail(detail);
    code = 406;
    statusText = "Not Acceptable";
    return false;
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
    QString fault;
    if (!readRequest(requestBody, request, fault, code, statusText)) {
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
    QString fault;
    if (!readRequest(requestBody, request, fault, code, statusText)) {
        body = "406 Not Acceptable";
        return code;
    }
    const QVariantMap answer = processFiscalization(request, code, statusText);
    return formatAnswer(code, answer, DocumentKey, prepareXmlAnswer, body);
}
