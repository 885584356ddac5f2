#pragma once

#include "basefiscaldocument.h"

namespace pellan {

// Operator confirmation (document type 7). It names no storage module of its
// own, so it stays abstract.
class PELLAN_EXPORT FsConfirmationOperatorDoc : public BaseFiscalDocument
{
public:
    FsConfirmationOperatorDoc()
        : BaseFiscalDocument(DocOperatorConfirmation)
    {
    }
};

} // namespace pellan
