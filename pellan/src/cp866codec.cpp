#include "cp866codec.h"

#include <QTextCodec>

namespace pellan {

QTextCodec *cp866Codec()
{
    static QTextCodec *const codec = [] {
        QTextCodec *c = QTextCodec::codecForName("IBM866");
        if (!c)
            c = QTextCodec::codecForName("CP866");
        return c;
    }();
    return codec;
}

} // namespace pellan
