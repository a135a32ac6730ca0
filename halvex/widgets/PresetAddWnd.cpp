#include "halvex/widgets/PresetAddWnd.h"

#include "ui_PresetAddWnd.h"

PresetAddWnd::PresetAddWnd(QWidget *parent) : QDialog(parent), ui_(new Ui::PresetAddWnd)
{
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Return in the name field saves: by QDialog's auto-default rules it would otherwise
    // click the first auto-default button (the close button) and lose the name.
    ui_->presetCloseBtn->setAutoDefault(false);
    ui_->presetCancelBtn->setAutoDefault(false);
    ui_->presetAddBtn->setDefault(true);
    connect(ui_->presetAddBtn, &QPushButton::clicked, this, &PresetAddWnd::onPresetAddBtnClicked);
    connect(ui_->presetCancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui_->presetCloseBtn, &QPushButton::clicked, this, &QDialog::reject);
}

PresetAddWnd::~PresetAddWnd() { delete ui_; }

void PresetAddWnd::onPresetAddBtnClicked()
{
    emit presetNameAdd(ui_->presetNameEdit->text().trimmed());
    accept();
}
