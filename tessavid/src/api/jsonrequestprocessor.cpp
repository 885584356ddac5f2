#include "jsonrequestprocessor.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString DocumentKey = QStringLiteral("document");

// The tag of a protocol-2 member name: the name without its first character,
// read as an unsigned 32-bit decimal number; 0 when it is none.
quint32 tagOfName(const QString &name)
{
    const QString digits = name.mid(1);
    if (digits.isEmpty())
        return 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    bool ok = false;
    const quint32 tag = digits.toUInt(&ok, 10);
    return ok ? tag : 0;
}

QVariantMap propertyMap(quint32 tag, const QVariant &value)
{
    if (value.type() == QVariant::Map)
        return {{QStringLiteral("tag"), tag},
                {QStringLiteral("fiscprops"), JsonRequestProcessor::propertiesFromMap(value.toMap())}};
    return {{QStringLiteral("tag"), tag}, {QStringLiteral("value"), value}};
}

} // namespace

JsonRequestProcessor::JsonRequestProcessor(QObject *parent) : BaseRequestProcessor(parent) {}

JsonRequestProcessor::JsonRequestProcessor(const LoginData &loginData, QObject *parent)
    : BaseRequestProcessor(loginData, parent)
{
}

JsonRequestProcessor::~JsonRequestProcessor() = default;

QByteArray JsonRequestProcessor::envelope(const QString &key, const QVariantMap &answer)
{
    const QVariantMap whole{
        {key, answer}, {QStringLiteral("protocol"), 1}, {QStringLiteral("version"), QStringLiteral("1.0")}};
    return QJsonDocument(QJsonObject::fromVariantMap(whole)).toJson(QJsonDocument::Compact);
}

QVariantList JsonRequestProcessor::propertiesFromMap(const QVariantMap &members)
{
    QVariantList list;
    for (auto it = members.cbegin(); it != members.cend(); ++it)
        list.append(propertyMap(tagOfName(it.key()), it.value()));
    return list;
}

QVariantMap JsonRequestProcessor::convertProtocol2(const QVariantMap &request)
{
    QVariantMap document = request.value(DocumentKey).toMap();
    QVariantMap data = document.value(QStringLiteral("data")).toMap();
    const QVariantMap bso = data.take(QStringLiteral("bso")).toMap();
    QVariantList properties;
    for (auto it = bso.cbegin(); it != bso.cend(); ++it) {
        if (it.key().toLower() == QLatin1String("p1059")) {
            const QVariantList items = it.value().type() == QVariant::List ? it.value().toList() : QVariantList();
            for (const QVariant &item : items)
                properties.append(QVariantMap{{QStringLiteral("tag"), 1059},
                                              {QStringLiteral("fiscprops"), propertiesFromMap(item.toMap())}});
        } else {
            properties.append(propertyMap(tagOfName(it.key()), it.value()));
        }
    }
    data.insert(QStringLiteral("fiscprops"), properties);
    document.insert(QStringLiteral("data"), data);
    return {{DocumentKey, document}};
}

// The protocol a request names: a whole JSON number, or a text of decimal
// digits; -1 for anything else.
static int protocolNumber(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong() >= 0 && value.toLongLong() <= 255 ? value.toInt() : -1;
    case QMetaType::Double: {
        const double d = value.toDouble();
        return d >= 0 && d <= 255 && d == double(int(d)) ? int(d) : -1;
    }
    case QMetaType::QString: {
        const QString text = value.toString();
        bool digits = !text.isEmpty() && text.size() <= 3;
        for (const QChar c : text)
            digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        return digits ? text.toInt() : -1;
    }
    default:
        return -1;
    }
}

bool JsonRequestProcessor::readRequest(const QByteArray &requestBody, QVariantMap &request, int &code,
                                       QByteArray &statusText)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(requestBody, &error);
    if (error.error != QJsonParseError::NoError) {
        const QString detail = QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset);
        qWarning().noquote() << "JSON request refused:" << detail;
        setErrorDetail(detail);
        code = 406;
        statusText = "Not Acceptable";
        return false;
    }
    request = document.object().toVariantMap();
    const auto protocol = request.constFind(QStringLiteral("protocol"));
    if (protocol != request.constEnd()) {
        // JSON serves the native form (1) and protocol 2; any other number,
        // or a value that is no whole number, is refused rather than taken
        // for one of them.
        const int number = protocolNumber(protocol.value());
        if (number == 2) {
            request = convertProtocol2(request);
        } else if (number != 1) {
            const QString detail = QStringLiteral("protocol \"%1\" is not served in JSON")
                                           .arg(protocol.value().toString());
            qWarning().noquote() << "JSON request refused:" << detail;
            setErrorDetail(detail);
            code = 406;
            statusText = "Not Acceptable";
            return false;
        }
    }
    return true;
}

int JsonRequestProcessor::getFsStatus(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processFsStatus, QStringLiteral("fsStatus"), envelope, body, statusText);
}

int JsonRequestProcessor::getCashboxStatus(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCashboxStatus, QStringLiteral("cashboxStatus"),
                      envelope, body, statusText);
}

int JsonRequestProcessor::getCashboxVersion(QByteArray &body, QByteArray &statusText)
{
    int code = 0;
    const QVariantMap answer = versionMap(processCashboxStatus(code, statusText));
    return formatAnswer(code, answer, QStringLiteral("cashboxVersion"), envelope, body);
}

int JsonRequestProcessor::getFiscalDoc(int number, bool resend, QByteArray &body, QByteArray &statusText)
{
    int code = 0;
    const QVariantMap answer = processFiscalDoc(number, resend, code, statusText);
    return formatAnswer(code, answer, DocumentKey, envelope, body);
}

int JsonRequestProcessor::postFiscalCheck(bool cache2ass, const QByteArray &requestBody, QByteArray &body,
                                          QByteArray &statusText)
{
    body.clear();
    int code = 0;
    QVariantMap request;
    if (!readRequest(requestBody, request, code, statusText))
        return code;
    const QVariantMap answer = processFiscalCheck(cache2ass, request, code, statusText);
    return formatAnswer(code, answer, DocumentKey, envelope, body);
}

int JsonRequestProcessor::getTestFiscalCheck(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processTestFiscalCheck, DocumentKey, envelope, body, statusText);
}

int JsonRequestProcessor::getCycleOpen(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCycleOpen, DocumentKey, envelope, body, statusText);
}

int JsonRequestProcessor::getCycleClose(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCycleClose, DocumentKey, envelope, body, statusText);
}

int JsonRequestProcessor::getCloseFs(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCloseFs, DocumentKey, envelope, body, statusText);
}

int JsonRequestProcessor::getXReport(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processXReport, DocumentKey, envelope, body, statusText);
}

int JsonRequestProcessor::getCalcReport(QByteArray &body, QByteArray &statusText)
{
    return formatWork(&BaseRequestProcessor::processCalcReport, DocumentKey, envelope, body, statusText);
}

int JsonRequestProcessor::postFiscalization(const QByteArray &requestBody, QByteArray &body, QByteArray &statusText)
{
    body.clear();
    int code = 0;
    QVariantMap request;
    if (!readRequest(requestBody, request, code, statusText))
        return code;
    const QVariantMap answer = processFiscalization(request, code, statusText);
    return formatAnswer(code, answer, DocumentKey, envelope, body);
}
