// Set-up shared by the windows: the eye action of password fields and the store trees'
// view options. All take non-owning pointers; GUI thread only.
#pragma once

#include <QIcon>

class QAction;
class QLineEdit;
class QTreeView;

// The theme's closed ("eye_close.png") or open ("eye.png") eye.
QIcon passwordEyeIcon(bool closed);
// Gives the eye action its icon and makes it checkable or not.
void initPasswordEyeAction(QAction *eye, bool checkable, bool closed);
// Visible: open eye, plain text, cursor at the end. Hidden: closed eye, masked text.
void setPasswordVisible(QLineEdit *edit, QAction *eye, bool visible);
// Uniform rows, custom context menu, single row selection, 22 x 22 icons.
void initTreeView(QTreeView *view);
