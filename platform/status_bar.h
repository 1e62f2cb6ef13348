// A status bar of fixed-width text panels, placed like any other control.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QString>

namespace platform {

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

    QList<QLabel*> panels_;
    QList<int> widths_;
};

} // namespace platform
