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

    // The native request of a protocol-2 request: "document"."data"."bso"
    // becomes "document"."data"."fiscprops"; other top-level members go.
    static QVariantMap convertProtocol2(const QVariantMap &request);
    // The property maps of one level of protocol-2 property members.
    static QVariantList propertiesFromMap(const QVariantMap &members);

    // The compact envelope of an answer.
    static QByteArray envelope(const QString &key, const QVariantMap &answer);

    // Reads a POST body into the request map; false (with 406 set) when the
    // body is no JSON or names protocol 3.
    bool readRequest(const QByteArray &requestBody, QVariantMap &request, int &code, QByteArray &statusText);
};
