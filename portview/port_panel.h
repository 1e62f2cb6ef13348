// SPDX-License-Identifier: MIT
// The eight data lines D7..D0 of the port as indicators, and the lamp on
// D0. Drawn in one widget with a fixed layout: 40 px per line, the lamp at
// the right. A click on a line's indicator asks for that line to be toggled.
#pragma once

#include <QWidget>

namespace portview {

class PortPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCell = 40; // width of one line's cell
    static constexpr int kIndicatorY = 20; // centre of the indicators
    static constexpr int kRadius = 12; // of an indicator
    static constexpr int kLampX = 8 * kCell + 40;
    static constexpr int kLampY = 34;

    explicit PortPanel(QWidget* parent = nullptr);

    // -1: no value (no port file yet).
    void setValue(int value);
    int value() const { return value_; }

    // The centre of line's indicator, in this widget.
    static QPoint indicatorCentre(int line);

signals:
    void lineClicked(int line);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    int value_ = -1;
};

} // namespace portview
