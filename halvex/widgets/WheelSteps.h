// How the self-painted pickers and the timeline read a wheel event: the angle delta
// divided by 8.0 and rounded (degrees), its vertical part divided by 15 with integer
// division. A positive result is one step up; zero or less one step down, so a turn of
// less than 15 degrees upwards counts as a step down.
#pragma once

#include <QWheelEvent>

#include <cmath>

inline int wheelSteps(const QWheelEvent *event)
{
    const int degrees = static_cast<int>(std::lround(event->angleDelta().y() / 8.0));
    return degrees / 15;
}
