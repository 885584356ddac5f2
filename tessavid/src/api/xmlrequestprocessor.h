#pragma once

#include "baserequestprocessor.h"

class QXmlStreamReader;
class QXmlStreamWriter;

// The XML front end: reads receipt and fiscalisation bodies (root
// "document") into request maps and answers with an XML document whose root
// carries version "1.0" and protocol "3".
//
// Reading is strict: a DOCTYPE, a document that is not well-formed or ends
// early, and fiscprops nested deeper than MaxFiscpropsDepth are refused with
// 406 before anything is posted; no entity is ever resolved. A well-formed
// document that cannot be read one to one into the request tree (an unknown
// element or attribute, a member repeated, a prop without tag or value, a
// structure with a value or without entries, a text line or barcode, a
// namespace declaration or processing instruction) is refused with result
// 19 naming the element: the tree is marked refused (as the JSON reader
// marks it) and the register answers it, kept for the sessionId.
class XmlRequestProcessor : public BaseRequestProcessor
{
    Q_OBJECT
    Q_DISABLE_COPY(XmlRequestProcessor)
public:
    explicit XmlRequestProcessor(QObject *parent = nullptr);
    XmlRequestProcessor(const LoginData &loginData, QObject *parent = nullptr);
    ~XmlRequestProcessor() override;

    int getFsStatus(QByteArray &body, QByteArray &statusText) override;
    int getCashboxStatus(QByteArray &body, QByteArray &statusText) override;
    int getCashboxVersion(QByteArray &body, QByteArray &statusText) override;
    int getFiscalDoc(int number, bool resend, QByteArray &body, QByteArray &statusText) override;
    int postFiscalCheck(bool cache2ass, const QByteArray &requestBody, QByteArray &body,
                        QByteArray &statusText) override;
    int getTestFiscalCheck(QByteArray &body, QByteArray &statusText) override;
    int getCycleOpen(QByteArray &body, QByteArray &statusText) override;
    int getCycleClose(QByteArray &body, QByteArray &statusText) override;
    int getCloseFs(QByteArray &body, QByteArray &statusText) override;
    int getXReport(QByteArray &body, QByteArray &statusText) override;
    int getCalcReport(QByteArray &body, QByteArray &statusText) override;
    int postFiscalization(const QByteArray &requestBody, QByteArray &body, QByteArray &statusText) override;

    static constexpr int MaxFiscpropsDepth = 16;

    // The whole answer document, UTF-8. Keys that are no XML names are
    // written as XmlRequestProcessor::xmlName gives them; characters that
    // XML 1.0 forbids become U+FFFD.
    static QByteArray prepareXmlAnswer(const QString &root, const QVariantMap &answer);

    // A valid element name for a map key: every character that may not
    // stand in a name becomes "_", and "_" goes in front when the first
    // character may not begin one (so "1008" gives "_1008", "" gives "_").
    static QString xmlName(const QString &key);
    // The text with every character XML 1.0 forbids replaced by U+FFFD.
    static QString xmlText(const QString &text);

    // Reads a POST body into the request map; false (with 406 set) when the
    // body is no acceptable XML document. True otherwise, with `fault`
    // naming what the request tree cannot hold (empty when it holds it all;
    // else the tree is marked refused with it).
    bool readRequest(const QByteArray &requestBody, QVariantMap &request, QString &fault, int &code,
                     QByteArray &statusText);

private:

    static void writeXmlValue(const QString &name, const QVariant &value, QXmlStreamWriter &writer);
    static void writeXmlMap(const QString &name, const QVariantMap &map, QXmlStreamWriter &writer);
    static void writeXmlList(const QString &name, const QVariantList &list, QXmlStreamWriter &writer);
    static void writeXmlProp(const QString &name, const QVariant &item, QXmlStreamWriter &writer);
};
