/*
 * Builds the one-button box by hand with fixed geometry; the wrapped text height, capped at
 * kMaxTextHeight, places the button and sets the box height. For example, 60 px of text puts the
 * button at y 130 in a 378 x 200 box; 150 px is capped to 100, giving a 240 px high box.
 */
#include "halvex/windows/SimpleMessageBox.h"

#include "halvex/core/StyleManager.h"

#include <QLabel>
#include <QPushButton>

#include <algorithm>

SimpleMessageBox::SimpleMessageBox(QWidget *parent, const QString &text) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

    label_ = new QLabel(this);
    // This is a provisional height; it is replaced once the text has been measured.
    label_->setGeometry(70, 42, kTextWidth, 40);
    label_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label_->setWordWrap(true);
    label_->setText(text);

    // Measured with the label's font as it is now, before the box's own sheets apply.
    const QRect bounds = label_->fontMetrics().boundingRect(
        0, 0, kTextWidth, 0, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap, text);
    const int h = std::min(bounds.height(), kMaxTextHeight);
    label_->setMinimumHeight(h);
    label_->setGeometry(70, 42, kTextWidth, h);

    confirmBtn_ = new QPushButton(QStringLiteral("确认"), this);
    confirmBtn_->setGeometry(140, h + 70, 100, 40);

    resize(kWidth, h + 140);

    // Only theme 0 gets these style sheets; any other theme keeps the inherited look.
    if (StyleManager::instance().theme() == 0) {
        setStyleSheet(QStringLiteral("background: #313235;border-radius: 4px;border: 1px solid #646464;"));
        label_->setStyleSheet(QStringLiteral("border: none;font-weight: 400;font-size: 18px;color: #BDBDBD;"));
        confirmBtn_->setStyleSheet(QStringLiteral(
            "QPushButton{background: #1AC8D5;border-radius: 4px;font-weight: 400;font-size: 14px;color: #FFFFFF;}"
            "QPushButton:hover{background-color:rgba(21, 176, 188, 0.8)}"));
    }

    // accept() ends exec() with 1; Escape rejects with 0.
    connect(confirmBtn_, &QPushButton::clicked, this, &QDialog::accept);
}
