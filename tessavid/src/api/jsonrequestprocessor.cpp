#include "jsonrequestprocessor.h"

#include "processing/requestvalidator.h"
#include "requestform.h"
#include "requestvalue.h"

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

// The tag of a protocol-2 member name: "p" (or "P") and the tag number as
// every form writes a tag in a text (decimal digits, leading zeros
// allowed, at most 65535); false for any other name.
bool tagOfName(const QString &name, quint16 &tag)
{
    if (name.size() < 2 || (name.at(0) != QLatin1Char('p') && name.at(0) != QLatin1Char('P')))
        return false;
    return pellan::requestTag(name.mid(1), &tag);
}

QString quoted(const QString &name)
{
    return QLatin1Char('"') + name.left(40) + QLatin1Char('"');
}

// Reads the body with RapidJSON, whose reader reports every key of an
// object (Qt's keeps the last of two equal keys, unseen), and names the
// first key that stands twice in one object, with its place; the whole body
// is read, so that a body that is no JSON is told as such.
class RepeatedKeys : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RepeatedKeys>
{
public:
    // Qt's reader refuses deeper nesting; the scan stops there, keeping
    // nothing for the levels it does not read.
    static constexpr size_t MaxDepth = 1024;

    QString found;
    bool tooDeep = false;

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
        if (!level.keys.insert(level.key).second && found.isEmpty()) {
            const QString key = QString::fromUtf8(text, int(length));
            found = QStringLiteral("key %1 stands twice in %2").arg(quoted(key), place(level.path));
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
        if (m_levels.size() >= MaxDepth) {
            tooDeep = true;
            return false;
        }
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

constexpr unsigned ReadFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// The text of a RapidJSON failure, as Qt's reader words its own.
QString parseError(const rapidjson::ParseResult &result)
{
    return QStringLiteral("%1 at offset %2")
        .arg(QString::fromUtf8(rapidjson::GetParseError_En(result.Code())))
        .arg(result.Offset());
}

// The first repeated key of the body, or an empty text; `error` is set when
// RapidJSON cannot read the body.
QString repeatedKey(const QByteArray &body, QString &error)
{
    RepeatedKeys handler;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(body.constData(), size_t(body.size()));
    const rapidjson::ParseResult result = reader.Parse<ReadFlags>(stream, handler);
    if (handler.tooDeep)
        error = QStringLiteral("too deeply nested document");
    else if (result.IsError())
        error = parseError(result);
    return handler.found;
}

// The request tree of a body, read by RapidJSON (Qt's reader reads every
// number through a double, so that 9999.999999999999999 would become 10000
// and two numbers beyond 2^53 one number). Of a key that stands twice the
// last value is kept (the tree is refused anyway; Qt 5.15's own reader would
// lose the memory of an earlier object or list). A number is read from its
// text: one written as digits (an optional minus) that fits 64 bits is an
// integer; any other (a point, an exponent, more digits than 64 bits hold)
// stays its text in a QByteArray, which no reading of a whole number takes
// and no text reading takes either (see RequestForm). null is a null pointer.
class TreeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeReader>
{
public:
    // Qt's reader refuses deeper nesting.
    static constexpr int MaxDepth = 1024;

    QVariant root;
    bool tooDeep = false;

    bool Null() { return add(QVariant::fromValue(nullptr)); }
    bool Bool(bool value) { return add(value); }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        return add(QString::fromUtf8(text, int(length)));
    }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        const QByteArray number(text, int(length));
        if (!number.contains('.') && !number.contains('e') && !number.contains('E')) {
            bool ok = false;
            const qlonglong whole = number.toLongLong(&ok, 10);
            if (ok)
                return add(whole);
        }
        return add(number);
    }
    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        m_levels.back().key = QString::fromUtf8(text, int(length));
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    struct Level
    {
        bool object = false;
        QVariantMap map;
        QVariantList list;
        QString key;
    };

    bool open(bool object)
    {
        if (m_levels.size() >= size_t(MaxDepth)) {
            tooDeep = true;
            return false;
        }
        m_levels.emplace_back();
        m_levels.back().object = object;
        return true;
    }

    bool close()
    {
        Level level = std::move(m_levels.back());
        m_levels.pop_back();
        return add(level.object ? QVariant(level.map) : QVariant(level.list));
    }

    bool add(const QVariant &value)
    {
        if (m_levels.empty())
            root = value;
        else if (m_levels.back().object)
            m_levels.back().map.insert(m_levels.back().key, value);
        else
            m_levels.back().list.append(value);
        return true;
    }

