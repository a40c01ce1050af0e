#include "app/panel_picture.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace au {

namespace {

constexpr int kWidth = 115;
constexpr int kHeight = 229;

void drawArrowArc(QPainter& painter, const QRectF& circle, double startDegrees, double spanDegrees)
{
    QPainterPath arc;
    arc.arcMoveTo(circle, startDegrees);
    arc.arcTo(circle, startDegrees, spanDegrees);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(arc);

    // The head sits at the arc's end and points along it.
    const QPointF tip = arc.currentPosition();
    const double angle = arc.angleAtPercent(1.0);
    QPainterPath head;
    head.moveTo(0, 0);
    head.lineTo(-12, -8);
    head.lineTo(-12, 8);
    head.closeSubpath();
    painter.save();
    painter.translate(tip);
    painter.rotate(-angle);
    painter.setBrush(painter.pen().color());
    painter.setPen(Qt::NoPen);
    painter.drawPath(head);
    painter.restore();
}

} // namespace

QPixmap panelPicture()
{
    QPixmap picture(kWidth, kHeight);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient band(0, 0, 0, kHeight);
    band.setColorAt(0.0, QColor(0, 60, 116));
    band.setColorAt(0.6, QColor(46, 112, 176));
    band.setColorAt(1.0, QColor(168, 202, 232));
    painter.fillRect(picture.rect(), band);

    // Faint diagonal lines give the band some texture at any stretch.
    painter.setPen(QPen(QColor(255, 255, 255, 18), 1));
    for (int x = -kHeight; x < kWidth; x += 9) {
        painter.drawLine(x, kHeight, x + kHeight, 0);
    }

    // The window stretches the picture to about one and a half times its height; the circle is drawn
    // flat so that it comes out round.
    const QRectF circle(kWidth / 2.0 - 32, 54, 64, 40);
    painter.setPen(QPen(QColor(255, 255, 255), 6, Qt::SolidLine, Qt::RoundCap));
    drawArrowArc(painter, circle, 110, 140);
    drawArrowArc(painter, circle, 290, 140);

    // A download arrow over a tray.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 230));
    const double centre = kWidth / 2.0;
    const QPolygonF arrow({{centre - 7, 124},
                           {centre + 7, 124},
                           {centre + 7, 136},
                           {centre + 17, 136},
                           {centre, 148},
                           {centre - 17, 136},
                           {centre - 7, 136}});
    painter.drawPolygon(arrow);
    painter.setPen(QPen(QColor(255, 255, 255, 230), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(QPolygonF({{centre - 32, 144}, {centre - 32, 156}, {centre + 32, 156}, {centre + 32, 144}}));
    return picture;
}

} // namespace au
