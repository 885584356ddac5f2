#pragma once

#include "api/checkedtaskrun.h"
#include "records/logindata.h"

#include <QByteArray>
#include <QObject>
#include <QVariantMap>

class FiscTask;
class FiscTaskResult;

// The format-free core of the fiscal HTTP API's front ends. The router makes
// one processor per request with the request's login data and calls one
// format operation; the JSON, XML and HTML front ends implement the format
// operations, which call the work operations here: complete and check the
// login data against the profiles, build the register task, post it to the
// register's queue, wait for the result and map the outcome to an HTTP
// status code and text.
//
// Format operations return the HTTP status code and fill the body (sent only
// for 200) and the status text. Work operations return the answer map (empty
// on failure) and fill the code and text.
class BaseRequestProcessor : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(BaseRequestProcessor)
public:
    explicit BaseRequestProcessor(QObject *parent = nullptr);
    BaseRequestProcessor(const LoginData &loginData, QObject *parent = nullptr);
    ~BaseRequestProcessor() override;

    LoginData loginData() const;

    // Format operations.
    virtual int getFsStatus(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getCashboxStatus(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getCashboxVersion(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getFiscalDoc(int number, bool resend, QByteArray &body, QByteArray &statusText) = 0;
    virtual int postFiscalCheck(bool cache2ass, const QByteArray &requestBody, QByteArray &body,
                                QByteArray &statusText) = 0;
    virtual int getTestFiscalCheck(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getCycleOpen(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getCycleClose(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getCloseFs(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getXReport(QByteArray &body, QByteArray &statusText) = 0;
    virtual int getCalcReport(QByteArray &body, QByteArray &statusText) = 0;
    virtual int postFiscalization(const QByteArray &requestBody, QByteArray &body, QByteArray &statusText) = 0;

    // Work operations.
    virtual QVariantMap processFsStatus(int &code, QByteArray &statusText);
    virtual QVariantMap processCashboxStatus(int &code, QByteArray &statusText);
    virtual QVariantMap processFiscalDoc(int number, bool resend, int &code, QByteArray &statusText);
    // Receipts and fiscalisation go through the check cache: a repeated
    // request (same cabinet, client and session id) is answered from there.
    virtual QVariantMap processFiscalCheck(bool cache2ass, const QVariantMap &request, int &code,
                                           QByteArray &statusText);
    virtual QVariantMap processTestFiscalCheck(int &code, QByteArray &statusText);
    virtual QVariantMap processCycleOpen(int &code, QByteArray &statusText);
    virtual QVariantMap processCycleClose(int &code, QByteArray &statusText);
    virtual QVariantMap processCloseFs(int &code, QByteArray &statusText);
    virtual QVariantMap processXReport(int &code, QByteArray &statusText);
    virtual QVariantMap processCalcReport(int &code, QByteArray &statusText);
    virtual QVariantMap processFiscalization(const QVariantMap &request, int &code, QByteArray &statusText);
    virtual bool postTask(const FiscTask &task, int &code, QByteArray &statusText);
    virtual FiscTask prepareTask();

    // Completes the login data (the register by registration number, by
    // model and serial, or chosen by INN) and checks the cashier's and the
    // terminal's rights; a refusal sets 451 and its text.
    bool prepareLoginData(int &code, QByteArray &statusText);

    // Block the calling thread (no event loop, no polling) until a result is
    // stored for the task, the limit passes or the thread is asked to stop.
    // takeResultWithin takes the result; waitForResult leaves it stored and
    // only tells whether it came.
    bool takeResultWithin(const QString &taskId, int limitMs, FiscTaskResult &result);
    bool waitForResult(const QString &taskId, int limitMs);

    // The error page of the test receipt route, the text HTML-escaped.
    static QByteArray errorPage(const QString &text);

    // The waits of the status and report requests.
    static constexpr int FsStatusWaitMs = 2000;
    static constexpr int CashboxStatusWaitMs = 40000;
    static constexpr int DocumentWaitMs = 60000;
    static constexpr int FiscalCheckWaitMs = 60000;
    static constexpr int FiscalizationWaitMs = 30000;

    // What a refused request adds to the default error page (plain text,
    // escaped by the page writer); empty for most refusals.
    QString errorDetail() const;

    // The body's own headers, which say how its bytes are to be read:
    // Content-Type (its charset) and Content-Encoding. Given before a POST's
    // format operation.
    void setBodyHeaders(const QByteArray &contentType, const QByteArray &contentEncoding);

    // Test hook: waits longer than `ms` are cut to `ms` (0 restores the real
    // limits). Process-wide.
    static void setWaitLimitCap(int ms);
    static int effectiveWaitLimit(int limitMs);

protected:
    using AnswerWriter = QByteArray (*)(const QString &key, const QVariantMap &answer);
    // The common end of a format operation: the body is the written answer
    // when the map holds something, else empty; returns the code.
    static int formatAnswer(int code, const QVariantMap &answer, const QString &key, AnswerWriter write,
                            QByteArray &body);
    // A format operation without a request body: the work operation (called
    // through this object, so overrides count) and its answer under `key`.
    using WorkOperation = QVariantMap (BaseRequestProcessor::*)(int &code, QByteArray &statusText);
    int formatWork(WorkOperation work, const QString &key, AnswerWriter write, QByteArray &body,
                   QByteArray &statusText);
    // The version answer: exactly "model", "ver", "subver" and "modelstr"
    // of the register status, null where the status lacks them.
    static QVariantMap versionMap(const QVariantMap &status);

    void setErrorDetail(const QString &detail);

    // The charset the Content-Type names, lower-cased and unquoted; empty
    // when it names none.
    QByteArray bodyCharset() const;
    // A body the server cannot read as it is sent: a content coding other
    // than identity (gzip, deflate, ...) is refused with 415 naming it, never
    // read as plain bytes. False with the code and a status text naming what
    // it cannot read.
    bool bodyCodingReadable(int &code, QByteArray &statusText);
    // Refuses the body with 415 Unsupported Media Type, the status text
    // naming what the server cannot read (`what`, plain ASCII).
    bool refuseMediaType(const QString &what, int &code, QByteArray &statusText);

    // A document member as text, trimmed.
    static QString documentText(const QVariantMap &document, const char *key);
    // The request document's non-empty cabinet id, client id, model and
    // serial replace those of the login data.
    void takeDocumentIdentity(const QVariantMap &document);
    // The answer of result 19 with the text naming what was wrong, for a
    // request whose login checks passed; nothing is posted to the register.
    static QVariantMap formatRefusal(const QVariantMap &document, const QString &text, int &code,
                                     QByteArray &statusText);
    // Where the request names its register more than once (`where` with its
    // model and serial, the document's frmodel and frserial and, with
    // `withData`, those of its data), the text naming two names that differ;
    // the empty text when every name given agrees. `documentWhere` names the
    // place of the document's names in the text.
    static QString registerDisagreement(const QString &where, const QString &model, const QString &serial,
                                        const QVariantMap &document, bool withData,
                                        const QString &documentWhere = QStringLiteral("document"));
    // Where the registration number the login data carry registers another
    // register than their model and serial (named in `namedWhere`), the
    // text naming both; else the empty text.
    QString regNumberDisagreement(const QString &namedWhere) const;
    // Posts a receipt or fiscalisation task through the check cache.
    QVariantMap runChecked(const FiscTask &task, const QVariantMap &request, const CheckedTaskRun::Options &options,
                           int &code, QByteArray &statusText, CheckedTaskRun::Passing *passing = nullptr);

    // Whether a refusal says the register cannot make documents now for
    // its own state, which routing by taxpayer reads from it afterwards:
    // its storage not reached (233), not the registered module or not
    // registered (168), in a phase that makes no documents (212, a closed
    // module), or past its time of use (215).
    static bool refusedForItsState(TaskResult code);
    // A request whose register was chosen by taxpayer, refused there for
    // the register's own state with nothing of it made or kept (`passing`):
    // the next best register of the taxpayer that the request has not met
    // yet, that routing judges able and that the request's `document`
    // names no other register than, chosen afresh from `asked` (the login
    // data before the first choice). True with the login data of that
    // register; false (the login data as they were) when there is none.
    bool chooseAnother(const LoginData &asked, const CheckedTaskRun::Passing &passing,
                       const QVariantMap &document);

    // Posts a status or report task of the given type under a fresh session
    // id and waits for its result.
    QVariantMap runTask(quint8 type, int limitMs, const QVariantMap &params, int &code, QByteArray &statusText);

    LoginData m_loginData;

private:
    QString m_errorDetail;
    QByteArray m_contentType;
    QByteArray m_contentEncoding;
    // prepareLoginData chose the register (by taxpayer): the request named none.
    bool m_registerChosen = false;
    // The request is a registration: a register whose module is not in its
    // fiscal phase is as good as any when routing by taxpayer.
    bool m_routingRegistration = false;
    // The register chosen by taxpayer was judged unable (its board away, its
    // storage making no receipts) by its last status read: none was able.
    bool m_chosenUnable = false;
    // The registers that refused this request for their own state: routing
    // by taxpayer passes them by.
    QStringList m_refusedBy;
};
