#include "jsonrequestprocessor.h"

#include "processing/requestvalidator.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

const QString DocumentKey = QStringLiteral("document");

// The tag of a protocol-2 member name: "p" (or "P") and the tag number in
// decimal digits, at most 65535; false for any other name.
bool tagOfName(const QString &name, quint16 &tag)
{
    if (name.size() < 2 || name.size() > 6 || (name.at(0) != QLatin1Char('p') && name.at(0) != QLatin1Char('P')))
        return false;
    for (int i = 1; i < name.size(); ++i)
        if (name.at(i) < QLatin1Char('0') || name.at(i) > QLatin1Char('9'))
            return false;
    const uint number = name.midRef(1).toUInt();
    if (number > 0xFFFF)
        return false;
    tag = quint16(number);
    return true;
}

QString quoted(const QString &name)
{
    return QLatin1Char('"') + name.left(40) + QLatin1Char('"');
}

// Reads the body once more with RapidJSON, whose reader reports every key
// of an object (Qt's keeps the last of two equal keys, unseen) and names
// the first key that stands twice in one object, with its place.
class RepeatedKeys : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RepeatedKeys>
{
public:
    QString found;

    bool Default() { return value(); }
    bool String(const char *, rapidjson::SizeType, bool) { return value(); }
    bool RawNumber(const char *, rapidjson::SizeType, bool) { return value(); }
    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        Level &level = m_levels.back();
        level.key.assign(text, length);
        if (!level.keys.insert(level.key).second) {
            const QString key = QString::fromUtf8(text, int(length));
            found = QStringLiteral("key %1 stands twice in %2").arg(quoted(key), place(level.path));
            return false;
        }
        return true;
    }

private:
    struct Level
    {
        bool object = false;
        QString path;
        std::unordered_set<std::string> keys;
        std::string key;
        int index = 0;
    };

    static QString place(const QString &path) { return path.isEmpty() ? QStringLiteral("the body") : path; }

    // The place of the value that begins now at the current level.
    QString childPath() const
    {
        if (m_levels.empty())
            return QString();
        const Level &level = m_levels.back();
        if (!level.object)
            return QStringLiteral("%1[%2]").arg(level.path).arg(level.index);
        const QString key = QString::fromStdString(level.key);
        return level.path.isEmpty() ? key : level.path + QLatin1Char('.') + key;
    }

    bool value()
    {
        if (!m_levels.empty() && !m_levels.back().object)
            ++m_levels.back().index;
        return true;
    }

    bool open(bool object)
    {
        Level level;
        level.object = object;
        level.path = childPath();
        m_levels.push_back(std::move(level));
        return true;
    }

    bool close()
    {
        m_levels.pop_back();
        return value();
    }

    std::vector<Level> m_levels;
};

// The first repeated key of the body, or an empty text; `error` is set when
// RapidJSON cannot read the body at all.
QString repeatedKey(const QByteArray &body, QString &error)
{
    RepeatedKeys handler;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(body.constData(), size_t(body.size()));
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag
                     | rapidjson::kParseValidateEncodingFlag>(stream, handler);
    if (!handler.found.isEmpty())
        return handler.found;
    if (result.IsError())
        error = QStringLiteral("%1 at offset %2")
                        .arg(QString::fromUtf8(rapidjson::GetParseError_En(result.Code())))
                        .arg(result.Offset());
    return QString();
}

// Protocol 2 as a request tree: one entry for every member, nothing folded,
// dropped or guessed. The first member that has no one-to-one entry is
// kept in `refusal`.
class Protocol2Tree
{
public:
    QString refusal;

    void refuse(const QString &rule)
    {
        if (refusal.isEmpty())
            refusal = rule;
    }

    QVariantMap entry(quint16 tag, const QVariant &value, const QString &path)
    {
        if (value.userType() == QMetaType::QVariantMap)
            return {{QStringLiteral("tag"), tag}, {QStringLiteral("fiscprops"), entries(value.toMap(), path, false)}};
        return {{QStringLiteral("tag"), tag}, {QStringLiteral("value"), value}};
    }

