/*
 * Forwards the public start and stop slots to the doStart() and doStop() of the concrete class,
 * which create() picks; the base keeps the ExeInstance they work on.
 */
#include "srvmanifest/basesrvwrapper.h"

#include "srvmanifest/srvwrapper.h"

namespace brass {

BaseSrvWrapper::BaseSrvWrapper(const ExeInstance &instance, QObject *parent)
    : QObject(parent)
    , instance_(instance)
{
}

BaseSrvWrapper *BaseSrvWrapper::create(const ExeInstance &instance, QObject *parent)
{
    return new SrvWrapper(instance, parent);
}

ExeInstance BaseSrvWrapper::instance() const { return instance_; }

bool BaseSrvWrapper::isValid() const { return instance_.isValid(); }

void BaseSrvWrapper::start(bool sync) { doStart(sync); }

void BaseSrvWrapper::stop(bool sync) { doStop(sync); }

} // namespace brass
