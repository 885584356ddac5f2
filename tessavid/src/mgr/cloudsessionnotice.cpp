#include "mgr/cloudsessionnotice.h"

CloudSessionNotice *CloudSessionNotice::instance()
{
    // Never deleted: receivers on other threads may outlive any owner.
    static CloudSessionNotice *const notice = new CloudSessionNotice;
    return notice;
}

void CloudSessionNotice::changed(const QString &why)
{
    emit instance()->sessionChanged(why);
}