    std::vector<Level> m_levels;
};

// The top-level members of a body read by RapidJSON (a list gives none, as
// with Qt's reader); false with `error` when it cannot be read.
bool readTree(const QByteArray &body, QVariantMap &request, QString &error)
{
    TreeReader handler;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(body.constData(), size_t(body.size()));
    const rapidjson::ParseResult result = reader.Parse<ReadFlags>(stream, handler);
    if (handler.tooDeep) {
        error = QStringLiteral("too deeply nested document");
        return false;
    }
    if (result.IsError()) {
        error = parseError(result);
        return false;
    }
    request = handler.root.toMap();
    return true;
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
        // null is as left out: the entry has no value (and is refused so).
        if (value.userType() == QMetaType::Nullptr)
            return {{QStringLiteral("tag"), tag}};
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

// The protocol a request names: a whole number as every number of a request
// is read (digits, as a number or a text: "01" is 1); -1 for anything else.
static int protocolNumber(const QVariant &value)
{
    qint64 number = 0;
    if (!pellan::requestWholeNumber(value, &number))
        return -1;
    return number >= 0 && number <= 255 ? int(number) : -1;
}

bool JsonRequestProcessor::readRequest(const QByteArray &requestBody, QVariantMap &request, int &code,
                                       QByteArray &statusText)
{
    // JSON is read as UTF-8 (as it travels between systems); a body named of
    // another charset, or coded (gzip), is refused naming it rather than
    // read by a guess.
    if (!bodyCodingReadable(code, statusText))
        return false;
    const QByteArray charset = bodyCharset();
    if (!charset.isEmpty() && charset != "utf-8" && charset != "utf8" && charset != "us-ascii")
        return refuseMediaType(QStringLiteral("charset \"%1\" is not read: JSON is read as UTF-8")
                                       .arg(QString::fromLatin1(charset.left(40))),
                               code, statusText);
    const auto unreadable = [&](const QString &detail) {
        qWarning().noquote() << "JSON request refused:" << detail;
        setErrorDetail(detail);
        code = 406;
        statusText = "Not Acceptable";
        return false;
    };
    // A UTF-8 byte-order mark in front of the text (as editors and tills on
    // Windows write it) is no part of the JSON and is skipped; any other
    // byte before the JSON is the reader's to refuse.
    static const QByteArray ByteOrderMark("\xEF\xBB\xBF");
    const QByteArray body = requestBody.startsWith(ByteOrderMark) ? requestBody.mid(ByteOrderMark.size()) : requestBody;
    // RapidJSON first: it names a key that stands twice in one object, which
    // Qt's reader folds into the last value unseen. Such a body is not given
    // to Qt's reader (see TreeReader), and the tree is refused. Any other
    // body must be taken by both readers; the tree is RapidJSON's, which
    // keeps every number as written.
    QString unread;
    const QString repeated = repeatedKey(body, unread);
    if (repeated.isEmpty()) {
        QJsonParseError error;
        QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError)
            return unreadable(QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset));
    }
    if (!unread.isEmpty() || !readTree(body, request, unread))
        return unreadable(unread);
    // The protocol, its member's name matched without regard to case as
    // every name of the request is.
    int number = 1;
    for (auto it = request.cbegin(); it != request.cend(); ++it) {
        // null is as left out (protocol 1), as for every member.
        if (RequestForm::memberName(RequestForm::Level::Envelope, it.key()) != QLatin1String("protocol")
            || it.value().userType() == QMetaType::Nullptr)
            continue;
        // JSON serves the native form (1) and protocol 2; any other number,
        // or a value that is no whole number, is refused rather than taken
        // for one of them.
        number = protocolNumber(it.value());
        if (number != 1 && number != 2)
            return unreadable(QStringLiteral("protocol %1 is not served in JSON")
                                      .arg(RequestValidator::spelling(it.value())));
    }
    // Every member by the request tree's name, or the tree is refused.
    QString refusal;
    RequestForm::normaliseMembers(request, number == 2, refusal);
    // The protocol as read ("01" is 1), so that the request's meaning, its
    // replay digest included, does not depend on how it was spelt.
    if (request.contains(QStringLiteral("protocol")))
        request.insert(QStringLiteral("protocol"), number);
    if (number == 2)
        request = convertProtocol2(request);
    RequestForm::normaliseEntries(request, refusal);
    if (!repeated.isEmpty())
        RequestValidator::markRefused(request, repeated);
    if (!refusal.isEmpty())
        RequestValidator::markRefused(request, refusal);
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
