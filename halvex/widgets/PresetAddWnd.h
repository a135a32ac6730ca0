// The small modal dialog of the PTZ panel that asks for a new preset's name.
#pragma once

#include <QDialog>

namespace Ui {
class PresetAddWnd;
}

class PresetAddWnd : public QDialog {
    Q_OBJECT
public:
    explicit PresetAddWnd(QWidget *parent = nullptr);
    ~PresetAddWnd() override;

signals:
    // The entered name, trimmed; may be empty (the receiver ignores empty names).
    void presetNameAdd(QString name);

public slots:
    void onPresetAddBtnClicked();

private:
    Ui::PresetAddWnd *ui_;
};
