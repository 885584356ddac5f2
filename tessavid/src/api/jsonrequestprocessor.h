#pragma once

#include "baserequestprocessor.h"

// The JSON front end: reads receipt and fiscalisation bodies (native form or
// protocol 2) into request maps and answers with the compact envelope
// {"<key>": answer, "protocol": 1, "version": "1.0"}.
class JsonRequestProcessor : public BaseRequestProcessor
{
    Q_OBJECT
    Q_DISABLE_COPY(JsonRequestProcessor)
public:
    explicit JsonRequestProcessor(QObject *parent = nullptr);
    JsonRequestProcessor(const LoginData &loginData, QObject *parent = nullptr);
    ~JsonRequestProcessor() override;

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

    // The request tree of a protocol-2 request: "document"."data"."bso"
    // becomes "document"."data"."fiscprops", one entry per member ("p" and
    // the tag number; "p1059" the list of items); other top-level members
    // go. What has no one-to-one entry (a member of another name, two
    // members of one tag, "p1059" not a list of objects, "bso" not an
    // object or beside "fiscprops") marks the tree refused.
    static QVariantMap convertProtocol2(const QVariantMap &request);
    // The entries of one level of protocol-2 members; `refusal` names the
    // first member without one.
    static QVariantList propertiesFromMap(const QVariantMap &members, QString &refusal);

    // The compact envelope of an answer.
    static QByteArray envelope(const QString &key, const QVariantMap &answer);

    // Reads a POST body into the request tree; false (with 406 set) when the
    // body is no JSON or names a protocol JSON does not serve. A body the
    // tree cannot hold one to one (a key twice in an object, no document
    // or no data) gives a tree marked refused, which the register answers
    // with 19 naming the place.
    bool readRequest(const QByteArray &requestBody, QVariantMap &request, int &code, QByteArray &statusText);

private:
    // Marks a request without a "document" object holding a "data" object.
    static void markEmpty(QVariantMap &request);
};
