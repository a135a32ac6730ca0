// The two-button confirmation box: a heading, a content text, "取消" and "确认". exec()
// gives 1 for "确认" only; the close button, "取消" and Escape give 0. Between 351 and
// 370 px wide and 227 px high; a content text too wide for that wraps. Built on the
// stack, run with exec(). GUI thread only.
#pragma once

#include <QDialog>

namespace Ui {
class PromptWnd;
}

class PromptWnd : public QDialog {
    Q_OBJECT
public:
    explicit PromptWnd(QWidget *parent = nullptr);
    ~PromptWnd() override;

    static constexpr int kMinWidth = 351;
    // Widest a content text may make the box before it wraps (the form caps it lower).
    static constexpr int kWrapWidth = 800;

    // The bold heading above the content; callers pass their own window's title.
    void setTitle(const QString &title);
    // Sets the content and sizes the box to it: wide enough for one line where the
    // form allows, otherwise at its widest with the text wrapped.
    void setContent(const QString &content);

private:
    // Lays the form out at its present size, so that the label's width is the one the
    // box will show (a hidden form is otherwise laid out only when it is shown).
    void layoutNow();

    Ui::PromptWnd *ui_;
};

// Asks with a PromptWnd over `parent`: true when the user answered "确认".
bool confirmPrompt(QWidget *parent, const QString &title, const QString &content);