    // The entries of one level of members; `top` is "bso" itself, where
    // "p1059" lists the items.
    QVariantList entries(const QVariantMap &members, const QString &path, bool top)
    {
        QVariantList list;
        QHash<quint16, QString> names;
        for (auto it = members.cbegin(); it != members.cend(); ++it) {
            const QString where = path + QLatin1Char('.') + it.key().left(40);
            quint16 tag = 0;
            if (!tagOfName(it.key(), tag)) {
                refuse(QStringLiteral("member %1 of %2 names no requisite (\"p\" and the tag number)")
                               .arg(quoted(it.key()), path));
                continue;
            }
            if (names.contains(tag)) {
                refuse(QStringLiteral("members %1 and %2 of %3 name one requisite, %4")
                               .arg(quoted(names.value(tag)), quoted(it.key()), path)
                               .arg(tag));
                continue;
            }
            names.insert(tag, it.key());
            if (top && tag == 1059) {
                if (it.value().userType() != QMetaType::QVariantList) {
                    refuse(QStringLiteral("%1 must be a list of item objects").arg(where));
                    continue;
                }
                const QVariantList items = it.value().toList();
                for (int i = 0; i < items.size(); ++i) {
                    const QString item = QStringLiteral("%1[%2]").arg(where).arg(i);
                    if (items.at(i).userType() != QMetaType::QVariantMap) {
                        refuse(QStringLiteral("%1 is no item object").arg(item));
                        continue;
                    }
                    list.append(QVariantMap{{QStringLiteral("tag"), 1059},
                                            {QStringLiteral("fiscprops"), entries(items.at(i).toMap(), item, false)}});
                }
                continue;
            }
            list.append(entry(tag, it.value(), where));
        }
        return list;
    }
};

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

QVariantList JsonRequestProcessor::propertiesFromMap(const QVariantMap &members, QString &refusal)
{
    Protocol2Tree tree;
    const QVariantList list = tree.entries(members, QStringLiteral("document.data.bso"), false);
    refusal = tree.refusal;
    return list;
}

QVariantMap JsonRequestProcessor::convertProtocol2(const QVariantMap &request)
{
    Protocol2Tree tree;
    const QVariant documentValue = request.value(DocumentKey);
    if (documentValue.isValid() && documentValue.userType() != QMetaType::QVariantMap)
        tree.refuse(QStringLiteral("\"document\" must be an object"));
    QVariantMap document = documentValue.toMap();
    const QVariant dataValue = document.value(QStringLiteral("data"));
    if (dataValue.isValid() && dataValue.userType() != QMetaType::QVariantMap)
        tree.refuse(QStringLiteral("document.data must be an object"));
    QVariantMap data = dataValue.toMap();
    const QVariant bso = data.take(QStringLiteral("bso"));
    if (data.contains(QStringLiteral("fiscprops")))
        tree.refuse(bso.isValid() ? QStringLiteral("document.data holds both \"bso\" and \"fiscprops\"")
                                  : QStringLiteral("protocol 2 carries the requisites in document.data.bso, "
                                                   "not in \"fiscprops\""));
    if (bso.isValid() && bso.userType() != QMetaType::QVariantMap)
        tree.refuse(QStringLiteral("document.data.bso must be an object"));
    const QVariantList properties = tree.entries(bso.toMap(), QStringLiteral("document.data.bso"), true);
    data.insert(QStringLiteral("fiscprops"), properties);
    document.insert(QStringLiteral("data"), data);
    QVariantMap converted{{DocumentKey, document}};
    if (!tree.refusal.isEmpty())
        RequestValidator::markRefused(converted, tree.refusal);
    return converted;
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
    // Qt's reader keeps the last of two equal keys; RapidJSON's names them.
    QString unread;
    const QString repeated = repeatedKey(requestBody, unread);
    if (!unread.isEmpty()) {
        qWarning().noquote() << "JSON request refused:" << unread;
        setErrorDetail(unread);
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
    if (!repeated.isEmpty())
        RequestValidator::markRefused(request, repeated);
    markEmpty(request);
    return true;
}

void JsonRequestProcessor::markEmpty(QVariantMap &request)
{
    const QVariant document = request.value(DocumentKey);
    const QVariant data = document.toMap().value(QStringLiteral("data"));
    if (document.userType() != QMetaType::QVariantMap)
        RequestValidator::markRefused(request, document.isValid()
                                                   ? QStringLiteral("\"document\" must be an object")
                                                   : QStringLiteral("an empty request: no \"document\""));
    else if (data.userType() != QMetaType::QVariantMap)
        RequestValidator::markRefused(request, data.isValid()
                                                   ? QStringLiteral("document.data must be an object")
                                                   : QStringLiteral("an empty request: no document.data"));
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
