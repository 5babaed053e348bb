#include "installer/QOVInstallerStep.h"

#include <QPainter>
#include <QPen>

void QOVInstallerBoxView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QPen pen(Qt::black);
    pen.setWidthF(kFrameWidth);
    painter.setPen(pen);
    // The pen straddles the path: inset by half its width to stay inside the bounds.
    double half = kFrameWidth / 2;
    painter.drawRect(QRectF(rect()).adjusted(half, half, -half, -half));
}

QOVInstallerStep::QOVInstallerStep(QOVInstallerBoxView* box)
    : box_(box), effect_(new QGraphicsOpacityEffect(box)) {
    box_->setGraphicsEffect(effect_);
    setCurrent(false);
}

void QOVInstallerStep::setCurrent(bool current) {
    current_ = current;
    effect_->setOpacity(current ? kCurrentOpacity : kOtherOpacity);
    box_->update();
}
