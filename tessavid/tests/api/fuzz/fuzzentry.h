#pragma once

// One fuzz input through the JSON front end (with the protocol-2
// conversion) or the XML request reader: the first byte chooses, the rest is
// the request body. The work operations are replaced, so nothing is posted;
// the answer writers get what was read.

#include "api/jsonrequestprocessor.h"
#include "api/xmlrequestprocessor.h"

// A front end whose receipt work operation answers with the request read.
template <class FrontEnd>
class Echo : public FrontEnd
{
public:
    QVariantMap processFiscalCheck(bool, const QVariantMap &request, int &code, QByteArray &statusText) override
    {
        code = 200;
        statusText = "OK";
        return request;
    }
};

inline void fuzzOneInput(const QByteArray &input)
{
    if (input.isEmpty())
        return;
    const QByteArray body = input.mid(1);
    QByteArray answer;
    QByteArray statusText;
    if (input.at(0) & 1) {
        Echo<JsonRequestProcessor> processor;
        processor.postFiscalCheck(false, body, answer, statusText);
        // The protocol-2 form of whatever was read, and its answer.
        QVariantMap request;
        int code = 0;
        if (processor.readRequest(body, request, code, statusText))
            JsonRequestProcessor::envelope(QStringLiteral("document"), JsonRequestProcessor::convertProtocol2(request));
    } else {
        Echo<XmlRequestProcessor> processor;
        processor.postFiscalCheck(false, body, answer, statusText);
    }
}
