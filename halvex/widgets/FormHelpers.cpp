/*
 * Stateless set-up helpers. A closed eye goes with masked text and an open eye with plain text,
 * and the icons are rebuilt from the theme's image prefix on every call.
 */
#include "halvex/widgets/FormHelpers.h"

#include "halvex/core/StyleManager.h"

#include <QAction>
#include <QLineEdit>
#include <QTreeView>

QIcon passwordEyeIcon(bool closed)
{
    return QIcon(StyleManager::instance().imagePrefix()
                 + (closed ? QStringLiteral("eye_close.png") : QStringLiteral("eye.png")));
}

void initPasswordEyeAction(QAction *eye, bool checkable, bool closed)
{
    eye->setIcon(passwordEyeIcon(closed));
    eye->setCheckable(checkable);
}

void setPasswordVisible(QLineEdit *edit, QAction *eye, bool visible)
{
    if (visible) {
        eye->setIcon(passwordEyeIcon(false));
        edit->setEchoMode(QLineEdit::Normal);
        // Puts the caret after the last character once the text is shown.
        edit->setCursorPosition(edit->text().length());
    } else {
        eye->setIcon(passwordEyeIcon(true));
        edit->setEchoMode(QLineEdit::Password);
    }
}

void initTreeView(QTreeView *view)
{
    // Uniform heights let the view size every row from one row instead of measuring each.
    view->setUniformRowHeights(true);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setIconSize(QSize(22, 22));
}
