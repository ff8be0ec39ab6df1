// The product picture: a hand-held reader with a probe on its cable, drawn
// in code so that the window, the desktop icon and the screenshot share it.
#pragma once

#include <QImage>

class QPainter;

namespace quarwin {

// The picture at size x size pixels (48 for the window and the icon).
QImage ProductPicture(int size = 48);
// Paints it on any paint device (an image, a scalable drawing) at size x size.
void PaintProductPicture(QPainter& painter, int size);

}  // namespace quarwin
