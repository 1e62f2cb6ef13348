// SPDX-License-Identifier: MIT
// A status bar of fixed-width text panels, placed like any other control.
#pragma once

#include <QFrame>
#include <QList>
#include <QString>

namespace platform {

// One sunken panel of text, drawn as a label with an indent of 2 pixels.
// A new text repaints only the inside of the frame, over a background the
// panel fills itself, so that nothing behind it is painted again: the
// clock's time changes every second.
class StatusPanel : public QFrame {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

class StatusBar : public QFrame {
    Q_OBJECT
public:
    explicit StatusBar(QWidget* parent = nullptr);

    // Adds a panel of width pixels after the last one.
    void addPanel(int width);
    int panelCount() const { return static_cast<int>(panels_.size()); }
    QString panelText(int index) const;
    void setPanelText(int index, const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOutPanels();

    QList<StatusPanel*> panels_;
    QList<int> widths_;
};

} // namespace platform
