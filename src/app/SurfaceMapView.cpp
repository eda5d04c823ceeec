#include "app/SurfaceMapView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/Theme.h"
#include "model/Text.h"

namespace tarnwell {

namespace {

constexpr int kStripHeight = 22;
constexpr int kMarkHeight = 18;
constexpr int kGraphHeight = 54;
constexpr int kGap = 6;
// The position axis under the graph, and the legend's two rows under that.
constexpr int kAxisHeight = 15;
constexpr int kLegendRow = 16;
constexpr int kLegendRows = 2;

QColor blend(const QColor& from, const QColor& to, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t,
                            from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t);
}

// The theme's mint at the drive's typical (median) speed and above; the slower a region, the
// closer to the panel's own colour, so that a slow band reads as a dark stripe and never as the
// warning colour of unreadable areas.
QColor speedColor(std::int64_t speed, std::int64_t typical)
{
    const double ratio = typical > 0 ? static_cast<double>(speed) / static_cast<double>(typical) : 1;
    const double t = std::clamp(ratio, 0.0, 1.0);
    return blend(Theme::panelBackground().lighter(160), Theme::mint(), t * t);
}

}  // namespace

SurfaceMapView::SurfaceMapView(QWidget* parent) : QWidget(parent)
{
    setObjectName("surfaceMap");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SurfaceMapView::setMap(const SurfaceMap& map)
{
    if (map == map_) {
        return;
    }
    map_ = map;
    update();
}

QSize SurfaceMapView::sizeHint() const
{
    return {480, kStripHeight + kGap + kMarkHeight + kGap + kGraphHeight + kAxisHeight + kGap +
                     kLegendRow * kLegendRows};
}

QSize SurfaceMapView::minimumSizeHint() const
{
    return {0, sizeHint().height()};
}

void SurfaceMapView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int count = static_cast<int>(map_.regions.size());
    if (count == 0 || width() <= 0) {
        return;
    }
    const std::optional<SurfaceMap::Summary> summary = map_.summary(0);
    const std::int64_t fastest = summary ? summary->maximum : 0;
    const std::int64_t typical = summary ? summary->median : 0;
    const QFont caption = Theme::font(Theme::TextStyle::caption);
    painter.setFont(caption);
    const QFontMetrics metrics(caption);

    // The speed axis's labels take a column on the left; strip, volumes and graph share the rest,
    // so one position on the drive is one x everywhere.
    const QString top = fastest > 0 ? QString::fromStdString(speedText(fastest)) : QString();
    const QString floor = QStringLiteral("0 MB/s");
    const qreal axis = std::max(metrics.horizontalAdvance(top), metrics.horizontalAdvance(floor)) + 6;
    const qreal left = axis;
    const qreal width = std::max<qreal>(this->width() - axis, 1);
    const auto xOf = [&](double fraction) { return left + fraction * width; };
    const double perRegion = 1.0 / count;

    // The strip: one column per region, edge to edge. Unreadable regions go on top and at least
    // two pixels wide: with a thousand regions in a few hundred pixels, their neighbours would
    // otherwise paint over them.
    const QRectF strip(left, 0, width, kStripHeight);
    painter.fillRect(strip, Theme::fieldBackground());
    for (const bool damaged : {false, true}) {
        for (int i = 0; i < count; ++i) {
            const auto& region = map_.regions[static_cast<std::size_t>(i)];
            if (!region || region->unreadable != damaged) {
                continue;
            }
            const qreal from = xOf(i * perRegion);
            const qreal right = std::max(xOf((i + 1) * perRegion), from + (damaged ? 2 : 1));
            painter.fillRect(QRectF(from, 0, right - from, kStripHeight),
                             damaged ? Theme::orange()
                                     : speedColor(region->bytesPerSecond, typical));
        }
    }
    painter.setPen(Theme::borderColor());
    painter.drawRect(strip.adjusted(0, 0, -1, -1));

    // The volumes, as brackets under the strip with their names.
    const qreal markTop = kStripHeight + kGap;
    const double total = static_cast<double>(std::max<std::int64_t>(map_.totalBytes, 1));
    for (const SurfaceMap::Mark& mark : map_.volumes) {
        const qreal from = xOf(static_cast<double>(mark.offset) / total);
        const qreal right = xOf(static_cast<double>(mark.offset + mark.bytes) / total);
        painter.setPen(Theme::secondaryText());
        painter.drawLine(QPointF(from + 1, markTop), QPointF(right - 1, markTop));
        painter.drawLine(QPointF(from + 1, markTop), QPointF(from + 1, markTop + 4));
        painter.drawLine(QPointF(right - 1, markTop), QPointF(right - 1, markTop + 4));
        const QRectF label(from + 4, markTop + 1, std::max<qreal>(right - from - 8, 0),
                           kMarkHeight - 1);
        const QString name = painter.fontMetrics().elidedText(
            QString::fromStdString(isolatedText(mark.name)), Qt::ElideRight, static_cast<int>(label.width()));
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, name);
    }

    // Read speed over position: a line over the graph's floor, unreadable regions as ticks.
    const qreal graphTop = markTop + kMarkHeight + kGap;
    const QRectF graph(left, graphTop, width, kGraphHeight);
    painter.fillRect(graph, Theme::fieldBackground());
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath line;
    std::vector<qreal> ticks;
    bool drawing = false;
    for (int i = 0; i < count; ++i) {
        const auto& region = map_.regions[static_cast<std::size_t>(i)];
        if (!region || region->unreadable || fastest == 0) {
            drawing = false;
            if (region && region->unreadable) {
                ticks.push_back(xOf((i + 0.5) * perRegion));
            }
            continue;
        }
        const qreal x = xOf((i + 0.5) * perRegion);
        const qreal y = graph.bottom() - 2 -
                        (graph.height() - 6) * static_cast<double>(region->bytesPerSecond) /
                            static_cast<double>(fastest);
        if (drawing) {
            line.lineTo(x, y);
        } else {
            line.moveTo(x, y);
            drawing = true;
        }
    }
    painter.setPen(QPen(Theme::accent(), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(line);
    painter.setPen(QPen(Theme::orange(), 2));
    for (const qreal x : ticks) {
        painter.drawLine(QPointF(x, graph.top() + 2), QPointF(x, graph.bottom() - 1));
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Theme::borderColor());
    painter.drawRect(graph.adjusted(0, 0, -1, -1));

    // Axes: read speed from 0 to the fastest region measured on the left; position on the drive
    // from its start to its end under the graph.
    const QColor dim = Theme::secondaryText();
    painter.setPen(dim);
    const QRectF axisColumn(0, graphTop, axis - 4, kGraphHeight);
    painter.drawText(axisColumn, Qt::AlignRight | Qt::AlignTop, top);
    painter.drawText(axisColumn, Qt::AlignRight | Qt::AlignBottom, floor);
    const QRectF positions(left, graph.bottom() + 1, width, kAxisHeight);
    painter.drawText(positions, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("0"));
    painter.drawText(positions, Qt::AlignRight | Qt::AlignVCenter,
                     QString::fromStdString(diskSize(map_.totalBytes)));
    painter.drawText(positions, Qt::AlignHCenter | Qt::AlignVCenter,
                     QStringLiteral("Position on the drive"));

    // The legend: what each colour of the strip and the line of the graph stand for.
    struct Key {
        QString text;
        QColor color;
        bool line;
    };
    const Key keys[] = {
        {QStringLiteral("Fast read"), Theme::mint(), false},
        {QStringLiteral("Slow read"), speedColor(0, 1), false},
        {QStringLiteral("Unreadable"), Theme::orange(), false},
        {QStringLiteral("Not read yet"), Theme::fieldBackground(), false},
        {QStringLiteral("Read speed"), Theme::accent(), true},
    };
    qreal x = left;
    qreal y = positions.bottom() + kGap;
    for (const Key& key : keys) {
        const qreal needed = 10 + 5 + metrics.horizontalAdvance(key.text) + 12;
        if (x > left && x + needed > left + width) {
            x = left;
            y += kLegendRow;
        }
        const QRectF swatch(x, y + (kLegendRow - 10) / 2.0, 10, 10);
        if (key.line) {
            painter.setPen(QPen(key.color, 1.5));
            painter.drawLine(QPointF(swatch.left(), swatch.center().y()),
                             QPointF(swatch.right(), swatch.center().y()));
        } else {
            painter.fillRect(swatch, key.color);
            painter.setPen(Theme::borderColor());
            painter.drawRect(swatch.adjusted(0, 0, -1, -1));
        }
        painter.setPen(dim);
        painter.drawText(QRectF(swatch.right() + 5, y, width, kLegendRow),
                         Qt::AlignLeft | Qt::AlignVCenter, key.text);
        x += needed;
    }
}

}  // namespace tarnwell
