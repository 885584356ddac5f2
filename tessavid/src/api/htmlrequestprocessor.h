/*
 * Declares a request processor that adds no state to its base class and replaces the operations
 * with a shared refusal. A caller working through the base class's virtual methods needs no
 * special case for it.
 */
#pragma once

#include "baserequestprocessor.h"

// The front end of paths with neither ".json" nor ".xml": every operation
// answers 501 "Not supported".
class HtmlRequestProcessor : public BaseRequestProcessor
{
    Q_OBJECT
    Q_DISABLE_COPY(HtmlRequestProcessor)
public:
    explicit HtmlRequestProcessor(QObject *parent = nullptr);
    HtmlRequestProcessor(const LoginData &loginData, QObject *parent = nullptr);
    ~HtmlRequestProcessor() override;

    // As in the other operations, body and statusText are outputs that the call overwrites, and
    // the HTTP status code is returned.
    int getFsStatus(QByteArray &body, QByteArray &statusText) override;
    int getCashboxStatus(QByteArray &body, QByteArray &statusText) override;
    int getCashboxVersion(QByteArray &body, QByteArray &statusText) override;
    int getFiscalDoc(int number, bool resend, QByteArray &body, QByteArray &statusText) override;
    // Ignores cache2ass and stores nothing, so a repeated request gets the same refusal again.
    int postFiscalCheck(bool cache2ass, const QByteArray &requestBody, QByteArray &body,
                        QByteArray &statusText) override;
    int getTestFiscalCheck(QByteArray &body, QByteArray &statusText) override;
    int getCycleOpen(QByteArray &body, QByteArray &statusText) override;
    int getCycleClose(QByteArray &body, QByteArray &statusText) override;
    int getCloseFs(QByteArray &body, QByteArray &statusText) override;
    int getXReport(QByteArray &body, QByteArray &statusText) override;
    int getCalcReport(QByteArray &body, QByteArray &statusText) override;
    int postFiscalization(const QByteArray &requestBody, QByteArray &body, QByteArray &statusText) override;

private:
    // Static because it needs no object state; code and text are set here once, which keeps the
    // operations' answers identical.
    static int notSupported(QByteArray &body, QByteArray &statusText);
};
