#pragma once

#include <QWidget>

#include "model/Surface.h"

namespace tarnwell {

// The surface map of a read scan, drawn in the theme: a strip of the drive's regions coloured by
// read speed (slow bands dark, unreadable regions in the warning colour, regions not read yet in
// the field colour), the volumes marked under it, read speed over position below with its axes,
// and a legend of the colours.
class SurfaceMapView : public QWidget {
public:
    explicit SurfaceMapView(QWidget* parent = nullptr);
    void setMap(const SurfaceMap& map);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SurfaceMap map_;
};

}  // namespace tarnwell
