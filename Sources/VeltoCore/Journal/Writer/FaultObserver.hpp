#pragma once

// Points at which a writer run tells a test where it is, so that the test can fail it there.
// The application installs no observer. Still to come: the fault points of the plan-journal
// run engine itself.

namespace velto::core {

class FaultPoint {
public:
    // Cases in their declaration order.
    enum class Kind {
        gateRaised,  // the package's format marker was raised to a newer writer generation
    };

    static FaultPoint gateRaised() { return FaultPoint(Kind::gateRaised); }

    Kind kind() const { return kind_; }

    friend bool operator==(const FaultPoint&, const FaultPoint&) = default;

private:
    explicit FaultPoint(Kind kind) : kind_(kind) {}

    Kind kind_;
};

// Told of every fault point a writer run reaches; what it throws ends the run there, as a
// failure at that point would.
class FaultObserver {
public:
    virtual ~FaultObserver() = default;
    virtual void reached(const FaultPoint& point) = 0;
};

}  // namespace velto::core
