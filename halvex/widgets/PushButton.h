// A push button that paints itself completely: a filled, optionally rounded background
// and a text and an image side by side, centred between two paddings, with their own
// colours and image while the mouse is over it. The style sheet configures each
// instance through the fifteen properties below (`qproperty-<name>` rules keyed by
// object name). GUI thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPushButton>

class PushButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(bool textLeft READ textLeft WRITE setTextLeft)
    Q_PROPERTY(QColor bgColor READ bgColor WRITE setBgColor)
    Q_PROPERTY(QColor bgHoverColor READ bgHoverColor WRITE setBgHoverColor)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
    Q_PROPERTY(int borderRadius READ borderRadius WRITE setBorderRadius)
    Q_PROPERTY(QColor fontColor READ fontColor WRITE setFontColor)
    Q_PROPERTY(QColor fontHoverColor READ fontHoverColor WRITE setFontHoverColor)
    Q_PROPERTY(int fontSize READ fontSize WRITE setFontSize)
    Q_PROPERTY(int fontWeight READ fontWeight WRITE setFontWeight)
    Q_PROPERTY(int space READ space WRITE setSpace)
    Q_PROPERTY(QString img READ img WRITE setImg)
    Q_PROPERTY(QString hoverImg READ hoverImg WRITE setHoverImg)
    Q_PROPERTY(int leftPadding READ leftPadding WRITE setLeftPadding)
    Q_PROPERTY(int rightPadding READ rightPadding WRITE setRightPadding)
    Q_PROPERTY(bool rectVisible READ rectVisible WRITE setRectVisible)
public:
    explicit PushButton(QWidget *parent = nullptr);

    bool textLeft() const { return textLeft_; }
    QColor bgColor() const { return bgColor_; }
    QColor bgHoverColor() const { return bgHoverColor_; }
    QColor borderColor() const { return borderColor_; }
    int borderRadius() const { return borderRadius_; }
    QColor fontColor() const { return fontColor_; }
    QColor fontHoverColor() const { return fontHoverColor_; }
    int fontSize() const { return fontSize_; }
    int fontWeight() const { return fontWeight_; }
    int space() const { return space_; }
    QString img() const { return img_; }
    QString hoverImg() const { return hoverImg_; }
    int leftPadding() const { return leftPadding_; }
    int rightPadding() const { return rightPadding_; }
    bool rectVisible() const { return rectVisible_; }

    // Each setter repaints when the value changes; an equal value does nothing.
    void setTextLeft(bool on);
    void setBgColor(const QColor &color);
    void setBgHoverColor(const QColor &color);
    void setBorderColor(const QColor &color);
    void setBorderRadius(int radius);
    void setFontColor(const QColor &color);
    void setFontHoverColor(const QColor &color);
    void setFontSize(int px);
    void setFontWeight(int weight);
    void setSpace(int px);
    // Always reloads the image and repaints, also for the same path.
    void setImg(const QString &path);
    // Loads the hover image; no repaint of its own.
    void setHoverImg(const QString &path);
    void setLeftPadding(int px);
    void setRightPadding(int px);
    void setRectVisible(bool on);

    // Enables or disables the button and drops the hover look (a button disabled under
    // the mouse would keep it otherwise).
    void enable(bool on);
    void setHoverBgEnabled(bool on);
    void setHoverEnabled(bool on);
    bool isHovered() const { return hovered_; }

    // Where the last paint put the text's baseline start and the image's top-left.
    QPoint textPos() const { return textPos_; }
    QPoint imagePos() const { return imagePos_; }
    // Wide enough for the padding, the image, the space and the text as it is drawn, so
    // a layout never clips the label.
    QSize sizeHint() const override;

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    template <typename T> void assign(T &field, const T &value)
    {
        if (field == value)
            return;
        field = value;
        updateGeometry();
        update();
    }
    void layoutContent(const QFontMetrics &fm);

    bool textLeft_ = true;
    bool hovered_ = false;
    bool hoverEnabled_ = true;
    bool hoverBgEnabled_ = true;
    int borderRadius_ = 4;
    int borderWidth_ = 0; // nothing sets it: no outline is drawn
    int fontSize_ = 14;
    int fontWeight_ = 50;
    int space_ = 2;
    int leftPadding_ = 0;
    int rightPadding_ = 0;
    bool rectVisible_ = true;
    QPoint textPos_;
    QPoint imagePos_;
    QColor bgColor_{49, 50, 53};
    QColor bgHoverColor_{91, 92, 99};
    QColor borderColor_{100, 100, 100};
    QColor fontColor_{153, 153, 153};
    QColor fontHoverColor_{21, 176, 188};
    QString img_;
    QString hoverImg_;
    QImage image_;
    QImage hoverImage_;
};
