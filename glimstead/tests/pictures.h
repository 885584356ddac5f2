#pragma once

// Checks on window pictures the tests save.

#include <QImage>

// True when every sampled pixel has the colour of the first: nothing drawn.
inline bool isBlankPicture(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}
