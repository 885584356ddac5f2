/*
 * Gives one fixed refusal for the whole set of fiscal operations. The overrides pass their two
 * output parameters to notSupported and return its code, so none of them calls the base class's
 * process methods, starts a task or depends on an earlier call.
 */
#include "htmlrequestprocessor.h"

HtmlRequestProcessor::HtmlRequestProcessor(QObject *parent) : BaseRequestProcessor(parent) {}

// The login data are only handed to the base class; no override here looks at them before
// refusing.
HtmlRequestProcessor::HtmlRequestProcessor(const LoginData &loginData, QObject *parent)
    : BaseRequestProcessor(loginData, parent)
{
}

HtmlRequestProcessor::~HtmlRequestProcessor() = default;

// Empties body so that content left in the caller's buffer does not go out with the refusal. The
// return value is the HTTP status code and statusText its reason.
int HtmlRequestProcessor::notSupported(QByteArray &body, QByteArray &statusText)
{
    body.clear();
    statusText = "Not supported";
    return 501;
}

int HtmlRequestProcessor::getFsStatus(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getCashboxStatus(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getCashboxVersion(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

// Number and resend are unnamed because they have no effect.
int HtmlRequestProcessor::getFiscalDoc(int, bool, QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

// The request body is not parsed, so malformed JSON also gets 501 here, where JsonRequestProcessor
// answers 406.
int HtmlRequestProcessor::postFiscalCheck(bool, const QByteArray &, QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getTestFiscalCheck(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getCycleOpen(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getCycleClose(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getCloseFs(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getXReport(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::getCalcReport(QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}

int HtmlRequestProcessor::postFiscalization(const QByteArray &, QByteArray &body, QByteArray &statusText)
{
    return notSupported(body, statusText);
}
