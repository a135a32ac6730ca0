/*
 * Sizes a frameless two-button confirmation dialog to its text and turns its buttons into result
 * codes. setContent has to lay the form out with layoutNow before it reads the label's width, and
 * confirmPrompt runs title, content, then a modal exec on a stack dialog.
 */
#include "halvex/windows/PromptWnd.h"

#include "ui_PromptWnd.h"

#include <QLayout>
#include <QPushButton>

#include <algorithm>

PromptWnd::PromptWnd(QWidget *parent) : QDialog(parent), ui_(new Ui::PromptWnd)
{
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    ui_->promptContentLbl->setWordWrap(true);
    // Close and cancel both end with 0, so only the sure button gives the 1 that confirmPrompt
    // tests for.
    connect(ui_->promptCloseBtn, &QPushButton::clicked, this, [this] { done(0); });
    connect(ui_->promptCancelBtn, &QPushButton::clicked, this, [this] { done(0); });
    connect(ui_->promptSureBtn, &QPushButton::clicked, this, [this] { done(1); });
}

PromptWnd::~PromptWnd()
{
    delete ui_;
}

void PromptWnd::setTitle(const QString &title)
{
    ui_->promptLbl->setText(title);
}

void PromptWnd::layoutNow()
{
    // Parents before children: each layout fills the rectangle its parent's layout gave.
    if (layout())
        layout()->activate();
    for (QWidget *child : findChildren<QWidget *>()) {
        if (child->layout())
            child->layout()->activate();
    }
}

void PromptWnd::setContent(const QString &content)
{
    QLabel *label = ui_->promptContentLbl;
    label->setText(content);
    layoutNow();
    const QMargins rowMargins = ui_->promptContentTextLayout->contentsMargins();
    // This is the text's one-line width plus the row's side margins and 20 px of slack. With a 200
    // px label in a 400 px box and needed 300, target is 400 + 100 = 500, which is under
    // kWrapWidth, so the box grows to 500. With needed 700, target is 900, so the box is capped at
    // 800 with wrapping on.
    const int needed =
        label->fontMetrics().horizontalAdvance(content) + rowMargins.left() + rowMargins.right() + 20;
    if (label->width() < needed) {
        int target = width() + (needed - label->width());
        if (target > kWrapWidth) {
            label->setWordWrap(true);
            target = kWrapWidth;
        } else {
            target = std::max(target, kMinWidth);
        }
        resize(target, height());
    } else {
        if (width() < kMinWidth)
            resize(kMinWidth, height());
        label->setWordWrap(false);
    }
}

bool confirmPrompt(QWidget *parent, const QString &title, const QString &content)
{
    PromptWnd prompt(parent);
    prompt.setTitle(title);
    prompt.setContent(content);
    return prompt.exec() == 1;
}
