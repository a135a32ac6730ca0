/*
 * Paints a push button entirely by hand. Each style setter stores its value through assign(),
 * which ignores an equal value and otherwise asks for a new size hint and a repaint. On each
 * paint, layoutContent() measures the label and the current image (the hover image while hovered_
 * is set) and stores where each goes. paintEvent then draws the background shape, the text and the
 * image there, in that order. enterEvent and leaveEvent switch hovered_, which picks the colours
 * and the image; enable() clears it.
 */
#include "halvex/widgets/PushButton.h"

#include <QPainter>

PushButton::PushButton(QWidget *parent) : QPushButton(parent) {}

void PushButton::setTextLeft(bool on) { assign(textLeft_, on); }
void PushButton::setBgColor(const QColor &color) { assign(bgColor_, color); }
void PushButton::setBgHoverColor(const QColor &color) { assign(bgHoverColor_, color); }
void PushButton::setBorderColor(const QColor &color) { assign(borderColor_, color); }
void PushButton::setBorderRadius(int radius) { assign(borderRadius_, radius); }
void PushButton::setFontColor(const QColor &color) { assign(fontColor_, color); }
void PushButton::setFontHoverColor(const QColor &color) { assign(fontHoverColor_, color); }
void PushButton::setFontSize(int px) { assign(fontSize_, px); }
void PushButton::setFontWeight(int weight) { assign(fontWeight_, weight); }
void PushButton::setSpace(int px) { assign(space_, px); }
void PushButton::setLeftPadding(int px) { assign(leftPadding_, px); }
void PushButton::setRightPadding(int px) { assign(rightPadding_, px); }
void PushButton::setRectVisible(bool on) { assign(rectVisible_, on); }
void PushButton::setHoverBgEnabled(bool on) { assign(hoverBgEnabled_, on); }
void PushButton::setHoverEnabled(bool on) { assign(hoverEnabled_, on); }

// Stores the path and loads the image at once. An unreadable path leaves a null image of width 0,
// which layoutContent treats as no image, so only the text is centred.
void PushButton::setImg(const QString &path)
{
    img_ = path;
    image_ = QImage(path);
    updateGeometry();
    update();
}

void PushButton::setHoverImg(const QString &path)
{
    hoverImg_ = path;
    hoverImage_ = QImage(path);
    updateGeometry();
}

void PushButton::enable(bool on)
{
    // Cleared before disabling because leaveEvent does nothing on a disabled button and would
    // leave the hover look in place.
    hovered_ = false;
    setEnabled(on);
    update();
}

void PushButton::enterEvent(QEvent *)
{
    if (isEnabled() && hoverEnabled_) {
        hovered_ = true;
        update();
    }
}

void PushButton::leaveEvent(QEvent *)
{
    if (isEnabled() && hoverEnabled_) {
        hovered_ = false;
        update();
    }
}

// Centres text plus image, with space_ between them only when both exist, between the two
// paddings. Example: width 100, no padding, textW 40, imgW 16, space 2 give total 58 and start
// (100 - 58) / 2 = 21. With textLeft_ the text starts at 21 and the image at 21 + 40 + 2 = 63.
void PushButton::layoutContent(const QFontMetrics &fm)
{
    const QString label = text();
    // The image measured here must be the one paintEvent draws, so both choose it by hovered_.
    const QImage &current = hovered_ ? hoverImage_ : image_;
    const int textW = fm.horizontalAdvance(label);
    const int textH = fm.boundingRect(label).height();
    const int imgW = current.width();
    const int imgH = current.height();
    const bool hasImg = imgW > 0 && imgH > 0;
    const bool hasText = !label.isEmpty();

    int total = (hasText ? textW : 0) + (hasImg ? imgW : 0);
    if (hasText && hasImg)
        total += space_;
    const int start = leftPadding_ + (width() - rightPadding_ - leftPadding_ - total) / 2;

    int textX = 0;
    int imageX = 0;
    if (textLeft_) {
        textX = hasText ? start : 0;
        imageX = !hasImg ? 0 : (hasText ? start + textW + space_ : start);
    } else {
        imageX = hasImg ? start : 0;
        textX = !hasText ? 0 : (hasImg ? start + imgW + space_ : start);
    }

    // Both items are centred vertically within the taller of the two. Example: height 30, image
    // 16, text 14 give top 7, image y 7 and text box offset 1. textPos_ is a baseline, hence the
    // added ascent.
    const int contentH = qMax(hasImg ? imgH : 0, hasText ? textH : 0);
    const int top = (height() - contentH) / 2;
    textPos_ = QPoint(textX, top + fm.ascent() + (contentH - textH) / 2);
    imagePos_ = QPoint(imageX, top + (contentH - imgH) / 2);
}

QSize PushButton::sizeHint() const
{
    QSize hint = QPushButton::sizeHint();
    const QString label = text();
    QFont drawn;
    drawn.setPixelSize(fontSize_);
    drawn.setWeight(fontWeight_);
    // Takes the wider of the widget font and the font paintEvent actually draws with, because
    // layout measures with one and drawing uses the other.
    const int textW = label.isEmpty() ? 0
                                      : qMax(fontMetrics().horizontalAdvance(label), QFontMetrics(drawn).horizontalAdvance(label));
    // Reserves the wider of the two images so the hint does not change on hover.
    const int imgW = qMax(image_.width(), hoverImage_.width());
    int content = textW + imgW;
    if (textW > 0 && imgW > 0)
        content += space_;
    // Never narrower than QPushButton's own hint; adds 8 px to paddings plus content.
    hint.setWidth(qMax(hint.width(), leftPadding_ + rightPadding_ + content + 8));
    return hint;
}

void PushButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Measured with the button's own font; drawn below with the default family.
    layoutContent(painter.fontMetrics());

    painter.save();
    if (borderWidth_ != 0)
        painter.setPen(QPen(borderColor_, borderWidth_));
    else
        painter.setPen(Qt::NoPen);
    const QColor fill = hoverBgEnabled_ && hovered_ ? bgHoverColor_ : bgColor_;
    // A transparent fill leaves the painter's default brush, so only an outline, if any, is drawn.
    if (fill != QColor(Qt::transparent))
        painter.setBrush(QBrush(fill, Qt::SolidPattern));
    QRect rect = contentsRect();
    // With rounding, the rect spans the full height and is inset 1 px per side so the curved edge
    // stays inside the widget. With rectVisible_ off, no shape is drawn in either branch.
    if (borderRadius_ != 0) {
        rect.setHeight(height());
        rect.adjust(1, 1, -1, -1);
        if (rectVisible_)
            painter.drawRoundedRect(rect, borderRadius_, borderRadius_, Qt::AbsoluteSize);
    } else if (rectVisible_) {
        painter.drawRect(rect);
    }
    // Restoring here keeps the background pen and brush away from the text and image.
    painter.restore();

    painter.save();
    painter.setPen(hovered_ ? fontHoverColor_ : fontColor_);
    QFont font;
    font.setPixelSize(fontSize_);
    font.setWeight(fontWeight_);
    painter.setFont(font);
    painter.drawText(textPos_, text());
    painter.restore();

    painter.save();
    // Drawn last, so the image covers the text where they overlap.
    painter.drawImage(imagePos_, hovered_ ? hoverImage_ : image_);
    painter.restore();
}
