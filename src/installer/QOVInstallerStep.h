// The step markers beside the panes: a framed box per step (introduction, licence,
// installation, summary), drawn fully opaque for the current step and at half
// opacity for the others.
#pragma once

#include <QGraphicsOpacityEffect>
#include <QWidget>

// Draws a black frame of line width 2.0 round its bounds.
class QOVInstallerBoxView : public QWidget {
  public:
    using QWidget::QWidget;
    static constexpr double kFrameWidth = 2.0;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class QOVInstallerStep {
  public:
    static constexpr double kCurrentOpacity = 1.0;
    static constexpr double kOtherOpacity = 0.5;

    // `box` is not owned; it lives as long as the window.
    explicit QOVInstallerStep(QOVInstallerBoxView* box);

    bool current() const { return current_; }
    void setCurrent(bool current);
    double opacity() const { return effect_->opacity(); }
    void setHidden(bool hidden) { box_->setHidden(hidden); }
    QRect frame() const { return box_->geometry(); }
    void setFrame(const QRect& frame) { box_->setGeometry(frame); }
    QOVInstallerBoxView* box() const { return box_; }

  private:
    QOVInstallerBoxView* box_;
    QGraphicsOpacityEffect* effect_;  // owned by the box
    bool current_ = false;
};
