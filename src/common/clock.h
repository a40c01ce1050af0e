#pragma once

#include <QDateTime>

namespace au {

// The one source of the current local date and time, so that speeds and history dates can be tested.
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] QDateTime now() const override { return QDateTime::currentDateTime(); }
};

} // namespace au
